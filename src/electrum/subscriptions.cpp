// Script-hash statuses and subscriptions, and the refresh that runs on
// every periodic update of a connection. Nothing is pushed from the index
// or the mempool: each refresh recomputes the status of every subscribed
// script hash and notifies those that differ from the status last sent.
#include "electrum/subscriptions.h"

#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "bitcoin/sha256.h"
#include "electrum/connection.h"
#include "electrum/params.h"
#include "electrum/values.h"
#include "new_index/query.h"

namespace quarvex::electrum {

namespace json = boost::json;

uint64_t history_limit(uint64_t txs_limit) {
  // One more than accepted, so that a longer history is seen without
  // reading all of it; at the largest limit there is nothing beyond.
  return txs_limit == std::numeric_limits<uint64_t>::max() ? txs_limit : txs_limit + 1;
}

int64_t mempool_height(const new_index::Query& query, const bitcoin::Txid& txid) {
  return query.has_unconfirmed_parents(txid) ? -1 : 0;
}

std::optional<bitcoin::Hash256> status_hash(std::span<const HistoryHeight> history) {
  if (history.empty()) return std::nullopt;
  std::string text;
  text.reserve(history.size() * 68);
  for (const HistoryHeight& e : history) fmt::format_to(std::back_inserter(text), "{}:{}:", e.txid.to_hex(), e.height);
  return bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<bitcoin::Hash256> get_status_hash(std::span<const new_index::HistoryEntry> history,
                                                const new_index::Query& query) {
  std::vector<HistoryHeight> heights;
  heights.reserve(history.size());
  for (const auto& [txid, block] : history) {
    heights.push_back(HistoryHeight{txid, block ? static_cast<int64_t>(block->height) : mempool_height(query, txid)});
  }
  return status_hash(heights);
}

json::value status_value(const std::optional<bitcoin::Hash256>& status) {
  if (!status) return nullptr;
  return json::string(status->to_hex_internal());
}

json::value header_notification(const chain::HeaderEntry& entry) {
  return json::object{{"jsonrpc", "2.0"},
                      {"method", "blockchain.headers.subscribe"},
                      {"params", json::array{header_value(entry)}}};
}

json::value scripthash_notification(const bitcoin::Hash256& scripthash, const json::value& status) {
  return json::object{{"jsonrpc", "2.0"},
                      {"method", "blockchain.scripthash.subscribe"},
                      {"params", json::array{json::string(scripthash.to_hex()), status}}};
}

Result<json::value> Connection::current_status(const bitcoin::Hash256& scripthash) const {
  std::vector<new_index::HistoryEntry> history = query_->history_txids(scripthash, history_limit(txs_limit_));
  if (history.size() > txs_limit_) return Error(ErrorKind::too_popular());
  return status_value(get_status_hash(history, *query_));
}

Result<Answer> Connection::blockchain_scripthash_subscribe(const json::array& params) {
  auto scripthash = scripthash_param(param(params, 0));
  if (!scripthash) return scripthash.take_error();
  auto status = current_status(*scripthash);
  if (!status) return status.take_error();
  auto [it, added] = statuses_.insert_or_assign(*scripthash, *status);
  if (added) stats_->subscriptions->inc();
  return std::move(*status);
}

Result<Answer> Connection::blockchain_scripthash_unsubscribe(const json::array& params) {
  auto scripthash = scripthash_param(param(params, 0));
  if (!scripthash) return scripthash.take_error();
  if (statuses_.erase(*scripthash) == 0) return json::value(false);
  stats_->subscriptions->dec();
  return json::value(true);
}

Result<std::vector<json::value>> Connection::refresh_subscriptions() {
  auto timer = stats_->latency->start_timer({"periodic_update"});
  std::vector<json::value> notifications;
  if (tip_entry_) {
    chain::HeaderEntry best = query_->best_header();
    // A new tip at the same height (a reorganisation) is announced too;
    // after several blocks only the newest is.
    if (best != *tip_entry_) {
      notifications.push_back(header_notification(best));
      tip_entry_ = std::move(best);
    }
  }
  for (auto& [scripthash, last] : statuses_) {
    auto status = current_status(scripthash);
    if (!status) {
      timer.observe_duration();
      return Error(ErrorKind::msg("failed to update subscriptions"), status.take_error());
    }
    if (*status == last) continue;
    last = *status;
    notifications.push_back(scripthash_notification(scripthash, last));
  }
  timer.observe_duration();
  return notifications;
}

}  // namespace quarvex::electrum
