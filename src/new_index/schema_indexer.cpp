// The indexer: brings the index up to the node's best block in two passes
// (txstore rows, then history rows), then records the tip and moves the
// in-memory best chain.
//
// Durability order: a block's 'D' row is in the same write batch as its
// other rows, so a block is either done or redone after a crash; 't' is
// written after every row it covers (and, in the first update of a process,
// after the flush of the unlogged rows), so the stored tip never names a
// block whose rows could be lost.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include <malloc.h>
#include <time.h>

#include "daemon/daemon.h"
#include "util/mod.h"
#include "new_index/block_positions.h"
#include "new_index/schema_indexer.h"
#include "new_index/write_behind.h"
#include "util/parallel.h"

namespace quarvex::new_index::schema {

// The blocks of a run of the index pass and their transactions' txids (as
// many lists as blocks, or none until they are hashed).
struct RunBlocks {
  std::vector<fetch::BlockEntry> list;
  std::vector<std::vector<Txid>> txids;
};

// A running update's add write, still in flight while the index pass of
// the same blocks runs: the writer to wait for, and the blocks it writes.
struct PendingAdd {
  WriteBehind& writer;
  BlockHashSet blocks;
};

namespace {

using fetch::BlockEntry;
using fetch::FetchFrom;

BlockRef ref_of(const BlockEntry& e) { return BlockRef{e.block.view(), e.entry, e.size}; }

// The transactions of a batch cut into pieces of consecutive transactions
// of one block, about four per thread of the pool and at least
// kMinTxsPerPiece each, so that one large block, a running update's, is
// spread over the pool like a batch of many, while a first import's batch
// of many blocks keeps about one task per block.
constexpr size_t kMinTxsPerPiece = 256;

struct Piece {
  size_t block;
  size_t begin, end;  // transaction positions in the block
};

std::vector<Piece> pieces_of(const std::vector<BlockEntry>& batch) {
  size_t txs = 0;
  for (const auto& b : batch) txs += b.block.txs().size();
  const size_t tasks = 4 * static_cast<size_t>(util::parallel::width());
  const size_t per_piece = std::max(kMinTxsPerPiece, (txs + tasks - 1) / tasks);
  std::vector<Piece> pieces;
  for (size_t i = 0; i < batch.size(); ++i) {
    const size_t n = batch[i].block.txs().size();
    for (size_t b = 0; b < n; b += per_piece) {
      pieces.push_back(Piece{i, b, std::min(n, b + per_piece)});
    }
  }
  return pieces;
}

// Every transaction's txid, once per pass, in pieces on the pool, each
// piece hashed two messages at a time.
std::vector<std::vector<Txid>> txids_of(const std::vector<BlockEntry>& batch,
                                        const std::vector<Piece>& pieces) {
  std::vector<std::vector<Txid>> txids(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) txids[i].resize(batch[i].block.txs().size());
  util::parallel::for_each_index(pieces.size(), [&](size_t k) {
    const Piece& p = pieces[k];
    const auto& txs = batch[p.block].block.txs();
    std::vector<bitcoin::HashPieces> messages;
    messages.reserve(p.end - p.begin);
    for (size_t t = p.begin; t < p.end; ++t) messages.push_back(txs[t].txid_pieces());
    bitcoin::sha256d_many(messages, txids[p.block].data() + p.begin);
  });
  return txids;
}

// The rows of a batch: tx_rows(block, position, out) for every
// transaction and then block_rows(block, out) for every block, run in
// pieces on the pool and concatenated in block and transaction order,
// the order one thread making them block by block would give.
template <class TxRows, class BlockRows>
std::vector<DBRow> produce_rows(const std::vector<BlockEntry>& batch,
                                const std::vector<Piece>& pieces, TxRows&& tx_rows,
                                BlockRows&& block_rows) {
  std::vector<std::vector<DBRow>> per_piece(pieces.size());
  util::parallel::for_each_index(pieces.size(), [&](size_t k) {
    const Piece& p = pieces[k];
    for (size_t t = p.begin; t < p.end; ++t) tx_rows(p.block, t, per_piece[k]);
  });
  std::vector<std::vector<DBRow>> per_block(batch.size());
  util::parallel::for_each_index(batch.size(), [&](size_t i) { block_rows(i, per_block[i]); });
  size_t total = 0;
  for (const auto& v : per_piece) total += v.size();
  for (const auto& v : per_block) total += v.size();
  std::vector<DBRow> rows;
  rows.reserve(total);
  size_t k = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    for (; k < pieces.size() && pieces[k].block == i; ++k) {
      std::move(per_piece[k].begin(), per_piece[k].end(), std::back_inserter(rows));
    }
    std::move(per_block[i].begin(), per_block[i].end(), std::back_inserter(rows));
  }
  return rows;
}

// Cuts a batch into runs of consecutive blocks of at most `max_bytes`
// serialized bytes each (a larger block is a run of its own) and calls
// `f` on each run in order, with whether it is the last where f takes
// that too; f may keep the run's blocks.
template <class F>
void for_each_run(std::vector<BlockEntry>& batch, size_t max_bytes, F&& f) {
  constexpr bool told_last = std::is_invocable_v<F, std::vector<BlockEntry>&, bool>;
  static_assert(told_last || std::is_invocable_v<F, std::vector<BlockEntry>&>);
  size_t begin = 0;
  while (begin < batch.size()) {
    size_t end = begin;
    size_t bytes = 0;
    while (end < batch.size() && (end == begin || bytes + batch[end].size <= max_bytes)) {
      bytes += batch[end].size;
      ++end;
    }
    std::vector<BlockEntry> run(std::make_move_iterator(batch.begin() + begin),
                                std::make_move_iterator(batch.begin() + end));
    if constexpr (told_last) {
      f(run, end == batch.size());
    } else {
      f(run);
    }
    begin = end;
  }
}

// The index pass looks up the spent outputs of up to this many runs' bytes
// of a fetched batch at once, and makes and writes their rows run by run.
// A larger lookup finds more of its spends among its own blocks' outputs,
// and the spends it reads from txstore share more of the table blocks
// they read; its map takes about 80 bytes a spend (some 25 MiB for two
// runs at the default write buffer). Four runs, a whole block file at the
// default write buffer, measured no faster and held some 200 MiB more.
constexpr size_t kLookupRuns = 2;

// Gives the pages of freed memory back to the system after a batch of at
// least `run_bytes` (smaller ones, the blocks of a running update, free
// too little to be worth the walk over the allocator's free lists). A
// batch's blocks and rows are made and freed by many threads, each
// allocating from an arena of its own, and the allocator keeps what they
// free for reuse: over a first import that kept about half as much again
// as the memory in use. It runs in line: on a thread of its own, beside
// the lookups and row production, it made them slower by more than it
// saved.
void release_free_memory(size_t batch_bytes, size_t run_bytes) {
  if (batch_bytes >= run_bytes) ::malloc_trim(0);
}

size_t serialized_bytes(const std::vector<BlockEntry>& batch) {
  size_t bytes = 0;
  for (const auto& b : batch) bytes += b.size;
  return bytes;
}

// The kept blocks of `headers` in their order, with their txids, when
// every one of them was kept (and none twice); otherwise nothing, and the
// pass fetches them.
RunBlocks take_kept(RunBlocks& kept, const std::vector<chain::HeaderEntry>& headers) {
  if (headers.empty() || kept.list.size() < headers.size()) return {};
  std::vector<size_t> taken;
  taken.reserve(headers.size());
  size_t k = 0;
  for (const auto& h : headers) {
    // Both lists are in chain order and the headers a subset of the kept.
    while (k < kept.list.size() && !(kept.list[k].entry == h)) ++k;
    if (k == kept.list.size()) return {};
    taken.push_back(k++);
  }
  RunBlocks out;
  out.list.reserve(taken.size());
  out.txids.reserve(taken.size());
  for (size_t i : taken) {
    out.list.push_back(std::move(kept.list[i]));
    out.txids.push_back(std::move(kept.txids[i]));
  }
  kept = RunBlocks{};
  return out;
}

std::vector<chain::HeaderEntry> not_in(const std::vector<chain::HeaderEntry>& headers,
                                       const BlockHashSet& set) {
  std::vector<chain::HeaderEntry> out;
  for (const auto& h : headers) {
    if (!set.count(h.hash())) out.push_back(h);
  }
  return out;
}

}  // namespace

