// The answers of the REST API: the successful response forms with their
// cache lifetime, and HttpError, the one failure value, with every
// conversion from a failure of a lower layer.
//
// A route returns HttpResult<Response>; the server (rest_server.h) turns an
// HttpError into a plain-text answer with its status and logs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "errors.h"

namespace quarvex::rest {

// Cache lifetimes in seconds.
constexpr uint32_t kTtlVolatile = 10;         // may change with the next block
constexpr uint32_t kTtlImmutable = 157784630;  // five years: buried deep enough
constexpr uint32_t kTtlRecent = 5;              // /mempool/recent

// One failure answered to the client: 400 (the request cannot be served as
// asked) or 404 (no such route, block, transaction or index).
struct HttpError {
  uint16_t status = 400;
  std::string message;

  static HttpError bad_request(std::string message) { return {400, std::move(message)}; }
  static HttpError not_found(std::string message) { return {404, std::move(message)}; }

  // HttpError(404, "Block not found"): the form of the warn line.
  std::string debug() const;
};

// A value or the HttpError to answer instead.
template <class T>
class [[nodiscard]] HttpResult {
 public:
  HttpResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  HttpResult(HttpError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // REQUIRES: !ok()
  const HttpError& error() const& { return std::get<1>(v_); }
  HttpError take_error() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, HttpError> v_;
};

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
// The answer to a failure: its status, "text/plain", no cache-control.
Response error_response(const HttpError& error);

// ---- conversions of lower-layer failures (each gives status 400) ----------

// A hash that is not 64 hex digits.
HttpError invalid_hex();
// A number text that does not parse as the unsigned integer asked for.
HttpError invalid_number();
// The first UTF-8 fault of `body`, or nullopt when it is valid UTF-8:
// "invalid utf-8 sequence of {n} bytes from index {i}" (n the length of the
// longest start of a valid sequence plus one, 1 to 3; i where it begins) or
// "incomplete utf-8 byte sequence from index {i}" when the text ends in the
// middle of a sequence.
std::optional<HttpError> check_utf8(std::string_view body);
// A failure of the JSON reader: its text, then " at line {} column {}"
// when it has a position (line counts from 1; 0 means none).
HttpError json_error(std::string_view message, uint64_t line, uint64_t column);
// An Error of the system: logs "errors::Error: {:?}" at warn with its debug
// form, then answers its display text without causes.
HttpError from_error(const Error& error);

}  // namespace quarvex::rest
