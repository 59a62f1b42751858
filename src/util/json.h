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

#include <boost/json/array.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace quarvex::util {

// ---- writer -------------------------------------------------------------------

// The compact text of `v` (see the writer rules above).
std::string to_compact_json(const boost::json::value& v);
// Appends the compact text of `v` to `out`.
void append_json(std::string& out, const boost::json::value& v);
// Appends one 64-bit float by the writer's float rule.
void append_json_double(std::string& out, double d);
// Appends `s` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view s);
// The same two into a string of Boost.JSON (one made in
// large_block_storage(), say).
void append_json(boost::json::string& out, const boost::json::value& v);
void append_json_string(boost::json::string& out, std::string_view s);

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

// The compact text of `v` handed to `out` in consecutive pieces of at most
// kJsonPieceBytes, without the whole text being held at once: for values
// too large to copy just to write them out.
inline constexpr size_t kJsonPieceBytes = 64 * 1024;
void write_compact_json(const boost::json::value& v, const std::function<void(std::string_view)>& out);
void write_compact_json(const boost::json::array& a, const std::function<void(std::string_view)>& out);

// The start of the compact text of `v` and the length of all of it: what
// a log line shows of a value from outside.
struct JsonHead {
  std::string text;  // the first `limit` bytes at most
  size_t size = 0;   // the length of the whole text
};
JsonHead compact_json_head(const boost::json::value& v, size_t limit);
JsonHead compact_json_head(const boost::json::array& a, size_t limit);

// ---- memory -------------------------------------------------------------------

// A memory resource (shared, thread-safe) that maps blocks of 64 KiB and
// more straight from the system and unmaps them when they are freed; it
// takes smaller ones from the allocator. The allocator's arenas keep what
// is freed for the thread that freed it, so that the long strings of one
// client's request would otherwise stay resident after it, in an arena
// the next client's threads may never use.
boost::json::storage_ptr large_block_storage();

// ---- reader -------------------------------------------------------------------

// Bounds on what one text of outside input may make the reader build, so
// that it costs a small multiple of its own size whatever its shape, and
// where the memory comes from.
struct JsonLimits {
  // Values the text may hold in all, arrays and objects included (the keys
  // of members are not counted); a text with more is refused ("more than
  // {} values").
  size_t max_values = std::numeric_limits<size_t>::max();
  // When the text is an array: the elements of it that are built. Those
  // after them are read only to count them and to check the grammar (and
  // the range of their numbers); nothing of them is kept.
  size_t max_top_elements = std::numeric_limits<size_t>::max();
  // Whether the value is made in large_block_storage(), so that one built
  // from a long line gives all of its memory back when it goes.
  bool map_large_blocks = false;
};

// What the reader gives for a text.
struct ParsedJson {
  boost::json::value value;
  // When the text is an array: the number of its elements, the ones that
  // were only counted included.
  size_t top_elements = 0;
};

// Reads one JSON text given in consecutive pieces, keeping none of them:
// a caller may free each piece once it is written. Strict JSON (no
// comments, no trailing commas, nesting at most 32 deep). A key given
// twice in one object is refused ("duplicate key \"k\""): which of the two
// a reader would keep is not defined, so such input has no one meaning.
// Floats read as the nearest 64-bit float; a number beyond its range is
// refused ("number out of range"), as no value could hold it. Errors are
// foreign errors carrying the reader's text. Not thread-safe; one text per
// reader.
class JsonReader {
 public:
  explicit JsonReader(JsonLimits limits = {});
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Reads the next piece; false once the text is refused (finish() then
  // gives the error), after which further pieces are ignored.
  bool write(std::string_view piece);
  // The value once the last piece has been written; nothing but blanks may
  // follow it.
  [[nodiscard]] Result<ParsedJson> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses one whole text with a JsonReader without limits.
[[nodiscard]] Result<boost::json::value> parse_json(std::string_view text);

// ---- UTF-8 --------------------------------------------------------------------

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

// The length of the longest start of `s` that ends on a character
// boundary: `s` without the lead bytes of an unfinished sequence at its
// end (at most 3 bytes shorter).
size_t utf8_boundary(std::string_view s);

}  // namespace quarvex::util