Indexer::Indexer(OpenTag, std::shared_ptr<Store> store, FetchFrom from, const Config& config,
                 const Metrics& metrics)
    : store_(std::move(store)),
      duration_(metrics.histogram_vec(
          metrics::HistogramOpts{"index_duration", "Index update duration (in seconds)"},
          {"step"})),
      tip_gauge_(metrics.gauge(metrics::MetricOpts{"tip_height", "Current chain tip height"})),
      options_(IndexOptions::from_config(config)),
      // A run's rows take about four times its blocks' bytes in memory:
      // the rows being made and those being written behind them then
      // hold at most one write buffer, the memory the memtable would have
      // taken for them.
      run_bytes_(std::max<size_t>(static_cast<size_t>(config.db_write_buffer_size_mb) << 17, 1)),
      flush_(DBFlush::Disable),
      from_(from) {
  tuning_.run_bytes = run_bytes_;
}

std::unique_ptr<Indexer> Indexer::open(std::shared_ptr<Store> store, FetchFrom from,
                                       const Config& config, const Metrics& metrics) {
  return std::make_unique<Indexer>(OpenTag{}, std::move(store), from, config, metrics);
}

void Indexer::start_auto_compactions(const DB& db) {
  const auto key = single_key(kCompactedCode);
  if (!db.get(key)) {
    db.full_compaction();
    db.put_sync(key, {});
    if (!db.get(key)) fatal("assertion failed: db.get(&key).is_some()");
  }
  db.enable_auto_compaction();
}

