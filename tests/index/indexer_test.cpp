// The indexer's passes over blocks fed from memory: every speed-up gives the
// same rows as the plain path, blocks spend outputs of the same batch and of
// earlier ones, reorganisations keep the old rows, and a tip that went back
// to an ancestor cuts the chain back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "../log_capture.h"
#include "../scratch_dirs.h"
#include "new_index/schema_indexer.h"
#include "util/channel.h"
#include "util/mod.h"

namespace quarvex::new_index::schema {
namespace {

using bitcoin::Block;
using bitcoin::Transaction;
using bitcoin::TxIn;
using fetch::BlockEntry;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qv-indexer-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  }
  ~TempDir() {
    std::filesystem::remove_all(path_);
    quarvex::testing::remove_dirs_of_ended_processes("qv-indexer-test-");
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Bytes script(uint8_t n) { return Bytes{0x00, 0x14, n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}; }

// A chain where block h >= 1 holds a coinbase and a transaction spending
// output 0 of the previous block's coinbase and output 1 of its own
// block's coinbase (a spend within the block), plus one more transaction
// spending the first transaction's output (a chain within the block).
struct Chain {
  std::vector<Block> blocks;

  Block make(const bitcoin::BlockHash& prev, uint32_t time, uint8_t salt) {
    Block b;
    b.header.version = 0x20000000;
    b.header.prev_blockhash = prev;
    b.header.time = time;
    Transaction cb;
    TxIn cin;
    cin.previous_output = OutPoint::null();
    cin.script_sig = Bytes{0x02, salt, static_cast<uint8_t>(time)};
    cb.input.push_back(cin);
    cb.output = {TxOut{5000, script(salt)}, TxOut{6000, script(7)}, TxOut{0, Bytes{0x6a}}};
    b.txdata.push_back(cb);
    if (!blocks.empty() && b.header.prev_blockhash == blocks.back().block_hash()) {
      Transaction t;
      TxIn a;
      a.previous_output = OutPoint{blocks.back().txdata[0].txid(), 0};
      TxIn c;
      c.previous_output = OutPoint{cb.txid(), 1};
      t.input = {a, c};
      t.output = {TxOut{10000, script(9)}, TxOut{900, Bytes{}}};
      Transaction u;
      TxIn d;
      d.previous_output = OutPoint{t.txid(), 1};
      u.input = {d};
      u.output = {TxOut{800, script(7)}};
      b.txdata.push_back(t);
      b.txdata.push_back(u);
    }
    return b;
  }
};

std::vector<chain::HeaderEntry> entries(const chain::HeaderList& list, const std::vector<Block>& blocks) {
  std::vector<bitcoin::BlockHeader> headers;
  for (const auto& b : blocks) headers.push_back(b.header);
  return list.order(std::move(headers));
}

// Where a fetcher run stops early: the run started by call number `call`
// of the fetcher (1 for the add pass of the first update, 2 for its index
// pass, and so on) ends after `batches` batches, with the error "node went
// away" when `error` is set and without one otherwise (a fetcher that lost
// blocks).
struct Cut {
  int call = 0;
  size_t batches = 0;
  bool error = true;
};

// Feeds the wanted blocks in batches of two.
Indexer::StartFetcher memory_fetcher(const std::vector<Block>& all, Cut cut = {}) {
  auto calls = std::make_shared<int>(0);
  return [&all, cut, calls](std::vector<chain::HeaderEntry> wanted) -> Result<fetch::BlockBatches> {
    const bool cutting = ++*calls == cut.call;
    std::map<bitcoin::BlockHash, const Block*> by_hash;
    for (const auto& b : all) by_hash[b.block_hash()] = &b;
    std::vector<BlockEntry> entries;
    for (const auto& e : wanted) {
      const Block& b = *by_hash.at(e.hash());
      entries.push_back(BlockEntry{bitcoin::SharedBlock::of(b), e, static_cast<uint32_t>(b.size())});
    }
    // The receiving end exists before the feeding thread starts, so its
    // first send always finds a receiver.
    auto ch = util::Channel<std::vector<BlockEntry>>::bounded(1);
    auto rx = ch.receiver();
    auto end = std::make_shared<std::optional<Error>>();
    std::thread t = util::spawn_named_thread(
        "test_fetcher",
        [end, cut, cutting, tx = ch.sender(), entries = std::move(entries)]() mutable {
          for (size_t i = 0; i < entries.size(); i += 2) {
            if (cutting && i / 2 == cut.batches) {
              if (cut.error) *end = Error("node went away");
              break;
            }
            std::vector<BlockEntry> batch(entries.begin() + i,
                                          entries.begin() + std::min(entries.size(), i + 2));
            if (Status st = tx.send(std::move(batch)); !st) {
              *end = st.take_error();
              break;
            }
          }
          // Closes the channel after the error is in place.
          auto closing = std::move(tx);
        });
    return fetch::BlockBatches(std::move(rx), std::move(t), std::move(end));
  };
}

std::map<std::string, std::vector<DBRow>> dump(const Store& store) {
  std::map<std::string, std::vector<DBRow>> out;
  const std::pair<const char*, const DB*> dbs[] = {
      {"txstore", &store.txstore_db()}, {"history", &store.history_db()}, {"cache", &store.cache_db()}};
  for (auto [name, db] : dbs) {
    auto it = db->iter_scan({});
    while (auto r = it.next()) out[name].push_back(std::move(*r));
  }
  return out;
}

struct Harness {
  TempDir dir;
  Config config;
  Indexer::Tuning tuning;
  std::unique_ptr<Metrics> metrics;
  std::shared_ptr<Store> store;
  std::unique_ptr<Indexer> indexer;

  explicit Harness(Indexer::Tuning t, bool light = false) : tuning(t) {
    config.network_type = Network::Regtest;
    config.light_mode = light;
    config.address_search = true;
    // RocksDB reserves about 1.1 times the write buffer on disk for each
    // database's log; the test chains are small.
    config.db_write_buffer_size_mb = 8;
    open();
  }
  // Opens the databases in `dir` as a start-up does: an index that has
  // recorded a tip is followed over RPC, a new one from block files.
  void open() {
    metrics = std::make_unique<Metrics>(util::SocketAddr{});
    store = Store::open_unmonitored(dir.path(), config);
    const auto from = store->stored_tip() ? fetch::FetchFrom::Bitcoind : fetch::FetchFrom::BlkFiles;
    indexer = Indexer::open(store, from, config, *metrics);
    indexer->set_tuning(tuning);
  }
  // Closes the databases, as the process's end does.
  void close() {
    indexer.reset();
    store.reset();
  }
  // One update over the node's chain `best` (oldest first), its fetcher
  // runs cut as `cut` says.
  Result<BlockHash> try_sync_to(const std::vector<Block>& all, const std::vector<Block>& best,
                                Cut cut = {}) {
    auto fresh = store->header_list().read([&](const chain::HeaderList& list) {
      std::vector<Block> missing;
      for (const auto& b : best) {
        if (!list.header_by_blockhash(b.block_hash())) missing.push_back(b);
      }
      return entries(list, missing);
    });
    return indexer->sync(best.back().block_hash(), std::move(fresh), memory_fetcher(all, cut));
  }
  void sync_to(const std::vector<Block>& all, const std::vector<Block>& best) {
    auto tip = try_sync_to(all, best);
    ASSERT_TRUE(tip.ok()) << tip.error().display_chain();
    EXPECT_EQ(*tip, best.back().block_hash());
  }
  size_t list_len() const {
    return store->header_list().read([](const chain::HeaderList& l) { return l.len(); });
  }
  bool has_done_row(const DB& db, const Block& b) const {
    return db.get(block_key('D', b.block_hash())).has_value();
  }
  bitcoin::BlockHash list_tip() const {
    return store->header_list().read([](const chain::HeaderList& l) { return l.tip(); });
  }
};

Chain build(size_t n) {
  Chain c;
  bitcoin::BlockHash prev = chain::DEFAULT_BLOCKHASH;
  for (size_t h = 0; h < n; ++h) {
    c.blocks.push_back(c.make(prev, 1000 + static_cast<uint32_t>(h), static_cast<uint8_t>(h)));
    prev = c.blocks.back().block_hash();
  }
  return c;
}

TEST(Indexer, SpeedUpsWriteTheSameRowsAsThePlainPath) {
  Chain c = build(9);
  const std::vector<Block> first(c.blocks.begin(), c.blocks.begin() + 6);
  std::vector<std::map<std::string, std::vector<DBRow>>> dumps;
  // Each path also with every fetched batch cut into runs of one block,
  // written one by one: a spend of an output made earlier in the same
  // batch then reads it back from txstore instead of finding it in the
  // batch. With runs of the largest block's size the index pass still
  // looks up the spends of both blocks of a batch at once (a few runs'
  // bytes), and its runs share the lookup.
  size_t largest = 0;
  for (const auto& b : c.blocks) largest = std::max(largest, b.size());
  for (bool bulk : {false, true}) {
    for (bool batch : {false, true}) {
      for (bool behind : {false, true}) {
        for (size_t run_bytes : {size_t{0}, size_t{1}, largest}) {
          Harness h(Indexer::Tuning{bulk, batch, behind, run_bytes});
          h.sync_to(c.blocks, first);     // a first update (unlogged or bulk rows)
          h.sync_to(c.blocks, c.blocks);  // a later, synced one
          dumps.push_back(dump(*h.store));
          EXPECT_EQ(h.list_tip(), c.blocks.back().block_hash());
        }
      }
    }
  }
  // The later update's batches as ingested table files; and its index
  // pass fetching the blocks again instead of taking the add pass's.
  for (auto [ingest_min_rows, keep] : {std::pair<size_t, bool>{1, true}, {2048, false}}) {
    Indexer::Tuning t;
    t.ingest_min_rows = ingest_min_rows;
    t.keep_blocks = keep;
    Harness h(t);
    h.sync_to(c.blocks, first);
    h.sync_to(c.blocks, c.blocks);
    dumps.push_back(dump(*h.store));
  }
  ASSERT_FALSE(dumps[0]["history"].empty());
  for (size_t i = 1; i < dumps.size(); ++i) EXPECT_EQ(dumps[i], dumps[0]) << i;
  // Every block has both done markers, and the spend within a block named
  // its output.
  size_t done = 0;
  for (const auto& r : dumps[0]["history"]) done += r.key[0] == 'D';
  EXPECT_EQ(done, 9u);
  const Txid cb3 = c.blocks[3].txdata[0].txid();
  const Txid spender = c.blocks[3].txdata[1].txid();
  const auto key = edge_key(OutPoint{cb3, 1}, spender, 1);
  bool found = false;
  for (const auto& r : dumps[0]["history"]) found |= r.key == Bytes(key.begin(), key.end());
  EXPECT_TRUE(found);
}

// A running update indexes its blocks while their txstore rows are still
// being written, taking the outputs they create from the blocks. Outputs
// of a txid that two of its blocks hold (two equal coinbases, as the chain
// had before such were refused) cannot be placed so: their spends wait for
// the write and read the rows back, and the rows equal the plain path's.
TEST(Indexer, RunningUpdateSpendingATxidItHoldsTwiceWritesThePlainRows) {
  Chain c = build(6);
  const std::vector<Block> first = c.blocks;
  // Blocks 6 and 7, one batch of the fetcher, have the same coinbase;
  // block 7 spends its outputs 0 and 1.
  for (int i = 0; i < 2; ++i) c.blocks.push_back(c.make(c.blocks.back().block_hash(), 5000, 40));
  ASSERT_EQ(c.blocks[6].txdata[0].txid(), c.blocks[7].txdata[0].txid());
  std::vector<std::map<std::string, std::vector<DBRow>>> dumps;
  for (bool behind : {false, true}) {
    Indexer::Tuning t;
    t.write_behind = behind;
    // Written as table files, which take the add write long enough (a
    // file, its sync and the manifest's) for the index pass to start
    // before it ends.
    t.ingest_min_rows = 1;
    Harness h(t);
    h.sync_to(c.blocks, first);
    h.sync_to(c.blocks, c.blocks);
    dumps.push_back(dump(*h.store));
  }
  EXPECT_EQ(dumps[1], dumps[0]);
  const Txid dup = c.blocks[7].txdata[0].txid();
  const auto key = edge_key(OutPoint{dup, 1}, c.blocks[7].txdata[1].txid(), 1);
  bool found = false;
  for (const auto& r : dumps[1]["history"]) found |= r.key == Bytes(key.begin(), key.end());
  EXPECT_TRUE(found);
}

TEST(Indexer, ReorganisationKeepsOldRowsAndAncestorTipCutsBack) {
  Chain c = build(6);
  Harness h(Indexer::Tuning{true, true});
  h.sync_to(c.blocks, c.blocks);

  // Replace the top two blocks by three others.
  std::vector<Block> best(c.blocks.begin(), c.blocks.begin() + 4);
  std::vector<Block> all = c.blocks;
  bitcoin::BlockHash prev = best.back().block_hash();
  for (int i = 0; i < 3; ++i) {
    best.push_back(c.make(prev, 5000 + i, static_cast<uint8_t>(100 + i)));
    all.push_back(best.back());
    prev = best.back().block_hash();
  }
  h.sync_to(all, best);
  EXPECT_EQ(h.list_tip(), best.back().block_hash());
  for (const auto* b : {&c.blocks[4], &c.blocks[5]}) {
    EXPECT_TRUE(h.store->history_db().get(block_key('D', b->block_hash())).has_value());
    EXPECT_FALSE(h.store->header_list().read(
        [&](const chain::HeaderList& l) { return l.header_by_blockhash(b->block_hash()).has_value(); }));
  }

  // The node goes back to an ancestor: no new headers, the list is cut back.
  const auto ancestor = best[4].block_hash();
  auto tip = h.indexer->sync(ancestor, {}, memory_fetcher(all));
  ASSERT_TRUE(tip.ok());
  EXPECT_EQ(h.list_tip(), ancestor);
  EXPECT_EQ(h.store->stored_tip(), ancestor);
  EXPECT_EQ(h.store->header_list().read([](const chain::HeaderList& l) { return l.len(); }), 5u);

  // A tip the list does not hold, without new headers, fails the update
  // and leaves 't' alone.
  auto stray = h.indexer->sync(c.blocks[5].block_hash(), {}, memory_fetcher(all));
  EXPECT_FALSE(stray.ok());
  EXPECT_EQ(h.store->stored_tip(), ancestor);
}

TEST(Indexer, LightModeWritesNoTransactionOrBlockMetaRows) {
  Chain c = build(4);
  Harness h(Indexer::Tuning{}, true);
  h.sync_to(c.blocks, c.blocks);
  // The dump is held in a variable: a range-for over a row list reached
  // through a temporary map would walk freed memory.
  auto rows = dump(*h.store);
  ASSERT_FALSE(rows["txstore"].empty());
  for (const auto& r : rows["txstore"]) {
    EXPECT_TRUE(r.key[0] != 'T' && r.key[0] != 'X' && r.key[0] != 'M') << r.key[0];
  }
  // The rows light mode keeps are all there.
  std::map<uint8_t, size_t> codes;
  for (const auto& r : rows["txstore"]) ++codes[r.key[0]];
  for (uint8_t code : {'C', 'O', 'B', 'D'}) EXPECT_GT(codes[code], 0u) << code;
  EXPECT_EQ(codes['D'], c.blocks.size());
  EXPECT_TRUE(h.store->txstore_db().get(single_key('F')).has_value());
}


// A fetcher that fails in the middle of a pass fails the update: the rows
// of the batches before the failure stay (their blocks are skipped next
// time), but 't', the header list and the point at which the first update
// flushes and turns to synced writes are those of before the update.
TEST(Indexer, FetchFailureInAPassLeavesTipListAndFlushPointAsTheyWere) {
  Chain c = build(8);
  const std::vector<Block> first(c.blocks.begin(), c.blocks.begin() + 4);
  Harness reference(Indexer::Tuning{});
  reference.sync_to(c.blocks, first);
  reference.sync_to(c.blocks, c.blocks);
  const auto want = dump(*reference.store);

  struct Case {
    const char* name;
    bool after_a_first_update;
    int failing_call;  // of the failing update's fetcher: 1 add pass, 2 index pass
  };
  const Case cases[] = {
      {"first update, add pass", false, 1},
      {"first update, index pass", false, 2},
      {"later update, add pass", true, 1},
      {"later update, index pass", true, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A later update's index pass fetches only blocks the add pass did
    // not keep: here, none are kept.
    Indexer::Tuning tuning;
    tuning.keep_blocks = false;
    Harness h(tuning);
    if (tc.after_a_first_update) h.sync_to(c.blocks, first);
    const auto tip_before = h.store->stored_tip();
    const size_t len_before = h.list_len();
    const BlockHash list_tip_before = h.list_tip();
    // The first batch after the ones already indexed gets through.
    const Block& got_through = c.blocks[tc.after_a_first_update ? 4 : 0];
    {
      quarvex::testing::LogCapture logs;
      auto failed = h.try_sync_to(c.blocks, c.blocks, Cut{tc.failing_call, 1});
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().display(), "node went away");
      EXPECT_EQ(logs.count("flushing to disk"), 0u);
      EXPECT_EQ(logs.count("updating synced tip"), 0u);
    }
    EXPECT_EQ(h.store->stored_tip(), tip_before);
    EXPECT_EQ(h.list_len(), len_before);
    EXPECT_EQ(h.list_tip(), list_tip_before);
    EXPECT_EQ(h.indexer->from(), tc.after_a_first_update ? fetch::FetchFrom::Bitcoind
                                                         : fetch::FetchFrom::BlkFiles);
    EXPECT_TRUE(h.has_done_row(h.store->txstore_db(), got_through));
    EXPECT_EQ(h.has_done_row(h.store->history_db(), got_through), tc.failing_call == 2);

    // The next update finishes the work; a first update still flushes.
    {
      quarvex::testing::LogCapture logs;
      h.sync_to(c.blocks, c.blocks);
      EXPECT_EQ(logs.count("flushing to disk"), tc.after_a_first_update ? 0u : 1u);
    }
    EXPECT_EQ(h.store->stored_tip(), c.blocks.back().block_hash());
    EXPECT_EQ(dump(*h.store), want);
  }
}

// A running update fetches its blocks once: its index pass takes the add
// pass's, so a fetcher that would fail on a second call is never called
// again. A first update (from block files) fetches twice.
TEST(Indexer, RunningUpdateIndexesTheBlocksItAdded) {
  Chain c = build(8);
  const std::vector<Block> first(c.blocks.begin(), c.blocks.begin() + 4);
  Harness reference(Indexer::Tuning{});
  reference.sync_to(c.blocks, c.blocks);

  Harness h(Indexer::Tuning{});
  EXPECT_FALSE(h.try_sync_to(c.blocks, first, Cut{2, 0}).ok());
  ASSERT_TRUE(h.try_sync_to(c.blocks, first).ok());
  auto tip = h.try_sync_to(c.blocks, c.blocks, Cut{2, 0});
  ASSERT_TRUE(tip.ok()) << tip.error().display_chain();
  EXPECT_EQ(dump(*h.store), dump(*reference.store));
}

// A running update writes a block's txstore and history rows at the same
// time, and nothing orders the two commits, so a kill can keep either
// without the other, 't' still naming the block's parent. Whichever was
// kept, and whether the block stays on the node's chain over the restart
// or leaves it and comes back later with a child that spends its outputs
// (one update then adds both and indexes only the child), the restarted
// process completes the index to the rows of a run without the crash.
TEST(Indexer, KillBetweenTheOverlappedWritesIsMendedAfterARestart) {
  Chain c = build(6);
  const std::vector<Block> base = c.blocks;
  const Block parent = c.blocks.back();
  c.blocks.push_back(c.make(parent.block_hash(), 7000, 70));
  const Block x = c.blocks.back();
  c.blocks.push_back(c.make(x.block_hash(), 7001, 71));
  const Block w = c.blocks.back();
  ASSERT_EQ(w.txdata[1].input[0].previous_output, (OutPoint{x.txdata[0].txid(), 0}));
  // A sibling of x, the node's tip while the server is down in one story.
  const Block y = c.make(parent.block_hash(), 7002, 72);
  std::vector<Block> all = c.blocks;
  all.push_back(y);
  auto on_base = [&](std::vector<Block> top) {
    std::vector<Block> best = base;
    best.insert(best.end(), top.begin(), top.end());
    return best;
  };
  const std::vector<Block> to_x = on_base({x});
  const std::vector<Block> to_y = on_base({y});
  const std::vector<Block> to_w = on_base({x, w});
  // The node's best chains at the updates after the restart.
  auto after_restart = [&](bool x_leaves) {
    using Chains = std::vector<std::vector<Block>>;
    return x_leaves ? Chains{to_y, to_w} : Chains{to_w};
  };

  std::map<bool, std::map<std::string, std::vector<DBRow>>> want;
  for (bool x_leaves : {false, true}) {
    Harness ref(Indexer::Tuning{});
    ref.sync_to(all, base);
    ref.sync_to(all, to_x);
    for (const auto& best : after_restart(x_leaves)) ref.sync_to(all, best);
    want[x_leaves] = dump(*ref.store);
  }

  for (bool history_kept : {true, false}) {
    for (bool x_leaves : {false, true}) {
      // Rows through the memtable, and as ingested table files.
      for (size_t ingest_min_rows : {size_t{2048}, size_t{1}}) {
        SCOPED_TRACE(::testing::Message() << (history_kept ? "history" : "txstore") << " kept, x "
                                          << (x_leaves ? "leaves and returns" : "stays")
                                          << ", ingest_min_rows " << ingest_min_rows);
        Indexer::Tuning tuning;
        tuning.ingest_min_rows = ingest_min_rows;
        Harness h(tuning);
        h.sync_to(all, base);
        h.close();
        TempDir before;
        const auto recursive = std::filesystem::copy_options::recursive;
        std::filesystem::copy(h.dir.path(), before.path(), recursive);
        h.open();
        h.sync_to(all, to_x);
        h.close();
        // The crash: one database as the update left it, the other as it
        // was before, and 't' at x's parent.
        const char* lost = history_kept ? "txstore" : "history";
        std::filesystem::remove_all(h.dir.path() / lost);
        std::filesystem::copy(before.path() / lost, h.dir.path() / lost, recursive);
        if (!history_kept) {
          DB txstore = DB::open(h.dir.path() / "txstore", h.config);
          txstore.put_sync(single_key(kTipCode), parent.block_hash().bytes());
        }

        h.open();
        ASSERT_EQ(h.list_tip(), parent.block_hash());
        ASSERT_EQ(h.has_done_row(h.store->txstore_db(), x), !history_kept);
        ASSERT_EQ(h.has_done_row(h.store->history_db(), x), history_kept);
        for (const auto& best : after_restart(x_leaves)) h.sync_to(all, best);
        EXPECT_EQ(h.list_tip(), w.block_hash());
        EXPECT_EQ(h.store->stored_tip(), w.block_hash());
        EXPECT_EQ(dump(*h.store), want[x_leaves]);
      }
    }
  }
}

// The index pass meets blocks and outputs that the add pass must have
// stored: their absence is a fault of the index, never skipped.
TEST(IndexerDeathTest, IndexPassFindsItsRowsMissing) {
  // The child re-runs the test from the start: a child forked from a
  // process with pool threads would find no threads to run its loops on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Chain c = build(4);
  {
    // The add pass's fetcher lost the block after its first batch, one
    // with a coinbase alone, so that no lookup of its spends fails first.
    Chain lost = build(2);
    lost.blocks.push_back(Chain{}.make(lost.blocks.back().block_hash(), 3000, 60));
    Harness h(Indexer::Tuning{});
    EXPECT_DEATH((void)h.try_sync_to(lost.blocks, lost.blocks, Cut{1, 1, false}),
                 "cannot index block " + lost.blocks[2].block_hash().to_hex() +
                     " \\(missing from store\\)");
  }
  {
    // A block spends an output that no block of the chain created.
    Chain bad = c;
    Transaction t;
    TxIn in;
    in.previous_output = OutPoint{c.blocks[0].txdata[0].txid(), 2};  // the unspendable output
    t.input = {in};
    t.output = {TxOut{1, script(3)}};
    bad.blocks.push_back(bad.make(c.blocks.back().block_hash(), 2000, 50));
    bad.blocks.back().txdata.push_back(t);
    Harness h(Indexer::Tuning{});
    EXPECT_DEATH((void)h.try_sync_to(bad.blocks, bad.blocks),
                 "missing txo " + c.blocks[0].txdata[0].txid().to_hex() + ":2");
  }
}

}  // namespace
}  // namespace quarvex::new_index::schema
