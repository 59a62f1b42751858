// Test support for the chain queries: the captured regtest chain (its real
// blk files, manifest and oracle) decoded once, and indexes of it built in
// a temporary directory with the indexer's row producers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../test_data.h"
#include "bitcoin/block.h"
#include "bitcoin/hash.h"
#include "bitcoin/sha256.h"
#include "chain.h"
#include "config.h"
#include "metrics.h"
#include "new_index/schema.h"
#include "new_index/schema_query.h"
#include "../scratch_dirs.h"

namespace quarvex::testlib {

namespace json = boost::json;
using bitcoin::BlockHash;
using bitcoin::Bytes;
using bitcoin::Hash256;
using bitcoin::Txid;
using chain::HeaderEntry;
using new_index::schema::ChainQuery;
using new_index::schema::Store;

inline std::string fixture_dir() { return std::string(QV_FIXTURES_DIR) + "/core-regtest-a"; }

using quarvex::testing::read_file;

inline json::value load_json(const std::string& path) { return json::parse(read_file(path)); }

inline Hash256 display_hash(const json::value& v) {
  auto h = Hash256::from_hex(std::string_view(v.as_string().data(), v.as_string().size()));
  if (!h) throw std::runtime_error("bad hash in fixture");
  return *h;
}

inline std::string str(const json::value& v) { return std::string(v.as_string().c_str()); }

// The oracle's statistics of a script ("chain_stats" and the like).
inline new_index::ScriptStats stats_of(const json::value& v) {
  new_index::ScriptStats s;
  s.tx_count = v.at("tx_count").to_number<uint64_t>();
  s.funded_txo_count = v.at("funded_txo_count").to_number<uint64_t>();
  s.spent_txo_count = v.at("spent_txo_count").to_number<uint64_t>();
  s.funded_txo_sum = v.at("funded_txo_sum").to_number<uint64_t>();
  s.spent_txo_sum = v.at("spent_txo_sum").to_number<uint64_t>();
  return s;
}

// The script hash of an output script given in hex (the oracle's keys).
inline Hash256 script_hash_of(const std::string& script_hex) {
  return bitcoin::sha256(bitcoin::hex_decode(script_hex).value());
}

struct FixtureBlock {
  Bytes raw;  // the block's bytes as stored in its blk file
  bitcoin::Block block;
  HeaderEntry entry;
  bool best = true;
};

// The captured chain: best-chain blocks by height, then the stale ones.
struct Fixture {
  json::value manifest;
  json::value expected;
  std::vector<FixtureBlock> best;
  std::vector<FixtureBlock> stale;
  std::vector<json::value> stale_txs;  // stale_txs.jsonl lines

  static const Fixture& get() {
    static const Fixture f = load();
    return f;
  }

  const json::object& scripts() const { return expected.at("scripts").as_object(); }

  std::vector<HeaderEntry> best_entries(size_t from = 0) const {
    std::vector<HeaderEntry> out;
    for (size_t i = from; i < best.size(); ++i) out.push_back(best[i].entry);
    return out;
  }
  // The chain that ends in the stale branch starting at `fork_height`.
  std::vector<HeaderEntry> stale_branch(uint64_t fork_height) const {
    std::vector<HeaderEntry> out;
    for (const auto& b : stale) {
      if (b.entry.height() >= fork_height &&
          (out.empty() ? b.entry.header().prev_blockhash == best[fork_height - 1].entry.hash()
                       : b.entry.header().prev_blockhash == out.back().hash())) {
        out.push_back(b.entry);
      }
    }
    return out;
  }

 private:
  static Fixture load() {
    Fixture f;
    f.manifest = load_json(fixture_dir() + "/manifest.json");
    f.expected = load_json(fixture_dir() + "/expected.json");
    auto key = bitcoin::hex_decode(str(f.manifest.at("xor_key"))).value();
    std::map<std::string, std::string> files;
    auto record = [&](const json::value& b) {
      std::string name = str(b.at("file"));
      if (!files.count(name)) {
        std::string data = read_file(fixture_dir() + "/blocks/" + name);
        for (size_t i = 0; i < data.size(); ++i) data[i] ^= static_cast<char>(key[i % 8]);
        files[name] = std::move(data);
      }
      const std::string& data = files[name];
      size_t off = static_cast<size_t>(b.at("offset").as_int64());
      const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + off;
      uint32_t size = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
      return Bytes(p + 8, p + 8 + size);
    };
    auto decode = [&](const json::value& b, bool best) {
      FixtureBlock fb{record(b), {}, HeaderEntry(0, {}, {}), best};
      fb.block = bitcoin::Block::decode(fb.raw).value();
      uint64_t height = static_cast<uint64_t>(b.at("height").as_int64());
      fb.entry = HeaderEntry(height, fb.block.block_hash(), fb.block.header);
      if (fb.entry.hash() != display_hash(b.at("hash"))) throw std::runtime_error("hash");
      return fb;
    };
    for (const auto& b : f.manifest.at("blocks").as_array()) f.best.push_back(decode(b, true));
    for (const auto& b : f.manifest.at("stale_blocks").as_array()) {
      f.stale.push_back(decode(b, false));
    }
    std::istringstream lines(read_file(fixture_dir() + "/stale_txs.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) f.stale_txs.push_back(json::parse(line));
    }
    return f;
  }
};

// A scratch directory removed at destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-cq-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    quarvex::testing::ScratchDirs::get().add(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    quarvex::testing::ScratchDirs::get().remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct IndexSettings {
  bool light_mode = false;
  bool address_search = true;
  bool index_unspendables = true;
};

// An index of some blocks in a scratch directory, with its chain query.
// The databases are never closed while the process runs, so each index
// gets a directory of its own.
struct TestIndex {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  Config config;
  std::shared_ptr<Store> store;
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<ChainQuery> query;

