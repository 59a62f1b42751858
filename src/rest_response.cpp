/*
 * Turns outcomes into HTTP answers. Text, binary and JSON bodies share one helper that sets status
 * 200, the content type and the cache lifetime, while an HttpError becomes a plain text response
 * with its own status. The UTF-8 scan finds the first bad sequence in a body and its caller words
 * that as a bad request.
 */
#include "rest_response.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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

// No cache lifetime is set here, so an error keeps the default ttl of Response.
Response error_response(const HttpError& error) {
  Response r;
  r.status = error.status;
  r.content_type = kTextPlain;
  r.body = error.message;
  return r;
}

HttpError invalid_hex() { return HttpError::bad_request("Invalid hex string"); }

HttpError invalid_number() { return HttpError::bad_request("Invalid number"); }

// Length 0 means the input ended inside a sequence that was valid so far; otherwise length counts
// the bytes before the first that does not fit. E2 82 at the end gives {0, 0}, while E2 82 41
// gives {0, 2}.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The sequence length of the lead byte, and the range its second byte
    // must fall in: the narrowed ranges exclude overlong forms (E0, F0),
    // surrogates (ED) and values past U+10FFFF (F4).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // 80 to C1 and F5 to FF cannot start a sequence, so the fault covers that one byte.
    if (len == 0) return Utf8Fault{i, 1};
    for (size_t k = 1; k < len; ++k) {
      // Must come before the read of p[i + k], which would otherwise run past the end.
      if (i + k >= n) return Utf8Fault{i, 0};
      const unsigned char cc = p[i + k];
      const bool in_range = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!in_range) return Utf8Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

std::optional<HttpError> check_utf8(std::string_view body) {
  auto fault = find_utf8_fault(body);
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
  // The log gets the debug form; the client sees only the display text.
  spdlog::warn("errors::Error: {}", error.debug());
  return HttpError::bad_request(error.display());
}

}  // namespace quarvex::rest
