// Script-hash subscriptions and the refresh that runs on every periodic
// update of a connection. Nothing is pushed from the index or the mempool:
// each refresh recomputes the status of every subscribed script hash and
// notifies those that differ from the status last sent.
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "electrum/connection.h"
#include "electrum/history.h"
#include "electrum/request.h"
#include "electrum/values.h"
#include "new_index/query.h"

namespace quarvex::electrum {

namespace json = boost::json;

std::optional<bitcoin::Hash256> get_status_hash(std::span<const new_index::HistoryEntry> history,
                                                const new_index::Query& query) {
  std::vector<HistoryHeight> heights;
  heights.reserve(history.size());
  for (const auto& [txid, block] : history) {
    heights.push_back(HistoryHeight{txid, block ? static_cast<int64_t>(block->height) : mempool_height(query, txid)});
  }
  return status_hash(heights);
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
