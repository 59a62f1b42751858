// The JSON-RPC layer of an exchange with the node: the request body written
// and the checks on the parsed reply.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"

namespace quarvex::daemon {

namespace json = boost::json;

// {"id":N,"method":"M","params":P}, compact, members of every object in key
// order.
std::string request_body(uint64_t id, std::string_view method, const json::value& params);

// The checks on a parsed reply to request `id` of `method`: node errors
// (-28, the warm-up, as a connection failure), then the id, then the
// "result" member, which is returned.
[[nodiscard]] Result<json::value> check_reply(json::value reply, std::string_view method,
                                              uint64_t id);

}  // namespace quarvex::daemon
