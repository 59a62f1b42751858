// The node request pool and the parallel calls that run on it: plain
// batches, and the blocks by hash and transactions by id built on them.
//
// Each pool thread keeps a Daemon of its own (its own connection, its own
// id sequence) from its first item to the end of the process, so a batch
// costs no connection set-up once the threads have made theirs.
//
// The node is outside input: a reply that is not what was asked for (a
// block or transaction with another hash) is an error of the call, never
// accepted as it stands.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bitcoin/block.h"
#include "bitcoin/transaction.h"
#include "daemon/daemon.h"
#include "daemon/shared.h"

namespace quarvex::daemon {

namespace {

using namespace std::chrono_literals;

// The pool thread's own node client, made on its first item.
thread_local std::unique_ptr<Daemon> tls_daemon_instance;

std::string strip_newline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Runs on a pool thread: the item's request on the thread's own client.
Result<json::value> run_item(const Daemon& source, std::string_view method,
                             const json::value& params) {
  while (!tls_daemon_instance) {
    auto d = source.reconnect();
    if (d.ok()) {
      tls_daemon_instance = std::move(*d);
      break;
    }
    spdlog::warn("failed connecting to RPC daemon: {}", strip_newline(d.error().display_chain()));
    if (d.error().is(ErrorKind::Tag::Interrupt)) return d.take_error();
    // A failure that is not a stop signal (the socket could not be
    // duplicated: out of descriptors) would repeat at once; pause as the
    // other back-offs do rather than spin.
    auto w = source.waiter().wait(3s, false);
    if (!w) return w.take_error();
  }
  return tls_daemon_instance->retry_request(method, params);
}

}  // namespace

std::optional<Error> Daemon::run_batch(std::string_view method,
                                       const std::vector<json::value>& params_list,
                                       bool stop_on_error, const ItemHandler& on_result) const {
  const size_t n = params_list.size();
  if (n == 0) return std::nullopt;

  struct Batch {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex slot_mu;
    std::optional<Error> slot;  // protected by slot_mu
    std::mutex done_mu;
    std::condition_variable done_cv;
    size_t runners_left = 0;  // protected by done_mu
  } batch;

  // One runner per thread taking part; each takes the next item until none
  // is left, so at most one request per pool thread is in flight and the
  // caller's thread only waits.
  const size_t runners = std::min(n, shared_->pool->size());
  batch.runners_left = runners;
  for (size_t r = 0; r < runners; ++r) {
    shared_->pool->submit([&, this] {
      for (;;) {
        if (stop_on_error && batch.stop.load()) break;
        size_t i = batch.next.fetch_add(1);
        if (i >= n) break;
        auto err = on_result(i, run_item(*this, method, params_list[i]));
        if (err) {
          // The first error recorded in time wins; a thread that finds the
          // slot busy or filled drops its own.
          if (batch.slot_mu.try_lock()) {
            if (!batch.slot) batch.slot = std::move(err);
            batch.slot_mu.unlock();
          }
          batch.stop.store(true);
        }
      }
      std::lock_guard<std::mutex> lock(batch.done_mu);
      if (--batch.runners_left == 0) batch.done_cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(batch.done_mu);
  batch.done_cv.wait(lock, [&] { return batch.runners_left == 0; });
  std::lock_guard<std::mutex> slot_lock(batch.slot_mu);
  return std::move(batch.slot);
}

std::vector<Result<json::value>> Daemon::requests_iter(
    std::string_view method, const std::vector<json::value>& params_list) const {
  std::vector<std::optional<Result<json::value>>> slots(params_list.size());
  auto err = run_batch(method, params_list, false,
                       [&](size_t i, Result<json::value> r) -> std::optional<Error> {
                         slots[i].emplace(std::move(r));
                         return std::nullopt;
                       });
  (void)err;
  std::vector<Result<json::value>> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

Result<std::vector<json::value>> Daemon::requests(
    std::string_view method, const std::vector<json::value>& params_list) const {
  std::vector<json::value> values(params_list.size());
  auto err = run_batch(method, params_list, true,
                       [&](size_t i, Result<json::value> r) -> std::optional<Error> {
                         if (!r) return r.take_error();
                         values[i] = std::move(*r);
                         return std::nullopt;
                       });
  if (err) return std::move(*err);
  return values;
}

Result<std::vector<bitcoin::SharedBlock>> Daemon::getblocks(
    const std::vector<bitcoin::BlockHash>& hashes) const {
  std::vector<json::value> params_list;
  params_list.reserve(hashes.size());
  for (const auto& h : hashes) params_list.push_back(json::array{json::string(h.to_hex()), false});

  Result<std::vector<json::value>> values = std::vector<json::value>();
  int attempts_left = 5;
  for (;;) {
    --attempts_left;
    values = requests("getblock", params_list);
    if (values.ok()) break;
    std::string debug = values.error().debug();
    if (debug.find("Block not found on disk") == std::string::npos) return values.take_error();
    spdlog::warn("getblocks failing with: {} trying {} more time", debug, attempts_left);
    if (attempts_left == 0) return values.take_error();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (values->size() != hashes.size()) fatal("getblocks: one result per hash expected");

  std::vector<bitcoin::SharedBlock> blocks;
  blocks.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto b = block_from_value((*values)[i]);
    if (!b) return b.take_error();
    bitcoin::BlockHash got = b->block_hash();
    if (got != hashes[i]) {
      return Error(fmt::format("getblock returned block {} instead of {}", got.to_hex(),
                               hashes[i].to_hex()));
    }
    blocks.push_back(std::move(*b));
  }
  return blocks;
}

Result<std::vector<std::pair<bitcoin::Txid, bitcoin::Transaction>>> Daemon::fetch_transactions(
    const std::vector<bitcoin::Txid>& txids) const {
  std::vector<json::value> params_list;
  params_list.reserve(txids.size());
  for (const auto& id : txids) params_list.push_back(json::array{json::string(id.to_hex()), false});

  std::vector<std::optional<bitcoin::Transaction>> slots(txids.size());
  auto err = run_batch(
      "getrawtransaction", params_list, true,
      [&](size_t i, Result<json::value> r) -> std::optional<Error> {
        if (!r) {
          const Error& e = r.error();
          if (e.is(ErrorKind::Tag::RpcError) && e.kind().code == -5) return std::nullopt;
          return r.take_error();
        }
        auto tx = tx_from_value(std::move(*r));
        if (!tx) return tx.take_error();
        if (tx->txid() != txids[i]) {
          return Error(fmt::format("getrawtransaction returned transaction {} instead of {}",
                                   tx->txid().to_hex(), txids[i].to_hex()));
        }
        slots[i] = std::move(*tx);
        return std::nullopt;
      });
  if (err) return std::move(*err);
  std::vector<std::pair<bitcoin::Txid, bitcoin::Transaction>> out;
  for (size_t i = 0; i < txids.size(); ++i) {
    if (slots[i]) out.emplace_back(txids[i], std::move(*slots[i]));
  }
  return out;
}

}  // namespace quarvex::daemon