std::vector<chain::HeaderEntry> Indexer::unadded_headers(
    const std::vector<chain::HeaderEntry>& headers) const {
  return store_->added_blocks().read([&](const BlockHashSet& s) { return not_in(headers, s); });
}

std::vector<chain::HeaderEntry> Indexer::unindexed_headers(
    const std::vector<chain::HeaderEntry>& headers) const {
  return store_->indexed_blocks().read([&](const BlockHashSet& s) { return not_in(headers, s); });
}

std::function<void()> Indexer::prepare_rows(const DB& db, std::vector<DBRow>& rows,
                                            bool synced_later) const {
  // A running update's large batch goes in as a table file too: inserting
  // it into the memtable costs more the fuller the memtable is (each row a
  // walk down a skip list of up to a write buffer's rows, at random places
  // in memory), up to ten times the cost in an empty one, while an
  // ingestion costs the same whatever the database holds. It is as
  // durable as a synced write (RocksDB syncs the file and its manifest
  // before the call returns) and as atomic. Below ingest_min_rows the
  // ingestion's fixed cost (its file, syncs and manifest record) outweighs
  // the inserts.
  const bool ingest = tuning_.bulk_ingest &&
                      (flush_ == DBFlush::Disable || rows.size() >= tuning_.ingest_min_rows);
  if (ingest) {
    auto files = std::make_shared<const DB::BulkFiles>(db.build_bulk(rows));
    return [&db, files] { db.ingest_bulk(*files); };
  }
  const DBFlush flush = flush_;
  auto held = std::make_shared<std::vector<DBRow>>(std::move(rows));
  return [&db, held, flush, synced_later] {
    if (flush == DBFlush::Enable && synced_later) {
      db.write_logged(std::move(*held));
    } else {
      db.write(std::move(*held), flush);
    }
  };
}

std::vector<std::vector<Txid>> Indexer::add_batch(const std::vector<BlockEntry>& batch,
                                                  WriteBehind& writer) {
  std::vector<DBRow> rows;
  std::vector<std::vector<Txid>> txids;
  {
    auto timer = duration_->start_timer({"add_process"});
    const auto pieces = pieces_of(batch);
    txids = txids_of(batch, pieces);
    rows = produce_rows(
        batch, pieces,
        [&](size_t i, size_t t, std::vector<DBRow>& out) {
          txstore_tx_rows(batch[i].entry.hash(), batch[i].block.txs()[t], txids[i][t], options_,
                          out);
        },
        [&](size_t i, std::vector<DBRow>& out) {
          txstore_block_rows(ref_of(batch[i]), txids[i], options_, out);
        });
  }
  std::vector<BlockHash> hashes;
  hashes.reserve(batch.size());
  for (const auto& b : batch) hashes.push_back(b.entry.hash());
  const bool behind = tuning_.write_behind;
  auto prepare = [this, &writer, behind, rows = std::move(rows),
                  hashes = std::move(hashes)]() mutable -> WriteBehind::Commit {
    // "add_write" is the time of both steps, not the wait between them.
    const auto t0 = std::chrono::steady_clock::now();
    // Logged but not synced on its own: the 't' written after the
    // index pass is synced to the same log, and until then a block
    // whose txstore rows a machine crash loses is one that a restart
    // adds again (its history rows, if they were kept, are skipped).
    auto commit = prepare_rows(store_->txstore_db(), rows, /*synced_later=*/true);
    const std::chrono::duration<double> prepared = std::chrono::steady_clock::now() - t0;
    if (behind && !rows.empty()) writer.free_later(std::move(rows));
    return [this, prepared, commit = std::move(commit), hashes = std::move(hashes)] {
      const auto c0 = std::chrono::steady_clock::now();
      commit();
      const std::chrono::duration<double> committed = std::chrono::steady_clock::now() - c0;
      duration_->with_label_values({"add_write"}).observe((prepared + committed).count());
      // Marked added only once the rows are in.
      store_->added_blocks().write([&](BlockHashSet& s) {
        for (const auto& h : hashes) s.insert(h);
      });
    };
  };
  if (behind) {
    writer.submit(std::move(prepare));
  } else {
    prepare()();
  }
  return txids;
}

