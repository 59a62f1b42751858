#include "rest/http_error.h"

#include <iterator>

#include <spdlog/spdlog.h>

#include "util/json.h"

namespace quarvex::rest {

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

HttpError json_error(std::string message, uint64_t line, uint64_t column) {
  // Appended in place: the message can quote a string of the body whole.
  if (line != 0) fmt::format_to(std::back_inserter(message), " at line {} column {}", line, column);
  return HttpError::bad_request(std::move(message));
}

HttpError from_error(const Error& error) {
  // The error can carry the node's words about a client's transaction.
  if (spdlog::should_log(spdlog::level::warn)) {
    spdlog::warn("errors::Error: {}", util::log::outside(error.debug()));
  }
  return HttpError::bad_request(error.display());
}

}  // namespace quarvex::rest
