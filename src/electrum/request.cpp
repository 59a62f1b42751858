// One request object to one reply: the shape checks, the dispatch by
// method name, the latency metric, the error reply and the request's event.
#include "electrum/request.h"

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "electrum/connection.h"
#include "util/json.h"
#include "util/log.h"

namespace quarvex::electrum {

namespace json = boost::json;

std::string chain_text(const Error& e) {
  std::string s = e.display_chain();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Result<json::string> Connection::handle_value(json::value request) {
  const auto start = std::chrono::steady_clock::now();
  auto refuse = [&] { return Error(fmt::format("invalid command: {}", util::log::outside_json(request))); };
  json::object* obj = request.if_object();
  if (obj == nullptr) return refuse();
  const json::value* method = obj->if_contains("method");
  const json::value* id = obj->if_contains("id");
  const json::value* params_value = obj->if_contains("params");
  if (method == nullptr || !method->is_string() || id == nullptr) return refuse();
  if (params_value != nullptr && !params_value->is_array()) return refuse();
  static const json::array kNoParams;
  const json::array& params = params_value != nullptr ? params_value->as_array() : kNoParams;
  const std::string_view name(method->as_string().data(), method->as_string().size());

  // A name that is not offered records no latency: a label per name sent
  // would let any client grow the set of series without bound.
  const MethodEntry* fn = find_method(name);
  if (fn == nullptr) {
    return Error(fmt::format("unknown method {} {}", util::log::outside(name), util::log::outside_json(params)));
  }

  auto timer = stats_->method_latency(fn->slot, name).start_timer();
  Result<Answer> result = (this->*(fn->fn))(params);
  timer.observe_duration();

  // The reply object's members in the writer's order: "error" or "result"
  // around "id" and "jsonrpc". A reply that echoes a long id gets its room
  // at once rather than by regrowing, which would hold it twice.
  json::string reply(util::large_block_storage());
  const size_t id_size = id->is_structured() || id->is_string() ? util::compact_json_size(*id) : 24;
  reply.reserve(64 + id_size + (result && result->text ? result->text->size() : 0));
  if (result) {
    reply += R"({"id":)";
    util::append_json(reply, *id);
    reply += R"(,"jsonrpc":"2.0","result":)";
    if (result->text) {
      reply.append(*result->text);
    } else {
      util::append_json(reply, result->value);
    }
    reply.push_back('}');
  } else {
    spdlog::warn("rpc #{} {} {} failed: {}", util::log::outside_json(*id), name, util::log::outside_json(params),
                 chain_text(result.error()));
    reply += R"({"error":)";
    util::append_json_string(reply, result.error().display());
    reply += R"(,"id":)";
    util::append_json(reply, *id);
    reply += R"(,"jsonrpc":"2.0"})";
  }

  if (rpc_logging_.enabled) {
    // Both sizes are counted, not written: the request may be as long as
    // a line can be.
    const size_t request_size = util::compact_json_size(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    log_rpc_response(*id, name, rpc_logging_.hide_params ? nullptr : &params, request_size, reply.size(),
                     static_cast<uint64_t>(micros < 0 ? 0 : micros));
  }
  return reply;
}

}  // namespace quarvex::electrum
