// The JSON-RPC body of a request and the checks on the node's reply.
#include "daemon/jsonrpc.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "util/json.h"

namespace quarvex::daemon {

using util::to_compact_json;

// The three members are written in their key order (id, method, params)
// around the writer's text of the parameters, which are not copied.
RequestBody::RequestBody(uint64_t id, std::string_view method, const json::value& params)
    : head_(fmt::format("{{\"id\":{},\"method\":", id)), params_(params) {
  // The method name goes through the JSON string writer, not the format call above, so a quote or
  // control character in it comes out escaped.
  util::append_json_string(head_, method);
  head_ += ",\"params\":";
  // The 1 is the closing brace that write() adds. For id 7, method "m" and params [], the head is
  // 30 bytes and the parameters 2, so the size is 33. A change to what write() emits must be
  // matched here.
  size_ = head_.size() + util::compact_json_size(params_) + 1;
}

bool RequestBody::write(std::string& buf, size_t piece, const util::TextSink& sink) const {
  buf += head_;
  if (!util::write_json_pieces(buf, params_, piece, sink)) return false;
  buf.push_back('}');
  return true;
}


Result<json::value> check_reply(json::value reply, std::string_view method, uint64_t id) {
  if (!reply.is_object()) {
    return Error(fmt::format("non-object reply: {}", to_compact_json(reply)));
  }
  json::object& obj = reply.get_object();
  // A null or otherwise non-object "error" does not count as a node error; the reply is then
  // judged by its id and result.
  if (auto it = obj.find("error"); it != obj.end() && it->value().is_object()) {
    const json::object& err = it->value().get_object();
    auto code_it = err.find("code");
    if (code_it != err.end() && code_it->value().is_int64()) {
      int64_t code = code_it->value().get_int64();
      if (code == -28) {
        return Error(ErrorKind::connection(to_compact_json(it->value())));
      }
      auto msg_it = err.find("message");
      std::string message = (msg_it != err.end() && msg_it->value().is_string())
                                ? std::string(msg_it->value().get_string())
                                : to_compact_json(it->value());
      // The code is kept in the error because callers branch on it: fetch_transactions treats -5
      // as a transaction to leave out.
      return Error(ErrorKind::rpc(code, std::move(message), std::string(method)));
    }
  }
  auto id_it = obj.find("id");
  if (id_it == obj.end()) {
    return Error(fmt::format("no id in reply: {}", to_compact_json(reply)));
  }
  const json::value& got = id_it->value();
  // Boost.JSON may hold the same number as signed or unsigned, so both are compared. The sign test
  // comes before the cast, or -1 would match the largest uint64_t.
  bool id_ok = (got.is_uint64() && got.get_uint64() == id) ||
               (got.is_int64() && got.get_int64() >= 0 &&
                static_cast<uint64_t>(got.get_int64()) == id);
  if (!id_ok) {
    return Error(fmt::format("wrong {} response id {}, expected {}", method, to_compact_json(got),
                             id));
  }
  auto res_it = obj.find("result");
  // Only an absent member fails; a null "result" is returned as a valid value.
  if (res_it == obj.end()) {
    return Error(fmt::format("no result in reply: {}", to_compact_json(reply)));
  }
  return std::move(res_it->value());
}

}  // namespace quarvex::daemon
