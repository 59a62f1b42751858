// HttpError, the one failure value of the REST API, with every conversion
// from a failure of a lower layer. Its message is the answer's body, which
// clients see verbatim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "errors.h"
#include "util/log.h"

namespace quarvex::rest {

// One failure answered to the client: 400 (the request cannot be served as
// asked) or 404 (no such route, block, transaction or index).
struct HttpError {
  uint16_t status = 400;
  std::string message;

  static HttpError bad_request(std::string message) { return {400, std::move(message)}; }
  static HttpError not_found(std::string message) { return {404, std::move(message)}; }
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
HttpError json_error(std::string message, uint64_t line, uint64_t column);
// An Error of the system: logs "errors::Error: {:?}" at warn with its debug
// form, then answers its display text without causes.
HttpError from_error(const Error& error);

}  // namespace quarvex::rest

// The debug form of the warn line, HttpError(404, "Block not found"), with
// at most 1 KiB of the message (it may echo a client's path) and, past
// that, the message's length.
template <>
struct fmt::formatter<quarvex::rest::HttpError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quarvex::rest::HttpError& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "HttpError({}, {})", e.status,
                          quarvex::util::log::outside_quoted(e.message));
  }
};
