#include "util/json.h"

#include <sys/mman.h>

#include <boost/json.hpp>
#include <boost/container/small_vector.hpp>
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

// Where the writer puts its text: append(bytes, n) and put(byte).
struct StringOut {
  std::string& s;
  void append(const char* p, size_t n) { s.append(p, n); }
  void put(char c) { s.push_back(c); }
};

struct JsonStringOut {
  json::string& s;
  void append(const char* p, size_t n) { s.append(std::string_view(p, n)); }
  void put(char c) { s.push_back(c); }
};

struct CountOut {
  size_t n = 0;
  void append(const char*, size_t k) { n += k; }
  void put(char) { ++n; }
};

// Keeps the first `limit` bytes and counts all.
struct HeadOut {
  std::string text;
  size_t limit = 0;
  size_t n = 0;
  void append(const char* p, size_t k) {
    if (text.size() < limit) text.append(p, std::min(k, limit - text.size()));
    n += k;
  }
  void put(char c) { append(&c, 1); }
};

// Hands the text on in pieces: it gathers in `buf` after what the caller
// put there, and goes to the sink whenever `piece` bytes are held. A run
// that does not fit in what is left of the buffer goes out where it lies,
// after the buffer: the long runs are the bulk of a long text, and so they
// are never copied.
class PieceOut {
 public:
  // REQUIRES: piece > 0.
  PieceOut(std::string& buf, size_t piece, const TextSink& sink)
      : buf_(buf), piece_(piece), sink_(sink) {}
  void put(char c) {
    buf_.push_back(c);
    if (buf_.size() >= piece_) flush();
  }
  void append(const char* p, size_t n) {
    if (buf_.size() + n < piece_) {
      buf_.append(p, n);
      return;
    }
    flush();
    for (; n >= piece_; p += piece_, n -= piece_) give({p, piece_});
    buf_.append(p, n);
  }
  void flush() {
    if (!buf_.empty()) give(buf_);
    buf_.clear();
  }
  bool ok() const { return ok_; }

 private:
  void give(std::string_view piece) {
    if (ok_) ok_ = sink_(piece);
  }

  std::string& buf_;
  const size_t piece_;
  const TextSink& sink_;
  bool ok_ = true;  // false once the sink refused a piece
};

template <class Out>
void write_string(Out& out, std::string_view s) {
  out.put('"');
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
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.put('"');
}

template <class Out, class Int>
void write_integer(Out& out, Int n) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<size_t>(res.ptr - digits));
}

template <class Out>
void write_value(Out& out, const json::value& v);

template <class Out>
void write_array(Out& out, const json::array& a) {
  out.put('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out.put(',');
    first = false;
    write_value(out, e);
  }
  out.put(']');
}

