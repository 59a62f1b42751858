#include "rest/response.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "util/json.h"

namespace quarvex::rest {

std::string HttpError::debug() const {
  return fmt::format("HttpError({}, {})", status, debug_quote(message));
}

namespace {

Response success(std::string_view content_type, std::string body, uint32_t ttl) {
  Response r;
  r.status = 200;
  r.content_type = content_type;
  r.ttl = ttl;
  r.body = std::move(body);
  return r;
}

}  // namespace

Response http_message(std::string text, uint32_t ttl) {
  return success(kTextPlain, std::move(text), ttl);
}

Response binary_response(std::string bytes, uint32_t ttl) {
  return success(kOctetStream, std::move(bytes), ttl);
}

Response json_response(std::string json, uint32_t ttl) {
  return success(kApplicationJson, std::move(json), ttl);
}

Response error_response(const HttpError& error) {
  Response r;
  r.status = error.status;
  r.content_type = kTextPlain;
  r.body = error.message;
  return r;
}

HttpError invalid_hex() { return HttpError::bad_request("Invalid hex string"); }

HttpError invalid_number() { return HttpError::bad_request("Invalid number"); }

std::optional<HttpError> check_utf8(std::string_view body) {
  auto fault = util::find_utf8_fault(body);
  if (!fault) return std::nullopt;
  if (fault->length == 0) {
    return HttpError::bad_request(
        fmt::format("incomplete utf-8 byte sequence from index {}", fault->index));
  }
  return HttpError::bad_request(fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                            fault->length, fault->index));
}

HttpError json_error(std::string_view message, uint64_t line, uint64_t column) {
  if (line == 0) return HttpError::bad_request(std::string(message));
  return HttpError::bad_request(fmt::format("{} at line {} column {}", message, line, column));
}

HttpError from_error(const Error& error) {
  spdlog::warn("errors::Error: {}", error.debug());
  return HttpError::bad_request(error.display());
}

}  // namespace quarvex::rest
