// POST /txs/package: checking the body and options of a package
// submission before it goes to the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rest/http_error.h"
#include "rest/request.h"

namespace quarvex::rest {

inline constexpr size_t kPackageMaxTxs = 25;
inline constexpr size_t kPackageTxHexMin = 120;
inline constexpr size_t kPackageTxHexMax = 799999;

// A checked submission: the hex texts exactly as received (after JSON
// string decoding), and the two options.
struct PackageRequest {
  std::vector<std::string> txs;
  std::optional<double> maxfeerate;
  std::optional<double> maxburnamount;
};

// The body must be UTF-8 holding one JSON array of strings and nothing but
// blanks after it; then at most 25 strings; then "maxfeerate" and
// "maxburnamount", when given, must read as 64-bit floats (an optional
// sign, digits with an optional fraction and exponent, within the float
// range; or inf, infinity, nan in any case); then each string must be 120
// to 799999 bytes long ("Invalid transaction size for item {i}") of even
// length and hex digits only ("Invalid transaction hex for item {i}"). The
// first failure is the answer; all are 400.
HttpResult<PackageRequest> parse_package(std::string_view body, const QueryParams& params);

// A JSON array of strings: its first `keep` strings and the number of all.
struct StringArray {
  std::vector<std::string> items;
  size_t count = 0;
};
// The JSON array of strings of a package body, with the reader's messages:
// "EOF while parsing a value", "expected `,` or `]`", "trailing comma",
// "invalid type: integer `1`, expected a string", ... each followed by
// " at line {} column {}" (the column counting the bytes read on the line).
// The whole text is read and checked; strings past the first `keep` are
// counted, not kept, so that a body of millions of them holds no more than
// the text.
HttpResult<StringArray> parse_string_array(std::string_view text, size_t keep = SIZE_MAX);

// A float option's text; nullopt when it does not read as one, or names a
// number past the range of a 64-bit float.
std::optional<double> parse_float_option(std::string_view text);

}  // namespace quarvex::rest
