#include "util/json.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <type_traits>
#include <vector>

namespace quarvex::util {

namespace json = boost::json;

// ---- writer -----------------------------------------------------------------

namespace {

// Whether one of eight bytes needs an escape: below 0x20, '"' or '\\'. Each
// test flags a byte's high bit only when such a byte is present (the bit of
// a later byte may be set by a borrow, which only makes the answer true when
// it is true anyway).
inline bool any_needs_escape(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  return (((x - ones * 0x20) & ~x & highs) | has_zero(x ^ (ones * '"')) |
          has_zero(x ^ (ones * '\\'))) != 0;
}

// One writer for every output: a std::string, or one of the two outputs
// further down, which count the text or hand it on in bounded pieces.
template <class Out>
void write_string(Out& out, std::string_view s) {
  out.push_back('"');
  // Bytes that need no escape are copied in runs, found eight at a time:
  // the texts written are mostly hex, where the scan is the whole cost.
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (!any_needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        // \u00XX in lower-case hex, without a formatting call per byte: a
        // text of control bytes is nothing but these.
        const char escaped[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4],
                                 "0123456789abcdef"[c & 0xf]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) { write_string(out, s); }

void append_json_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form
  // ("-4.6565423739069247e-10"); they are then laid out by the rule.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp = 0;
  {
    std::string_view e = sci.substr(e_pos + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  if (exp < -5 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", exp);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
}

namespace {

template <class Out>
void write_value(Out& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case json::kind::double_:
      if constexpr (std::is_same_v<Out, std::string>) {
        append_json_double(out, v.get_double());
      } else {
        std::string text;
        append_json_double(text, v.get_double());
        out += text;
      }
      break;
    case json::kind::string: write_string(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      // Small objects (most of a long list's entries) sort on the stack.
      constexpr size_t kInline = 8;
      const json::key_value_pair* inline_members[kInline];
      std::vector<const json::key_value_pair*> heap_members;
      std::span<const json::key_value_pair*> members;
      if (obj.size() <= kInline) {
        members = std::span(inline_members, obj.size());
      } else {
        heap_members.resize(obj.size());
        members = heap_members;
      }
      size_t n = 0;
      for (const auto& kv : obj) members[n++] = &kv;
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, kv->key());
        out.push_back(':');
        write_value(out, kv->value());
      }
      out.push_back('}');
      break;
    }
  }
}

// The outputs besides std::string. Each takes bytes through push_back,
// append and +=, as the writer gives them.
class CountingOut {
 public:
  using value_type = char;
  void push_back(char) { ++size_; }
  void append(const char*, size_t n) { size_ += n; }
  CountingOut& operator+=(std::string_view s) {
    size_ += s.size();
    return *this;
  }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

class PieceOut {
 public:
  // REQUIRES: piece > 0.
  PieceOut(std::string& buf, size_t piece, const TextSink& sink)
      : buf_(buf), piece_(piece), sink_(sink) {}
  using value_type = char;
  void push_back(char c) {
    buf_.push_back(c);
    if (buf_.size() >= piece_) flush();
  }
  // A run that does not fit in what is left of the buffer goes out where it
  // lies, after the buffer: the long runs are the bulk of a long text, and
  // so they are never copied.
  void append(const char* p, size_t n) {
    if (buf_.size() + n < piece_) {
      buf_.append(p, n);
      return;
    }
    flush();
    for (; n >= piece_; p += piece_, n -= piece_) give({p, piece_});
    buf_.append(p, n);
  }
  PieceOut& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  void flush() {
    if (!buf_.empty()) give(buf_);
    buf_.clear();
  }
  void give(std::string_view piece) {
    if (ok_) ok_ = sink_(piece);
  }

  std::string& buf_;
  const size_t piece_;
  const TextSink& sink_;
  bool ok_ = true;  // false once the sink refused a piece
};

}  // namespace

void append_json(std::string& out, const json::value& v) { write_value(out, v); }

bool write_json_pieces(std::string& buf, const json::value& v, size_t piece, const TextSink& sink) {
  if (piece == 0) fatal("write_json_pieces: pieces of 0 bytes");
  PieceOut out(buf, piece, sink);
  write_value(out, v);
  return out.ok();
}

size_t compact_json_size(const json::value& v) {
  CountingOut out;
  write_value(out, v);
  return out.size();
}

std::string to_compact_json(const json::value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// ---- reader -----------------------------------------------------------------

namespace {

// Builds the value as the library's own parser does (on a value_stack) and
// records the keys of every open object, so that a key given twice can be
// refused: the library alone keeps the last one without a word.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::vector<std::vector<std::string>> keys;  // one list per open object
  std::string key;                              // the key being read
  std::string duplicate;                        // the first key found twice
  std::string number;                           // the number being read
  bool out_of_range = false;                    // a number beyond the float range

  bool on_document_begin(json::error_code&) {
    st.reset();
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    keys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code& ec) {
    std::vector<std::string>& list = keys.back();
    std::sort(list.begin(), list.end());
    auto dup = std::adjacent_find(list.begin(), list.end());
    if (dup != list.end()) {
      duplicate = *dup;
      ec = json::error::syntax;
      return false;
    }
    keys.pop_back();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    keys.back().push_back(std::move(key));
    key.clear();
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  // The parser's own text-to-float conversion may miss the nearest float by
  // a unit in the last place (0x1.7p838 and the like), so that a float the
  // writer wrote in its shortest text would not read back as itself. The
  // number's text is gathered and converted by the correctly rounded
  // std::from_chars; the parser's value stands where that reports a range
  // error; a magnitude beyond the 64-bit float is refused.
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    number.append(s.data(), s.size());
    double exact = 0;
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), exact);
    if (err == std::errc() && end == number.data() + number.size()) d = exact;
    number.clear();
    if (std::isinf(d)) {
      // Beyond the largest float: no value to hold, and none the writer
      // could write back.
      out_of_range = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

Result<json::value> parse_json(std::string_view text) {
  json::basic_parser<StrictHandler> p(json::parse_options{});
  json::error_code ec;
  const size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) {
    if (!p.handler().duplicate.empty()) {
      return Error::foreign(fmt::format("duplicate key {}", debug_quote(p.handler().duplicate)));
    }
    if (p.handler().out_of_range) return Error::foreign("number out of range");
    return Error::foreign(ec.message());
  }
  return p.handler().st.release();
}

// ---- UTF-8 ------------------------------------------------------------------

bool valid_utf8(std::string_view s) { return !find_utf8_fault(s).has_value(); }

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Texts are almost all ASCII (block and transaction hex): eight bytes
    // at a time while no byte has its high bit set.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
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
    if (len == 0) return Utf8Fault{i, 1};
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      const unsigned char cc = p[i + k];
      const bool in_range = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!in_range) return Utf8Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace quarvex::util
