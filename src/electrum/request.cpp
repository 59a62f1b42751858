// One request object to one reply: the shape checks, the dispatch by
// method name, the latency metric, the error reply and the request's event.
#include "electrum/request.h"

#include <chrono>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "electrum/connection.h"
#include "util/json.h"

namespace quarvex::electrum {

namespace json = boost::json;

namespace {

// "server.version" answers this whatever the client asks for: nothing is
// negotiated.
constexpr std::string_view kServerVersion = "quarvex-vantaro 0.4.1";
constexpr std::string_view kProtocolVersion = "1.4";

// The reason 64 characters are not a hash, as the hex decoder would give it.
Error hex_fault(std::string_view s) {
  // Length is tested before content, so 63 characters with a bad one among them are reported as a
  // wrong length. Positions below count from 0.
  if (s.size() != 64) return Error::foreign(fmt::format("invalid string length {}", s.size()));
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return Error::foreign(fmt::format("invalid character {} at position {}", debug_quote(std::string(1, c)), i));
    }
  }
  // Reached only for 64 valid digits, which hash_from_value would pass here only if the decoder
  // had still refused them.
  return Error::foreign("invalid hex");
}

}  // namespace

std::string chain_text(const Error& e) {
  std::string s = e.display_chain();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

const json::value* param(const json::array& params, size_t i) {
  return i < params.size() ? &params[i] : nullptr;
}

Result<uint64_t> usize_from_value(const json::value* v, std::string_view name) {
  if (v == nullptr) return Error(fmt::format("missing {}", name));
  // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 from 2^63 up, so
  // both kinds are tested. A negative number such as -1 passes neither test and ends as
  // "non-integer", as does a JSON null.
  if (const int64_t* i = v->if_int64(); i != nullptr && *i >= 0) return static_cast<uint64_t>(*i);
  if (const uint64_t* u = v->if_uint64()) return *u;
  return Error(fmt::format("non-integer {}", name));
}

Result<bitcoin::Hash256> hash_from_value(const json::value* v) {
  if (v == nullptr) return Error("missing hash");
  const json::string* s = v->if_string();
  if (s == nullptr) return Error("non-string hash");
  std::string_view text(s->data(), s->size());
  auto hash = bitcoin::Hash256::from_hex(text);
  // Callers may add a further layer: a txid of 63 digits is logged as "bad tx_hash", caused by
  // "non-hex hash", caused by "invalid string length 63".
  if (text.size() != 64 || !hash) return Error(ErrorKind::msg("non-hex hash"), hex_fault(text));
  return *hash;
}

const Connection::Method* Connection::find_method(std::string_view name) {
  // Built once, on the first call, and only read afterwards, so connection threads share it
  // without a lock. The keys view string literals, which live as long as the process, and the
  // pointers returned stay valid just as long. A method missing here is unknown to clients.
  static const std::unordered_map<std::string_view, Method> kMethods = {
      {"server.version", &Connection::server_version},
      {"server.banner", &Connection::server_banner},
      {"server.ping", &Connection::server_ping},
      {"server.donation_address", &Connection::server_donation_address},
      {"server.peers.subscribe", &Connection::server_peers_subscribe},
      {"blockchain.relayfee", &Connection::blockchain_relayfee},
      {"blockchain.estimatefee", &Connection::blockchain_estimatefee},
      {"blockchain.block.header", &Connection::blockchain_block_header},
      {"blockchain.block.headers", &Connection::blockchain_block_headers},
      {"blockchain.headers.subscribe", &Connection::blockchain_headers_subscribe},
      {"mempool.get_fee_histogram", &Connection::mempool_get_fee_histogram},
      {"blockchain.transaction.get", &Connection::blockchain_transaction_get},
      {"blockchain.transaction.broadcast", &Connection::blockchain_transaction_broadcast},
      {"blockchain.transaction.get_merkle", &Connection::blockchain_transaction_get_merkle},
      {"blockchain.transaction.id_from_pos", &Connection::blockchain_transaction_id_from_pos},
      {"blockchain.scripthash.get_balance", &Connection::blockchain_scripthash_get_balance},
      {"blockchain.scripthash.get_history", &Connection::blockchain_scripthash_get_history},
      {"blockchain.scripthash.listunspent", &Connection::blockchain_scripthash_listunspent},
      {"blockchain.scripthash.subscribe", &Connection::blockchain_scripthash_subscribe},
      {"blockchain.scripthash.unsubscribe", &Connection::blockchain_scripthash_unsubscribe},
  };
  auto it = kMethods.find(name);
  return it == kMethods.end() ? nullptr : &it->second;
}

// Failures leave in two ways. A malformed request or unknown method returns an Error, with no
// reply text and no event. A method that fails still counts as success here: its error is written
// into a normal reply, which is logged and returned.
Result<std::string> Connection::handle_value(json::value request) {
  const auto start = std::chrono::steady_clock::now();
  auto refuse = [&] { return Error(fmt::format("invalid command: {}", util::to_compact_json(request))); };
  json::object* obj = request.if_object();
  if (obj == nullptr) return refuse();
  const json::value* method = obj->if_contains("method");
  const json::value* id = obj->if_contains("id");
  const json::value* params_value = obj->if_contains("params");
  // The id only has to be present: its type is not checked, and a null id is accepted and echoed.
  if (method == nullptr || !method->is_string() || id == nullptr) return refuse();
  // Absent parameters stand for an empty list, but an explicit null is present without being an
  // array and is refused.
  if (params_value != nullptr && !params_value->is_array()) return refuse();
  static const json::array kNoParams;
  const json::array& params = params_value != nullptr ? params_value->as_array() : kNoParams;
  // This view, like params and id, points into request, which must therefore stay unchanged until
  // the event has been written.
  const std::string_view name(method->as_string().data(), method->as_string().size());

  // A name that is not offered records no latency: a label per name sent
  // would let any client grow the set of series without bound.
  const Method* fn = find_method(name);
  if (fn == nullptr) return Error(fmt::format("unknown method {} {}", name, util::to_compact_json(params)));

  // The metric times the method alone, failed calls included. The event's duration runs from the
  // top of the function and so also covers the checks and the writing of the reply.
  auto timer = stats_->latency->start_timer({name});
  Result<Answer> result = (this->*(*fn))(params);
  timer.observe_duration();

  // The reply object's members in the writer's order: "error" or "result"
  // around "id" and "jsonrpc".
  std::string reply;
  if (result) {
    reply += R"({"id":)";
    util::append_json(reply, *id);
    reply += R"(,"jsonrpc":"2.0","result":)";
    // An answer made by Answer::written is JSON text already and is copied as it stands; other
    // answers go through the writer.
    if (result->text) {
      reply += *result->text;
    } else {
      util::append_json(reply, result->value);
    }
    reply.push_back('}');
  } else {
    // The log gets the full chain of causes together with the parameters, the client only the
    // outermost message.
    spdlog::warn("rpc #{} {} {} failed: {}", util::to_compact_json(*id), name, util::to_compact_json(params),
                 chain_text(result.error()));
    reply += R"({"error":)";
    util::append_json_string(reply, result.error().display());
    reply += R"(,"id":)";
    util::append_json(reply, *id);
    reply += R"(,"jsonrpc":"2.0"})";
  }

  // Built after the reply, whose length it records, and for failed calls as well as successful
  // ones.
  if (rpc_logging_.enabled) {
    json::object event;
    event["event"] = "rpc_response";
    event["id"] = *id;
    event["method"] = name;
    if (rpc_logging_.hide_params) {
      // The member stays, as null, so events have the same keys whether parameters are hidden or
      // not.
      event["params"] = nullptr;
    } else {
      event["params"] = params;
    }
    // Measures the request written out again in compact form, so spaces the client sent between
    // tokens are not counted.
    event["request_size"] = util::to_compact_json(request).size();
    event["response_size"] = reply.size();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    event["duration_micros"] = static_cast<uint64_t>(micros < 0 ? 0 : micros);
    // Adds the client's address and writes the line before the reply is returned; if standard
    // output fails, the process ends here.
    log_rpc_event(std::move(event));
  }
  return reply;
}

Result<Answer> Connection::server_version(const json::array&) {
  return json::value(json::array{json::string(kServerVersion), json::string(kProtocolVersion)});
}

Result<Answer> Connection::server_banner(const json::array&) { return json::value(json::string(banner_)); }

// Null is a real answer: the reply carries "result":null, not an error.
Result<Answer> Connection::server_ping(const json::array&) { return json::value(nullptr); }

Result<Answer> Connection::server_donation_address(const json::array&) { return json::value(nullptr); }

Result<Answer> Connection::server_peers_subscribe(const json::array&) { return json::value(json::array()); }

}  // namespace quarvex::electrum
