/*
 * Builds the answers: the three success forms share one helper that sets status 200 and a cache
 * lifetime, while an error answer leaves `ttl` unset.
 */
#include "rest/response.h"

namespace quarvex::rest {

namespace {

constexpr uint64_t kConfFinal = 10;  // depth from which a block counts as final

Response success(std::string_view content_type, std::string body, uint32_t ttl) {
  Response r;
  r.status = 200;
  r.content_type = content_type;
  r.ttl = ttl;
  r.body = std::move(body);
  return r;
}

}  // namespace

uint32_t ttl_by_depth(std::optional<uint64_t> height, uint64_t best_height) {
  // The test against the best height must come first, or the unsigned subtraction below could wrap
  // to a huge depth. With best height 100, block 91 is volatile and block 90 immutable.
  if (!height || *height > best_height) return kTtlVolatile;
  return best_height - *height < kConfFinal ? kTtlVolatile : kTtlImmutable;
}

Response http_message(std::string text, uint32_t ttl) {
  return success(kTextPlain, std::move(text), ttl);
}

Response binary_response(std::string bytes, uint32_t ttl) {
  return success(kOctetStream, std::move(bytes), ttl);
}

Response json_response(std::string json, uint32_t ttl) {
  return success(kApplicationJson, std::move(json), ttl);
}

Response error_response(HttpError error) {
  Response r;
  r.status = error.status;
  r.content_type = kTextPlain;
  r.body = std::move(error.message);
  return r;
}

}  // namespace quarvex::rest