template <class Out>
void write_value(Out& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out.append("null", 4); break;
    case json::kind::bool_:
      if (v.get_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      break;
    case json::kind::int64: write_integer(out, v.get_int64()); break;
    case json::kind::uint64: write_integer(out, v.get_uint64()); break;
    case json::kind::double_: {
      std::string text;
      append_json_double(text, v.get_double());
      out.append(text.data(), text.size());
      break;
    }
    case json::kind::string: write_string(out, v.get_string()); break;
    case json::kind::array: write_array(out, v.get_array()); break;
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
      out.put('{');
      bool first = true;
      for (auto* kv : members) {
        if (!first) out.put(',');
        first = false;
        write_string(out, kv->key());
        out.put(':');
        write_value(out, kv->value());
      }
      out.put('}');
      break;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  StringOut o{out};
  write_string(o, s);
}

void append_json_string(json::string& out, std::string_view s) {
  JsonStringOut o{out};
  write_string(o, s);
}

void append_json(json::string& out, const json::value& v) {
  JsonStringOut o{out};
  write_value(o, v);
}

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

void append_json(std::string& out, const json::value& v) {
  StringOut o{out};
  write_value(o, v);
}

bool write_json_pieces(std::string& buf, const json::value& v, size_t piece, const TextSink& sink) {
  if (piece == 0) fatal("write_json_pieces: pieces of 0 bytes");
  PieceOut out(buf, piece, sink);
  write_value(out, v);
  return out.ok();
}

std::string to_compact_json(const json::value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

size_t compact_json_size(const json::value& v) {
  CountOut o;
  write_value(o, v);
  return o.n;
}

void write_compact_json(const json::value& v, const std::function<void(std::string_view)>& out) {
  std::string buf;
  const TextSink sink = [&](std::string_view piece) {
    out(piece);
    return true;
  };
  PieceOut o(buf, kJsonPieceBytes, sink);
  write_value(o, v);
  o.flush();
}

void write_compact_json(const json::array& a, const std::function<void(std::string_view)>& out) {
  std::string buf;
  const TextSink sink = [&](std::string_view piece) {
    out(piece);
    return true;
  };
  PieceOut o(buf, kJsonPieceBytes, sink);
  write_array(o, a);
  o.flush();
}

JsonHead compact_json_head(const json::value& v, size_t limit) {
  HeadOut o;
  o.limit = limit;
  write_value(o, v);
  return JsonHead{std::move(o.text), o.n};
}

JsonHead compact_json_head(const json::array& a, size_t limit) {
  HeadOut o;
  o.limit = limit;
  write_array(o, a);
  return JsonHead{std::move(o.text), o.n};
}

// ---- reader -----------------------------------------------------------------

namespace {

// Blocks of kMappedBlockBytes and more come straight from the system
// (page-aligned, which satisfies every alignment the values ask for) and
// go back to it when freed; smaller ones come from the allocator.
constexpr size_t kMappedBlockBytes = 64 * 1024;

class LargeBlockResource final : public json::memory_resource {
 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n < kMappedBlockBytes) return ::operator new(n, std::align_val_t(align));
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (n < kMappedBlockBytes) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::munmap(p, n);
    }
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

json::storage_ptr large_block_storage() {
  // Never destroyed, so that a value freed late at exit still finds it;
  // and not reference-counted, so that the values of many threads made in
  // it do not contend for one counter.
  static LargeBlockResource* const resource = new LargeBlockResource();
  return json::storage_ptr(resource);
}

namespace {

// The longest number text the reader converts itself (see on_double); a
// longer one, which no writer of shortest forms gives, keeps the parser's
// own conversion, so that a number's text is never gathered without bound.
constexpr size_t kMaxNumberText = 1024;

// Builds the value as the parser reports it. Each string is built once, in
// place: a string that comes in parts (around an escape, or across pieces)
// grows by its parts and is then moved into its container, so no string is
// ever held twice. An array grows in place as its elements come; the
// members of an open object wait on two stacks (values and keys) and the
// object is made at its end with room for all of them, a key given twice
// being found as it is filled.
class Builder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  enum class Fault { None, Duplicate, OutOfRange, TooManyValues };

  Builder(const JsonLimits& limits, json::storage_ptr sp)
      : limits_(limits), sp_(std::move(sp)), root_(sp_), chars_(sp_) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    start_value();
    if (!skipping_) frames_.push_back(Frame{json::array(sp_), values_.size(), keys_.size(), true});
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code& ec) {
    --depth_;
    if (skipping_ && depth_ >= 1) return end_skipped();
    const Frame f = std::move(frames_.back());
    frames_.pop_back();
    const size_t n = values_.size() - f.first_value;
    json::object obj(n, sp_);
    for (size_t i = 0; i < n; ++i) {
      const json::string& key = keys_[f.first_key + i];
      if (!obj.emplace(key, std::move(values_[f.first_value + i])).second) {
        duplicate_.assign(key.data(), key.size());
        return fail(Fault::Duplicate, ec);
      }
    }
    values_.resize(f.first_value);
    keys_.resize(f.first_key);
    return deliver(json::value(std::move(obj), sp_), ec);
  }
  bool on_array_begin(json::error_code&) {
    start_value();
    if (depth_ == 0) top_array_ = true;
    if (!skipping_) frames_.push_back(Frame{json::array(sp_)});
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code& ec) {
    --depth_;
    // Inside an element that is only counted (the top-level array itself
    // closes at depth 0, and was built).
    if (skipping_ && depth_ >= 1) return end_skipped();
    json::array arr = std::move(frames_.back().array);
    frames_.pop_back();
    return deliver(json::value(std::move(arr), sp_), ec);
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipping_) chars_.append(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipping_) return true;
    if (chars_.empty()) {
      keys_.emplace_back(s, sp_);
    } else {
      chars_.append(s);
      keys_.push_back(take_chars());
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    start_value();
    if (!skipping_) chars_.append(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    start_value();
    if (skipping_) return end_skipped();
    if (chars_.empty()) return deliver(json::value(s, sp_), ec);
    chars_.append(s);
    return deliver(json::value(take_chars(), sp_), ec);
  }

  // The parser's own text-to-float conversion may miss the nearest float by
  // a unit in the last place (0x1.7p838 and the like), so that a float the
  // writer wrote in its shortest text would not read back as itself. The
  // number's text is gathered and converted by the correctly rounded
  // std::from_chars; the parser's value stands where that reports a range
  // error; a magnitude beyond the 64-bit float is refused.
  bool on_number_part(json::string_view s, json::error_code&) {
    start_value();
    gather_number(s);
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    start_value();
    clear_number();
    if (skipping_) return end_skipped();
    return deliver(json::value(i, sp_), ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    start_value();
    clear_number();
    if (skipping_) return end_skipped();
    return deliver(json::value(u, sp_), ec);
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    start_value();
    gather_number(s);
    if (!number_long_) {
      double exact = 0;
      auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
      if (err == std::errc() && end == number_.data() + number_.size()) d = exact;
    }
    clear_number();
    if (std::isinf(d)) {
      // Beyond the largest float: no value to hold, and none the writer
      // could write back.
      return fail(Fault::OutOfRange, ec);
    }
    if (skipping_) return end_skipped();
    return deliver(json::value(d, sp_), ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    start_value();
    if (skipping_) return end_skipped();
    return deliver(json::value(b, sp_), ec);
  }
  bool on_null(json::error_code& ec) {
    start_value();
    if (skipping_) return end_skipped();
    return deliver(json::value(nullptr, sp_), ec);
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  Fault fault() const { return fault_; }
  const std::string& duplicate() const { return duplicate_; }
  ParsedJson release() { return ParsedJson{std::move(root_), top_elements_}; }

 private:
  // An array being built, or where an object's members start on the
  // stacks.
  struct Frame {
    json::array array;
    size_t first_value = 0;
    size_t first_key = 0;
    bool object = false;
  };

  json::string take_chars() {
    json::string out(std::move(chars_));
    chars_ = json::string(sp_);
    return out;
  }
  void gather_number(json::string_view s) {
    if (number_long_) return;
    if (number_.size() + s.size() > kMaxNumberText) {
      number_long_ = true;
      number_.clear();
      return;
    }
    number_.append(s.data(), s.size());
  }
  void clear_number() {
    number_.clear();
    number_long_ = false;
  }

  // A value begins. In a top-level array that already holds as many
  // elements as are built, this and every later element is only counted.
  void start_value() {
    if (top_array_ && depth_ == 1 && !skipping_ && top_elements_ >= limits_.max_top_elements) skipping_ = true;
  }
  // A value ended where nothing is built.
  bool end_skipped() {
    if (depth_ == 1) ++top_elements_;
    return true;
  }
  // A complete value waits for its container, or is the text's value.
  bool deliver(json::value v, json::error_code& ec) {
    if (++count_ > limits_.max_values) return fail(Fault::TooManyValues, ec);
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = frames_.back();
    if (top.object) {
      values_.push_back(std::move(v));
    } else {
      top.array.emplace_back(std::move(v));
      if (top_array_ && depth_ == 1) ++top_elements_;
    }
    return true;
  }
  bool fail(Fault f, json::error_code& ec) {
    fault_ = f;
    ec = json::error::syntax;
    return false;
  }

  const JsonLimits limits_;
  const json::storage_ptr sp_;  // where every value of the text is made
  // Room for a request's members and a reply's envelope in place: the
  // common small text allocates nothing here.
  boost::container::small_vector<Frame, 4> frames_;        // the open arrays and objects that are built
  boost::container::small_vector<json::value, 8> values_;  // their values so far, innermost last
  boost::container::small_vector<json::string, 8> keys_;   // their objects' keys so far
  json::value root_;
  json::string chars_;  // the string or key being read, its parts so far
  std::string number_;  // the number being read, its parts so far
  bool number_long_ = false;
  size_t count_ = 0;  // values made
  size_t depth_ = 0;  // arrays and objects open, built or not
  bool top_array_ = false;
  size_t top_elements_ = 0;
  bool skipping_ = false;
  Fault fault_ = Fault::None;
  std::string duplicate_;
};

}  // namespace

struct JsonReader::Impl {
  explicit Impl(const JsonLimits& limits)
      : parser(json::parse_options{}, limits,
               limits.map_large_blocks ? large_block_storage() : json::storage_ptr()) {}
  json::basic_parser<Builder> parser;
  json::error_code ec;
  size_t max_values = 0;
};

JsonReader::JsonReader(JsonLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  impl_->max_values = limits.max_values;
}

JsonReader::~JsonReader() = default;

bool JsonReader::write(std::string_view piece) {
  if (impl_->ec) return false;
  const size_t n = impl_->parser.write_some(true, piece.data(), piece.size(), impl_->ec);
  // The parser stops at the end of the value: what is left is not blank.
  if (!impl_->ec && n < piece.size()) impl_->ec = json::error::extra_data;
  return !impl_->ec;
}

Result<ParsedJson> JsonReader::finish() {
  if (!impl_->ec) impl_->parser.write_some(false, nullptr, 0, impl_->ec);
  if (impl_->ec) {
    const Builder& b = impl_->parser.handler();
    switch (b.fault()) {
      case Builder::Fault::Duplicate: return Error::foreign(fmt::format("duplicate key {}", debug_quote(b.duplicate())));
      case Builder::Fault::OutOfRange: return Error::foreign("number out of range");
      case Builder::Fault::TooManyValues: return Error::foreign(fmt::format("more than {} values", impl_->max_values));
      case Builder::Fault::None: break;
    }
    return Error::foreign(impl_->ec.message());
  }
  return impl_->parser.handler().release();
}

Result<json::value> parse_json(std::string_view text) {
  JsonReader reader;
  reader.write(text);
  auto parsed = reader.finish();
  if (!parsed) return parsed.take_error();
  return std::move(parsed->value);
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

size_t utf8_boundary(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t trail = 0;  // continuation bytes at the end, at most 3 looked at
  while (trail < 3 && trail < s.size() && (p[s.size() - 1 - trail] & 0xC0) == 0x80) ++trail;
  if (trail == s.size()) return s.size();
  const unsigned char lead = p[s.size() - 1 - trail];
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return len > trail + 1 ? s.size() - 1 - trail : s.size();
}

}  // namespace quarvex::util