namespace {

// The outputs of `spent` that `blocks` create, moved from `spent` into
// `found`. Only outputs that have an 'O' row of their own qualify, so the
// map equals what the lookup would read: not unspendable, of a transaction
// with at most 65536 outputs, and of a txid the blocks hold once. Their
// txids are sorted and joined with the sorted spends in one walk; a
// transaction's outputs are walked once for all of its spends.
void resolve_in_batch(const RunBlocks& blocks, std::vector<OutPoint>& spent, SpentMap& found) {
  struct Made {
    Txid txid;
    const bitcoin::TxView* tx;
  };
  size_t n = 0;
  for (const auto& v : blocks.txids) n += v.size();
  std::vector<Made> made;
  made.reserve(n);
  for (size_t i = 0; i < blocks.list.size(); ++i) {
    const auto& txs = blocks.list[i].block.txs();
    for (size_t t = 0; t < txs.size(); ++t) made.push_back(Made{blocks.txids[i][t], &txs[t]});
  }
  util::parallel::sort(made.begin(), made.end(),
                       [](const Made& a, const Made& b) { return a.txid < b.txid; });

  // The join, in chunks of `spent` on the pool; each chunk finds its start
  // in `made` by bisection, and the chunks' outputs are concatenated in
  // order, so both lists stay sorted. The spends of one txid that two
  // chunks share are placed by each chunk on its own.
  constexpr size_t kChunk = 16384;
  const size_t chunks = (spent.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<OutPoint>> rest_parts(chunks);
  std::vector<std::vector<SpentMap::value_type>> item_parts(chunks);
  util::parallel::for_each_index(chunks, [&](size_t c) {
    const size_t begin = c * kChunk;
    const size_t end = std::min(spent.size(), begin + kChunk);
    auto j = std::lower_bound(made.begin(), made.end(), spent[begin].txid,
                              [](const Made& m, const Txid& t) { return m.txid < t; });
    // Room for every spend of the chunk, so that the items stay in place
    // until their script hashes are in.
    item_parts[c].reserve(end - begin);
    SpentTxos hashed;
    size_t i = begin;
    while (i < end) {
      const Txid& txid = spent[i].txid;
      size_t last = i + 1;
      while (last < end && spent[last].txid == txid) ++last;
      while (j != made.end() && j->txid < txid) ++j;
      // A txid made twice is one the blocks hold twice.
      const bool once = j != made.end() && j->txid == txid &&
                        (j + 1 == made.end() || !((j + 1)->txid == txid));
      const bitcoin::TxView* tx = once ? j->tx : nullptr;
      if (tx != nullptr && tx->output_count() <= 65536) {
        uint32_t v = 0;
        for (const bitcoin::TxOutView& o : tx->outputs()) {
          if (i == last) break;
          const uint32_t index = v++;
          if (spent[i].vout != index) continue;
          if (is_unspendable(o.script_pubkey)) {
            rest_parts[c].push_back(spent[i]);
          } else {
            item_parts[c].emplace_back(spent[i], SpentTxo{});
            hashed.add(o, item_parts[c].back().second);
          }
          ++i;
        }
      }
      // What is left of the txid's spends: outputs the batch does not
      // create, or past the transaction's last output.
      for (; i < last; ++i) rest_parts[c].push_back(spent[i]);
    }
    hashed.done();
  });
  std::vector<OutPoint> rest;
  std::vector<SpentMap::value_type> items;
  size_t n_rest = 0, n_items = 0;
  for (size_t c = 0; c < chunks; ++c) {
    n_rest += rest_parts[c].size();
    n_items += item_parts[c].size();
  }
  rest.reserve(n_rest);
  items.reserve(n_items);
  for (size_t c = 0; c < chunks; ++c) {
    rest.insert(rest.end(), rest_parts[c].begin(), rest_parts[c].end());
    std::move(item_parts[c].begin(), item_parts[c].end(), std::back_inserter(items));
  }
  spent = std::move(rest);
  found = SpentMap(std::move(items));
}

}  // namespace

// A run of blocks of the index pass with what the history rows need of
// txstore: their txids and the outputs their inputs spend. The runs of one
// lookup share its map.
struct LookedUp {
  std::shared_ptr<const RunBlocks> blocks;
  std::vector<Piece> pieces;
  std::shared_ptr<const SpentMap> txos;
  // The last run of its fetched batch, whose bytes (the batch's) free
  // memory once they are gone.
  bool last_of_batch = false;
  size_t batch_bytes = 0;
};

SpentMap Indexer::spent_by(const RunBlocks& blocks, PendingAdd* pending) const {
  auto timer = duration_->start_timer({"index_lookup"});
  std::vector<BlockRef> refs;
  refs.reserve(blocks.list.size());
  for (const auto& b : blocks.list) refs.push_back(ref_of(b));
  std::vector<OutPoint> spent = spent_outpoints(refs);
  SpentMap txos;
  // While the blocks' own rows are being written, the outputs they create
  // are taken from the blocks; a spend of one it cannot place so (a txid
  // they hold twice, a transaction of over 65,536 outputs) waits for the
  // write and reads it back, as it would have without the overlap.
  if (tuning_.batch_spends || pending != nullptr) resolve_in_batch(blocks, spent, txos);
  if (pending != nullptr) {
    std::unordered_set<Txid, bitcoin::Hash256Hasher> created;
    for (const auto& block_txids : blocks.txids) created.insert(block_txids.begin(), block_txids.end());
    if (std::any_of(spent.begin(), spent.end(), [&](const OutPoint& p) { return created.contains(p.txid); })) {
      pending->writer.wait();
    }
  }
  auto found = lookup_spent(store_->txstore_db(), spent);
  if (!found.ok()) fatal(found.error().display());
  txos.merge(std::move(found).value());
  return txos;
}

LookedUp Indexer::look_up(RunBlocks given, PendingAdd* pending) const {
  LookedUp run;
  run.pieces = pieces_of(given.list);
  auto blocks = std::make_shared<RunBlocks>(std::move(given));
  if (blocks->txids.size() != blocks->list.size()) blocks->txids = txids_of(blocks->list, run.pieces);
  run.txos = std::make_shared<const SpentMap>(spent_by(*blocks, pending));
  run.blocks = std::move(blocks);
  return run;
}

std::vector<LookedUp> Indexer::look_up_runs(std::vector<BlockEntry> group) const {
  RunBlocks all;
  all.txids = txids_of(group, pieces_of(group));
  all.list = std::move(group);
  auto txos = std::make_shared<const SpentMap>(spent_by(all, nullptr));
  std::vector<LookedUp> runs;
  size_t first = 0;
  for_each_run(all.list, tuning_.run_bytes, [&](std::vector<BlockEntry>& list) {
    auto blocks = std::make_shared<RunBlocks>();
    blocks->txids.assign(
        std::make_move_iterator(all.txids.begin() + static_cast<ptrdiff_t>(first)),
        std::make_move_iterator(all.txids.begin() + static_cast<ptrdiff_t>(first + list.size())));
    first += list.size();
    blocks->list = std::move(list);
    LookedUp run;
    run.pieces = pieces_of(blocks->list);
    run.blocks = std::move(blocks);
    run.txos = txos;
    runs.push_back(std::move(run));
  });
  return runs;
}

void Indexer::index_looked_up(const LookedUp& run, WriteBehind& writer, PendingAdd* pending) {
  const auto& batch = run.blocks->list;
  std::vector<DBRow> rows;
  {
    auto timer = duration_->start_timer({"index_process"});
    store_->added_blocks().read([&](const BlockHashSet& added) {
      for (const auto& b : batch) {
        const bool adding = pending != nullptr && pending->blocks.contains(b.entry.hash());
        if (!added.count(b.entry.hash()) && !adding) {
          fatal(fmt::format("cannot index block {} (missing from store)", b.entry.hash().to_hex()));
        }
      }
      rows = produce_rows(
          batch, run.pieces,
          [&](size_t i, size_t t, std::vector<DBRow>& out) {
            history_tx_rows(static_cast<uint32_t>(batch[i].entry.height()),
                            batch[i].block.txs()[t], run.blocks->txids[i][t], *run.txos, options_, out);
          },
          [&](size_t i, std::vector<DBRow>& out) { history_block_rows(ref_of(batch[i]), out); });
    });
  }
  const bool behind = tuning_.write_behind;
  auto prepare = [this, &writer, behind, rows = std::move(rows)]() mutable {
    auto commit = prepare_rows(store_->history_db(), rows);
    if (behind && !rows.empty()) writer.free_later(std::move(rows));
    return commit;
  };
  if (behind) {
    writer.submit(std::move(prepare));
  } else {
    prepare()();
  }
  // Meanwhile, the places of the blocks near the new tip: every wallet's
  // refresh after them asks for those of the newest.
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].entry.height() >= places_from_) {
      store_->block_positions().put(batch[i].entry.hash(), run.blocks->txids[i]);
    }
  }
}

