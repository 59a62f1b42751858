// The successful answers of the REST API, their cache lifetimes, and the
// plain-text answer of a failure.
//
// A route returns HttpResult<Response>; the server (rest/server.h) turns an
// HttpError into a plain-text answer with its status and logs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rest/http_error.h"

namespace quarvex::rest {

// Cache lifetimes in seconds.
constexpr uint32_t kTtlVolatile = 10;         // may change with the next block
constexpr uint32_t kTtlImmutable = 157784630;  // five years: buried deep enough
constexpr uint32_t kTtlRecent = 5;              // /mempool/recent

// Cache lifetime of data tied to the block at `height`: immutable once the
// block is 10 or more below the best height, volatile when it is shallower,
// above the best height, or absent.
uint32_t ttl_by_depth(std::optional<uint64_t> height, uint64_t best_height);

// A successful answer (status 200), or an error answer built by the server.
// Headers are written in this order: content-type, cache-control (when
// `ttl` is set), the CORS header, content-length, date, connection.
struct Response {
  uint16_t status = 200;
  std::string_view content_type;  // one of the static texts below
  std::optional<uint32_t> ttl;     // "public, max-age={ttl}"; none on errors
  std::string body;
};

inline constexpr std::string_view kTextPlain = "text/plain";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kApplicationJson = "application/json";

// The text form: "text/plain", the text byte for byte, no line end added.
Response http_message(std::string text, uint32_t ttl);
// The binary form of raw blocks and transactions.
Response binary_response(std::string bytes, uint32_t ttl);
// The JSON form over compact JSON text the caller has written.
Response json_response(std::string json, uint32_t ttl);
// The answer to a failure: its status, "text/plain", no cache-control; the
// message becomes the body.
Response error_response(HttpError error);

}  // namespace quarvex::rest
