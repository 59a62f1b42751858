// Script-hash statuses and subscriptions, and the refresh that runs on
// every periodic update of a connection. Nothing is pushed from the index
// or the mempool: each refresh recomputes the status of every subscribed
// script hash and notifies those that differ from the status last sent.
#include "electrum/subscriptions.h"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bitcoin/sha256.h"
#include "electrum/connection.h"
#include "electrum/params.h"
#include "electrum/values.h"
#include "new_index/query.h"

namespace quarvex::electrum {

namespace json = boost::json;

namespace {
// One entry's part of a status text: 64 digits, two colons and a height.
constexpr size_t kStatusEntryBytes = 76;
// The first buffer of a refresh's notifications: a header and a few
// statuses (the buffer grows by doubling beyond it).
constexpr size_t kNotificationBytes = 4096;
}  // namespace

uint64_t history_limit(uint64_t txs_limit) {
  // One more than accepted, so that a longer history is seen without
  // reading all of it; at the largest limit there is nothing beyond.
  return txs_limit == std::numeric_limits<uint64_t>::max() ? txs_limit : txs_limit + 1;
}

int64_t mempool_height(const new_index::Query& query, const bitcoin::Txid& txid) {
  return query.has_unconfirmed_parents(txid) ? -1 : 0;
}

namespace {

// Appends "{txid}:{height}:" (txid in display hex) to a status text.
void append_entry(std::string& text, const bitcoin::Txid& txid, int64_t height) {
  txid.append_hex(text);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, height).ptr;
  text.push_back(':');
  text.append(digits, end);
  text.push_back(':');
}

std::optional<bitcoin::Hash256> digest(const std::string& text) {
  return bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The status of `history` as get_status_hash gives it, the text built in
// `text` (cleared first), so that a refresh reuses one buffer for all of
// its scripts.
std::optional<bitcoin::Hash256> status_digest(std::span<const new_index::HistoryEntry> history,
                                              const new_index::Query& query, std::string& text) {
  if (history.empty()) return std::nullopt;
  text.clear();
  text.reserve(history.size() * kStatusEntryBytes);
  for (const auto& [txid, block] : history) {
    append_entry(text, txid, block ? static_cast<int64_t>(block->height) : mempool_height(query, txid));
  }
  return digest(text);
}

// The same of a history read as its parts: the parent tests were made with
// the mempool ids, under one hold of the mempool lock.
std::optional<bitcoin::Hash256> status_digest(const new_index::Query::HistoryParts& history, std::string& text) {
  if (history.size() == 0) return std::nullopt;
  text.clear();
  text.reserve(history.size() * kStatusEntryBytes);
  for (const auto& [txid, block] : history.confirmed) append_entry(text, txid, static_cast<int64_t>(block.height));
  for (size_t k = 0; k < history.unconfirmed.size(); ++k) {
    append_entry(text, history.unconfirmed[k], history.details[k].unconfirmed_parents ? -1 : 0);
  }
  return digest(text);
}

// Whether `last`, a status value as sent, is the status `status`; read in
// place, without making the value of `status`.
bool same_status(const json::value& last, const std::optional<bitcoin::Hash256>& status) {
  if (!status) return last.is_null();
  const json::string* text = last.if_string();
  return text != nullptr &&
         bitcoin::Hash256::from_hex_internal(std::string_view(text->data(), text->size())) == status;
}

}  // namespace

std::optional<bitcoin::Hash256> status_hash(std::span<const HistoryHeight> history) {
  if (history.empty()) return std::nullopt;
  std::string text;
  text.reserve(history.size() * kStatusEntryBytes);
  for (const HistoryHeight& e : history) append_entry(text, e.txid, e.height);
  return digest(text);
}

std::optional<bitcoin::Hash256> get_status_hash(std::span<const new_index::HistoryEntry> history,
                                                const new_index::Query& query) {
  std::string text;
  return status_digest(history, query, text);
}

Result<std::optional<bitcoin::Hash256>> current_status(const new_index::Query& query,
                                                        new_index::Query::HistoryReader& reader,
                                                        const bitcoin::Hash256& scripthash,
                                                        uint64_t txs_limit, std::string& text) {
  const auto history = query.history_parts(scripthash, history_limit(txs_limit), reader);
  if (history.size() > txs_limit) return Error(ErrorKind::too_popular());
  return status_digest(history, text);
}

json::value status_value(const std::optional<bitcoin::Hash256>& status) {
  if (!status) return nullptr;
  return json::string(status->to_hex_internal());
}

json::value header_notification(const chain::HeaderEntry& entry, json::storage_ptr storage) {
  return json::object({{"jsonrpc", "2.0"},
                       {"method", "blockchain.headers.subscribe"},
                       {"params", json::array{header_value(entry)}}},
                      std::move(storage));
}

json::value scripthash_notification(const bitcoin::Hash256& scripthash, const json::value& status,
                                    json::storage_ptr storage) {
  return json::object({{"jsonrpc", "2.0"},
                       {"method", "blockchain.scripthash.subscribe"},
                       {"params", json::array{json::string(scripthash.to_hex()), status}}},
                      std::move(storage));
}

Result<json::value> Connection::current_status(const bitcoin::Hash256& scripthash) const {
  auto reader = query_->history_reader();
  std::string text;
  auto status = electrum::current_status(*query_, reader, scripthash, txs_limit_, text);
  if (!status) return status.take_error();
  return status_value(*status);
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
  auto timer = stats_->method_latency(kPeriodicUpdateSlot, "periodic_update").start_timer();
  std::vector<json::value> notifications;
  // The notifications of one refresh take their memory from one growing
  // buffer, freed with the last of them: after a block a thousand
  // connections build theirs at once, and one allocation each of their
  // parts kept the threads queueing for the allocator's locks.
  json::storage_ptr storage = json::make_shared_resource<json::monotonic_resource>(kNotificationBytes);
  if (tip_entry_) {
    chain::HeaderEntry best = query_->best_header();
    // A new tip at the same height (a reorganisation) is announced too;
    // after several blocks only the newest is.
    if (best != *tip_entry_) {
      notifications.push_back(header_notification(best, storage));
      tip_entry_ = std::move(best);
    }
  }
  // One reader and one text buffer for all of the statuses (none without
  // subscriptions).
  std::optional<new_index::Query::HistoryReader> reader;
  if (!statuses_.empty()) reader.emplace(query_->history_reader());
  std::string text;
  for (auto& [scripthash, last] : statuses_) {
    auto status = electrum::current_status(*query_, *reader, scripthash, txs_limit_, text);
    if (!status) {
      timer.observe_duration();
      return Error(ErrorKind::msg("failed to update subscriptions"), status.take_error());
    }
    if (same_status(last, *status)) continue;
    last = status_value(*status);
    notifications.push_back(scripthash_notification(scripthash, last, storage));
  }
  timer.observe_duration();
  return notifications;
}

}  // namespace quarvex::electrum
