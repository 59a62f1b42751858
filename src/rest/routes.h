// The REST router: one table of the 32 routes, each a method, the patterns
// of its paths and its handler, and the one matcher that picks a row.
//
// A pattern is a path without its leading "/", its pieces literal texts or
// parameters (":hash"); a final "*" takes any further pieces, unread. A
// pattern matches a path of exactly its number of pieces (at least, with
// "*") whose literal pieces equal the path's byte for byte; parameters
// match any piece, the empty one included. A handler runs only once its row
// matched, so it reads only pieces that are there.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "config.h"
#include "rest/http_error.h"
#include "rest/request.h"
#include "rest/response.h"
#include "rest/server.h"

namespace quarvex::new_index {
class Query;
}

namespace quarvex::rest {

// Not constexpr: a pattern that calls it cannot be part of a constant
// table, so the build fails. Aborts when called.
[[noreturn]] void pattern_too_long(std::string_view rest);

class Pattern {
 public:
  constexpr Pattern() = default;
  // REQUIRES: at most kMaxPieces pieces (a table with more fails to build).
  constexpr explicit Pattern(std::string_view text) {
    for (;;) {
      const size_t slash = text.find('/');
      const std::string_view piece = text.substr(0, slash);
      if (piece == "*" && slash == std::string_view::npos) {
        open_ = true;
        return;
      }
      if (size_ == kMaxPieces) pattern_too_long(text);
      pieces_[size_++] = piece;
      if (slash == std::string_view::npos) return;
      text.remove_prefix(slash + 1);
    }
  }

  bool matches(const Pieces& path) const;
  size_t size() const { return size_; }
  std::string_view operator[](size_t i) const { return pieces_[i]; }

 private:
  std::array<std::string_view, kMaxPieces> pieces_{};
  size_t size_ = 0;
  bool open_ = false;
};

// A path as a pattern matched it: its pieces by position or by the name of
// the pattern's parameter.
class Match {
 public:
  Match(const Pattern& pattern, const Pieces& path) : pattern_(pattern), path_(path) {}

  // The piece at `i`. REQUIRES: i below the pattern's size; aborts otherwise.
  std::string_view piece(size_t i) const;
  // The piece of parameter `name` (":name" in the pattern). REQUIRES: the
  // pattern has it; aborts otherwise.
  std::string_view param(std::string_view name) const;
  // The same, or nullopt when the matching pattern has no such parameter
  // (a route of several forms, as /blocks and /blocks/:start_height).
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  const Pattern& pattern_;
  const Pieces& path_;
};

// The answer for a path no route takes: 404 `endpoint does not exist "<path>"`.
HttpError no_route(std::string_view path);

// Routes one request over the query layer: GET and POST have routes,
// every other method gets the no-route answer. Logs "handle {method}
// {target}" at info, each cut to 1 KiB. Runs on the calling thread to its
// end, node calls included.
HttpResult<Response> handle_request(const Request& request, const new_index::Query& query,
                                    const Config& config);

}  // namespace quarvex::rest
