// The JSON-RPC layer of an exchange with the node: the request body written
// and the checks on the parsed reply.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"
#include "util/json.h"

namespace quarvex::daemon {

namespace json = boost::json;

// The body of request `id`: {"id":N,"method":"M","params":P}, compact, the
// members of every object in key order. It is never held whole: a
// transaction being broadcast is as long as a client may send, and every
// control byte in it is six bytes of JSON, so its length is counted first
// (Content-Length goes before it) and the text is then written in bounded
// pieces. Borrows `params`, which must outlive it.
class RequestBody {
 public:
  RequestBody(uint64_t id, std::string_view method, const json::value& params);

  // The body's length in bytes.
  size_t size() const { return size_; }
  // Appends the body to `buf` and hands it to `sink` in pieces of at most
  // `piece` bytes, as util::write_json_pieces does; `buf` is left with the
  // body's last bytes, to be handed over by the caller. Returns false once
  // the sink has.
  [[nodiscard]] bool write(std::string& buf, size_t piece, const util::TextSink& sink) const;

 private:
  std::string head_;  // {"id":N,"method":"M","params":
  const json::value& params_;
  size_t size_;
};

// The checks on a parsed reply to request `id` of `method`: node errors
// (-28, the warm-up, as a connection failure), then the id, then the
// "result" member, which is returned.
[[nodiscard]] Result<json::value> check_reply(json::value reply, std::string_view method,
                                              uint64_t id);

}  // namespace quarvex::daemon