  void set_chain(const std::vector<HeaderEntry>& entries) {
    store->header_list().write([&](chain::HeaderList& hl) { hl.apply(entries); });
  }
};

inline Config make_config(const IndexSettings& s, const std::filesystem::path& db) {
  Config c;
  c.network_type = Network::Regtest;
  c.db_path = db;
  c.light_mode = s.light_mode;
  c.address_search = s.address_search;
  c.index_unspendables = s.index_unspendables;
  // RocksDB reserves about 1.1 times the write buffer on disk for each
  // database's log; the test chains are small.
  c.db_write_buffer_size_mb = 8;
  return c;
}

// Writes the rows of `blocks` as the indexer's two passes would (every
// block's txstore rows first, then its history rows). The chain is left as
// it was.
inline void write_block_rows(TestIndex& idx, const std::vector<const FixtureBlock*>& blocks) {
  namespace schema = new_index::schema;
  auto opts = schema::IndexOptions::from_config(idx.config);
  for (const FixtureBlock* b : blocks) {
    std::vector<schema::DBRow> rows;
    const auto view = bitcoin::BlockView::decode(b->raw).value();
    schema::BlockRef ref{view, b->entry, static_cast<uint32_t>(b->raw.size())};
    schema::txstore_rows(ref, opts, rows);
    idx.store->txstore_db().write(std::move(rows), schema::DBFlush::Enable);
  }
  for (const FixtureBlock* b : blocks) {
    const auto view = bitcoin::BlockView::decode(b->raw).value();
    schema::BlockRef ref{view, b->entry, static_cast<uint32_t>(b->raw.size())};
    auto txos = schema::lookup_txos(idx.store->txstore_db(), schema::spent_outpoints({ref}));
    if (!txos) throw std::runtime_error("lookup_txos: " + txos.error().debug());
    std::vector<schema::DBRow> rows;
    schema::history_rows(ref, *txos, opts, rows);
    idx.store->history_db().write(std::move(rows), schema::DBFlush::Enable);
  }
}

// An index of the rows of `blocks` (write_block_rows) with `chain` applied.
// `daemon` serves light mode.
inline std::unique_ptr<TestIndex> build_index(
    const IndexSettings& s, const std::vector<const FixtureBlock*>& blocks,
    const std::vector<HeaderEntry>& chain, std::shared_ptr<const daemon::Daemon> daemon = nullptr) {
  auto idx = std::make_unique<TestIndex>();
  idx->config = make_config(s, idx->dir->path());
  idx->store = Store::open_unmonitored(idx->dir->path() / "newindex", idx->config);
  write_block_rows(*idx, blocks);
  idx->set_chain(chain);
  idx->query =
      std::make_shared<ChainQuery>(idx->store, std::move(daemon), idx->config, idx->metrics);
  return idx;
}

// Every fixture block, best chain first.
inline std::vector<const FixtureBlock*> all_blocks() {
  const Fixture& f = Fixture::get();
  std::vector<const FixtureBlock*> out;
  for (const auto& b : f.best) out.push_back(&b);
  for (const auto& b : f.stale) out.push_back(&b);
  return out;
}

// A script's cache row of type Row (StatsCacheRow 'A', UtxoSetRow 'U'),
// decoded; none when absent.
template <class Row>
std::optional<Row> read_cache_row(const TestIndex& idx, const Hash256& scripthash) {
  auto v = idx.store->cache_db().get(Row::key(scripthash));
  if (!v) return std::nullopt;
  return Row::decode_value(*v).value();
}

template <class Row>
void write_cache_row(const TestIndex& idx, const Hash256& scripthash, const Row& row) {
  idx.store->cache_db().put(Row::key(scripthash), row.encode_value());
}

// The number of samples of one query_duration member in the exposition.
inline uint64_t samples(const TestIndex& idx, const std::string& name) {
  std::string text = idx.metrics.gather();
  std::string needle = "query_duration_count{name=\"" + name + "\"} ";
  auto pos = text.find(needle);
  if (pos == std::string::npos) return 0;
  return std::stoull(text.substr(pos + needle.size()));
}

}  // namespace quarvex::testlib
