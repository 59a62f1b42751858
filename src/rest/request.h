// What a REST request carries, taken apart: the path pieces, the query
// parameters, and the readers of path parameters (hashes, numbers, script
// references).
//
// Pieces are the path split at every "/", the empty text before the
// leading "/" dropped: /tx/ab gives "tx", "ab"; /blocks/ gives "blocks",
// ""; / gives ""; a path without "/" ("x", "*") gives none. They are never
// percent-decoded, so no piece can name anything but what it spells.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bitcoin/hash.h"
#include "bitcoin/network.h"
#include "rest/http_error.h"

namespace quarvex::rest {

// The most pieces a route names. A path is split no further: what follows
// the last of them is only noted, so a path of millions of "/" costs no
// more than one of six.
inline constexpr size_t kMaxPieces = 5;

// The first pieces of a path, at most kMaxPieces of them: views into the
// path, which must outlive them.
class Pieces {
 public:
  explicit Pieces(std::string_view path);

  // The pieces split: all of them unless more() is true.
  size_t size() const { return size_; }
  // The path goes on past the last piece split.
  bool more() const { return more_; }
  // REQUIRES: i < size(); aborts otherwise.
  std::string_view operator[](size_t i) const;

 private:
  std::array<std::string_view, kMaxPieces> pieces_{};
  size_t size_ = 0;
  bool more_ = false;
};

// A request target taken apart; views into the target text.
struct Target {
  std::string_view path;   // "/" when the target has none
  std::string_view query;  // the text after the first "?", or empty
  Pieces pieces;
};
// Splits an origin-form target ("/tx/ab?x=1"). An absolute-form target
// ("http://host/tx/ab") is reduced to its path and query first.
Target split_target(std::string_view target);

// The parameters of a query string, form-urlencoded: split at "&" (empty
// segments skipped), each at its first "=" (no "=" gives an empty value);
// "+" is a blank, "%" and two hex digits a byte, any other "%" stays as it
// is; bytes that are not UTF-8 become U+FFFD. Decoded only as they are
// asked for, one name at a time, so that a query of millions of names
// costs no more to hold than its text. Borrows the query text.
class QueryParams {
 public:
  explicit QueryParams(std::string_view query) : query_(query) {}

  // The last value given to `name` (compared after decoding), decoded;
  // nullopt when the name is not given.
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::string_view query_;
};

// A block hash or txid: exactly 64 hex digits (either case) in display
// order, returned in internal order; else 400 "Invalid hex string".
HttpResult<bitcoin::Hash256> parse_hash(std::string_view text);
// Decimal digits with an optional leading "+", within the type's range;
// else 400 "Invalid number".
HttpResult<uint64_t> parse_u64(std::string_view text);
HttpResult<uint32_t> parse_u32(std::string_view text);

// The script hash a request names. `type` "scripthash": 64 hex digits in
// digest order (else "Invalid scripthash"); "address": an address of
// `network` (the parser's message, or "Address on invalid network"); any
// other type: "Invalid script type". All failures are 400.
HttpResult<bitcoin::Hash256> to_scripthash(std::string_view type, std::string_view value,
                                           bitcoin::Network network);

}  // namespace quarvex::rest
