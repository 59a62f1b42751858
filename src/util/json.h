// The one JSON layer: the compact writer with sorted keys, the strict
// reader and the UTF-8 check that every module speaking JSON uses.
//
// Writer rules: no blanks; the members of every object in byte order of
// their keys; strings with `"`, `\` and the control characters escaped and
// every other byte as it is; integers in plain decimal; a 64-bit float in
// the shortest text that reads back as the same float, in plain form for
// 1e-5 <= |x| < 1e16 with an integral value keeping ".0" ("12.0",
// "0.00001"), and with an exponent outside that range ("1e-6", "1e16",
// "4.6565423739069247e-10": no '+', no leading zeros); NaN and the
// infinities as null, JSON having no text for them.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace quarvex::util {

// The compact text of `v` (see the writer rules above).
std::string to_compact_json(const boost::json::value& v);
// Appends the compact text of `v` to `out`.
void append_json(std::string& out, const boost::json::value& v);
// Appends one 64-bit float by the writer's float rule.
void append_json_double(std::string& out, double d);
// Appends `s` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view s);

// Takes a text piece by piece, in order. Returns false when it can take no
// more (a failed write); it is not called again after that.
using TextSink = std::function<bool(std::string_view)>;

// The compact text of `v`, the very bytes append_json appends, handed to
// `sink` after what `buf` already holds, in pieces of at most `piece` bytes
// (the first may be longer when `buf` starts that long): the text gathers
// in `buf`, which is handed over and emptied whenever it fills, and a long
// run of string bytes that need no escape is handed over from `v` itself.
// However long its strings, and however many of their bytes turn into
// six-byte escapes, writing `v` so holds at most `piece` bytes of text.
// `buf` is left with the last bytes (fewer than `piece`), for the caller to
// add to and hand over. Returns false once the sink has.
// REQUIRES: piece > 0.
[[nodiscard]] bool write_json_pieces(std::string& buf, const boost::json::value& v, size_t piece,
                                     const TextSink& sink);
// The length in bytes of the compact text of `v`, counted without writing
// it.
size_t compact_json_size(const boost::json::value& v);

// Parses one JSON value; nothing but blanks may follow it. Strict JSON
// (no comments, no trailing commas, nesting at most 32 deep). A key given
// twice in one object is refused ("duplicate key \"k\""): which of the two
// a reader would keep is not defined, so such input has no one meaning.
// Floats read as the nearest 64-bit float; a number beyond its range is
// refused ("number out of range"), as no value could hold it.
// Errors are foreign errors carrying the parser's text.
[[nodiscard]] Result<boost::json::value> parse_json(std::string_view text);

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool valid_utf8(std::string_view s);

// Where a text stops being UTF-8: the index of the first byte of the bad
// sequence, and the length of the longest start of a valid sequence there
// plus one (1 to 3), or 0 when the text ends in the middle of a sequence.
struct Utf8Fault {
  size_t index = 0;
  size_t length = 0;
};
// The first fault of `s`; nullopt when it is well-formed UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s);

}  // namespace quarvex::util