Result<BlockHash> Indexer::update(const daemon::Daemon& daemon) {
  auto conn = daemon.reconnect();
  if (!conn.ok()) return conn.take_error();
  const daemon::Daemon& d = **conn;

  auto tip_r = d.getbestblockhash();
  if (!tip_r.ok()) return tip_r.take_error();
  const BlockHash tip = *tip_r;

  // New headers, from the fork point with the list (or genesis) to the tip.
  auto ordered = store_->header_list().read(
      [&](const chain::HeaderList& list) -> Result<std::vector<chain::HeaderEntry>> {
        auto downloaded = d.download_new_headers(list, tip);
        if (!downloaded.ok()) return downloaded.take_error();
        return list.try_order(std::move(downloaded).value());
      });
  if (!ordered.ok()) return ordered.take_error();
  std::vector<chain::HeaderEntry> new_headers = std::move(ordered).value();
  if (!new_headers.empty()) {
    spdlog::info("{} ({} left to index)", new_headers.back().debug(), new_headers.size());
  }
  const fetch::FetchFrom from = from_;
  return sync(tip, std::move(new_headers), [&](std::vector<chain::HeaderEntry> headers) {
    return fetch::start_fetcher(from, d, std::move(headers));
  });
}

Result<BlockHash> Indexer::sync(const BlockHash& tip, std::vector<chain::HeaderEntry> new_headers,
                                const StartFetcher& start) {
  using Clock = std::chrono::steady_clock;
  auto secs_since = [](Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto cpu_secs = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  double cpu0 = cpu_secs();
  auto cpu_step = [&] {
    const double now = cpu_secs();
    const double d = now - cpu0;
    cpu0 = now;
    return d;
  };
  timings_ = Timings{};
  const std::string_view from_text = fetch::debug_name(from_);
  // Only a running update's blocks come near the tip one by one, read by
  // clients at once.
  places_from_ = UINT64_MAX;
  if (flush_ == DBFlush::Enable && !new_headers.empty()) {
    const uint64_t tip_height = new_headers.back().height();
    places_from_ = tip_height + 1 - std::min(tip_height + 1, BlockPositions::kRecentHeights);
  }

  // Add pass. The blocks of a running update (over RPC, at most a run's
  // bytes in all) are kept for the index pass, which then needs no second
  // fetch of the same blocks from the node.
  RunBlocks kept;
  size_t kept_bytes = 0;
  bool keeping = tuning_.keep_blocks && from_ == FetchFrom::Bitcoind;
  auto t0 = Clock::now();
  // A running update whose blocks are all kept, and all to be indexed,
  // goes on to the index pass while its add write is in flight: the two
  // passes write to different databases, the index pass takes the outputs
  // the blocks create from the blocks, and 't' is written only once both
  // writes are done. A restart after a crash in between re-adds a block
  // whose txstore rows were lost and skips its history rows if they were
  // kept, as for a crash between the passes.
  WriteBehind add_writer;
  bool add_in_flight = false;
  {
    auto to_add = unadded_headers(new_headers);
    spdlog::debug("adding transactions from {} blocks using {}", to_add.size(), from_text);
    const size_t total = to_add.size();
    timings_.blocks_added = total;
    auto handle = start(std::move(to_add));
    if (!handle.ok()) return handle.take_error();
    size_t batch_no = 0;
    size_t done = 0;
    Status st = handle->map([&](std::vector<BlockEntry> batch) {
      const auto c0 = Clock::now();
      if (batch_no % 25 == 0 && total > 20) {
        spdlog::info("adding txes from blocks {}/{} ({:.1f}%)", done, total,
                     static_cast<float>(done) / static_cast<float>(total) * 100.0f);
      }
      done += batch.size();
      const size_t bytes = serialized_bytes(batch);
      keeping = keeping && kept_bytes + bytes <= tuning_.run_bytes;
      if (!keeping) kept = RunBlocks{};
      for_each_run(batch, tuning_.run_bytes, [&](std::vector<BlockEntry>& run) {
        auto txids = add_batch(run, add_writer);
        if (!keeping) return;
        std::move(run.begin(), run.end(), std::back_inserter(kept.list));
        std::move(txids.begin(), txids.end(), std::back_inserter(kept.txids));
      });
      kept_bytes += bytes;
      release_free_memory(bytes, tuning_.run_bytes);
      ++batch_no;
      timings_.add_consumer += secs_since(c0);
    });
    if (!st.ok()) return st.take_error();
    add_in_flight = flush_ == DBFlush::Enable && tuning_.write_behind && keeping && !kept.list.empty();
    if (!add_in_flight) add_writer.wait();
  }
  timings_.add_pass = secs_since(t0);
  timings_.add_pass_cpu = cpu_step();
  t0 = Clock::now();
  start_auto_compactions(store_->txstore_db());
  timings_.add_compaction = secs_since(t0);
  timings_.add_compaction_cpu = cpu_step();

  // Index pass.
  t0 = Clock::now();
  {
    auto to_index = unindexed_headers(new_headers);
    spdlog::debug("indexing history from {} blocks using {}", to_index.size(), from_text);
    timings_.blocks_indexed = to_index.size();
    WriteBehind writer;
    auto index_run = [&](const LookedUp& run) {
      const auto c0 = Clock::now();
      index_looked_up(run, writer);
      if (run.last_of_batch) release_free_memory(run.batch_bytes, tuning_.run_bytes);
      timings_.index_consumer += secs_since(c0);
    };
    const size_t kept_blocks = kept.list.size();
    RunBlocks batch = take_kept(kept, to_index);
    if (add_in_flight && !batch.list.empty() && batch.list.size() != kept_blocks) {
      // A kept block that is not to be indexed is one whose history rows
      // an earlier run wrote and whose txstore rows it lost (killed
      // between the two writes; the block then left the chain and came
      // back). Nothing here resolves a spend of its outputs, which must
      // read them from txstore: its write goes in first.
      add_writer.wait();
      add_in_flight = false;
    }
    if (!batch.list.empty()) {
      // The kept blocks are at most a run's bytes, so one run.
      if (add_in_flight) {
        // Every output the in-flight write creates is in this run.
        PendingAdd pending{add_writer, {}};
        for (const auto& b : batch.list) pending.blocks.insert(b.entry.hash());
        index_looked_up(look_up(std::move(batch), &pending), writer, &pending);
      } else {
        const size_t bytes = serialized_bytes(batch.list);
        LookedUp looked = look_up(std::move(batch), nullptr);
        looked.last_of_batch = true;
        looked.batch_bytes = bytes;
        index_run(looked);
      }
    } else {
      add_writer.wait();
      kept = RunBlocks{};
      auto handle = start(std::move(to_index));
      if (!handle.ok()) return handle.take_error();
      // The spent outputs of a run are looked up on a stage of their own,
      // ahead of the run whose rows are being made and written: txstore
      // is complete before the pass starts, so the lookups of one run do
      // not depend on the rows of the runs before it.
      auto fetched = std::make_shared<fetch::BlockBatches>(std::move(*handle));
      // A group's runs go on as one item: the stage looks up the next
      // group while the rows of every run of this one are made.
      auto looked = fetch::spawn_stage<std::vector<LookedUp>>(
          "index_lookups",
          [this, fetched](const util::Sender<std::vector<LookedUp>>& tx) -> Status {
            bool consumer_gone = false;
            Status st = fetched->map_paced(
                tx, consumer_gone, [&](std::vector<BlockEntry> batch) -> Status {
                  const size_t bytes = serialized_bytes(batch);
                  Status sent = ok_status();
                  bool first = true;
                  for_each_run(batch, kLookupRuns * tuning_.run_bytes,
                               [&](std::vector<BlockEntry>& group, bool last) {
                                 if (!sent.ok()) return;
                                 // The next group is looked up once the one
                                 // before is taken, so that one group waits
                                 // while another is indexed, not two.
                                 if (!first && !tx.wait_ready()) {
                                   sent = Error("consumer of looked-up blocks is gone");
                                   return;
                                 }
                                 first = false;
                                 auto runs = look_up_runs(std::move(group));
                                 if (last) {
                                   runs.back().last_of_batch = true;
                                   runs.back().batch_bytes = bytes;
                                 }
                                 sent = tx.send(std::move(runs));
                               });
                  if (!sent.ok()) {
                    consumer_gone = true;
                    return Error("consumer of looked-up blocks is gone");
                  }
                  return ok_status();
                });
            if (!st && consumer_gone) return ok_status();
            return st;
          });
      Status st = looked.map([&](std::vector<LookedUp> runs) {
        // Each run's blocks go as soon as its rows are made.
        for (LookedUp& run : runs) {
          index_run(run);
          run = LookedUp{};
        }
      });
      writer.wait();
      if (!st.ok()) return st.take_error();
    }
    writer.wait();
    add_writer.wait();
    timings_.index_writer = writer.busy_seconds();
    timings_.index_writer_wait = writer.waited_seconds();
    timings_.add_writer = add_writer.busy_seconds();
    timings_.add_writer_wait = add_writer.waited_seconds();
  }
  timings_.index_pass = secs_since(t0);
  timings_.index_pass_cpu = cpu_step();
  t0 = Clock::now();
  start_auto_compactions(store_->history_db());
  start_auto_compactions(store_->cache_db());
  timings_.index_compaction = secs_since(t0);
  timings_.index_compaction_cpu = cpu_step();

  t0 = Clock::now();
  if (flush_ == DBFlush::Disable) {
    spdlog::debug("flushing to disk");
    store_->txstore_db().flush();
    store_->history_db().flush();
    flush_ = DBFlush::Enable;
  }
  timings_.flush = secs_since(t0);

  // The node's tip must be where the list will end: the last new header, or
  // (without new headers) an entry of the list, which is then the node going
  // back to an ancestor. Checked before 't' is written, so that the stored
  // tip always names a block of the stored chain and a restart never fails
  // to rebuild it.
  const bool consistent = store_->header_list().read([&](const chain::HeaderList& list) {
    if (!new_headers.empty()) return new_headers.back().hash() == tip;
    return list.tip() == tip || list.header_by_blockhash(tip).has_value();
  });
  if (!consistent) {
    return Error(fmt::format("node tip {} is not on the indexed chain", tip.to_hex()));
  }

  spdlog::debug("updating synced tip to {}", tip.to_hex());
  store_->txstore_db().put_sync(single_key(kTipCode), tip.bytes());

  store_->header_list().write([&](chain::HeaderList& list) {
    if (!new_headers.empty()) {
      list.apply(std::move(new_headers));
    } else if (list.tip() != tip) {
      // The node went back to an ancestor of the indexed tip: cut the list
      // back to it by re-applying its entry, which drops everything above.
      auto entry = list.header_by_blockhash(tip);
      spdlog::warn("node tip went back to {}, cutting the indexed chain back", entry->debug());
      list.apply({*entry});
    }
    if (list.tip() != tip) {
      fatal(fmt::format("best chain tip {} differs from the node's tip {}", list.tip().to_hex(),
                        tip.to_hex()));
    }
    tip_gauge_->set(static_cast<int64_t>(list.len()) - 1);
  });
  from_ = FetchFrom::Bitcoind;
  return tip;
}

}  // namespace quarvex::new_index::schema
