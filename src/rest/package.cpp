#include "rest/package.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "bitcoin/hash.h"

namespace quarvex::rest {

namespace {

// Reads a JSON array of strings and nothing else. Strict JSON; the texts
// and positions of its failures are the API's (clients see them verbatim).
// A failure found at a byte not yet read ("peeked") counts that byte in its
// column.
class StringArrayReader {
 public:
  StringArrayReader(std::string_view text, size_t keep) : s_(text), keep_(keep) {}

  HttpResult<StringArray> read() {
    skip_blanks();
    if (eof()) return fail_peeked("EOF while parsing a value");
    if (peek() != '[') return wrong_type("a sequence");
    ++pos_;
    StringArray array;
    bool first = true;
    for (;;) {
      skip_blanks();
      if (eof()) return fail_peeked("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        break;
      }
      if (!first) {
        if (peek() != ',') return fail_peeked("expected `,` or `]`");
        ++pos_;
        skip_blanks();
        if (eof()) return fail_peeked("EOF while parsing a value");
        if (peek() == ']') return fail_peeked("trailing comma");
      }
      first = false;
      if (peek() != '"') return wrong_type("a string");
      ++pos_;
      // Past `keep_`, each string is decoded into the same scratch text,
      // only to check it.
      std::string& item = array.count < keep_ ? array.items.emplace_back() : scratch_;
      item.clear();
      if (auto bad = read_string_body(item)) return std::move(*bad);
      ++array.count;
    }
    skip_blanks();
    if (!eof()) return fail_peeked("trailing characters");
    return array;
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip_blanks() {
    while (!eof() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++pos_;
  }

  // Line from 1 and column as the bytes read on that line, over the first
  // `read` bytes.
  HttpError fail_at(std::string message, size_t read) const {
    read = std::min(read, s_.size());
    uint64_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < read; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return json_error(std::move(message), line, read - line_start);
  }
  HttpError fail(std::string message) const { return fail_at(std::move(message), pos_); }
  HttpError fail_peeked(std::string message) const {
    return fail_at(std::move(message), pos_ + 1);
  }

  // A value of another type where `expected` stood: read it far enough to
  // name it (a scalar whole, a container by its opening only). The message
  // is built in one text: it can quote a string as long as the body.
  HttpError wrong_type(std::string_view expected) {
    std::string message = "invalid type: ";
    if (auto bad = describe_value(message)) return std::move(*bad);
    message += ", expected ";
    message += expected;
    return fail(std::move(message));
  }

  // Appends the description of the value at the position to `out`; the
  // failure, if the value is malformed.
  std::optional<HttpError> describe_value(std::string& out) {
    const char c = peek();
    switch (c) {
      case '[': out += "sequence"; return std::nullopt;
      case '{': out += "map"; return std::nullopt;
      case 'n': return read_word("null", "null", out);
      case 't': return read_word("true", "boolean `true`", out);
      case 'f': return read_word("false", "boolean `false`", out);
      case '"': {
        ++pos_;
        std::string s;
        if (auto bad = read_string_body(s)) return bad;
        out += "string ";
        append_debug_quoted(out, s);
        return std::nullopt;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return fail_peeked("expected value");
    }
  }

  std::optional<HttpError> read_word(std::string_view word, std::string_view description,
                                     std::string& out) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i) {
      if (eof()) return fail("EOF while parsing a value");
      if (s_[pos_++] != word[i]) return fail("expected ident");
    }
    out += description;
    return std::nullopt;
  }

  std::optional<HttpError> read_number(std::string& out) {
    const size_t start = pos_;
    bool integer = true;
    if (peek() == '-') ++pos_;
    if (eof()) return fail("EOF while parsing a value");
    const char lead = s_[pos_++];
    if (lead == '0') {
      if (!eof() && peek() >= '0' && peek() <= '9') return fail_peeked("invalid number");
    } else if (lead < '1' || lead > '9') {
      return fail("invalid number");
    }
    auto digits = [&] {
      size_t n = 0;
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_, ++n;
      return n;
    };
    digits();
    if (!eof() && peek() == '.') {
      integer = false;
      ++pos_;
      if (digits() == 0) return fail_peeked(eof() ? "EOF while parsing a value" : "invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof()) return fail("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') {
        ++pos_;
        return fail("invalid number");
      }
      digits();
    }
    out += integer ? "integer `" : "floating point `";
    out += s_.substr(start, pos_ - start);
    out += '`';
    return std::nullopt;
  }

  // The rest of a string after its opening quote, escapes decoded, appended
  // to `out`; the failure, if any.
  std::optional<HttpError> read_string_body(std::string& out) {
    for (;;) {
      if (eof()) return fail("EOF while parsing a string");
      const char c = s_[pos_++];
      if (c == '"') return std::nullopt;
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (eof()) return fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = read_unicode_escape();
          if (!cp) return cp.take_error();
          append_utf8(out, *cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  HttpResult<uint32_t> read_hex4() {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail("EOF while parsing a string");
      const auto digit = bitcoin::hex_digit(s_[pos_++]);
      if (!digit) return fail("invalid escape");
      n = n * 16 + *digit;
    }
    return n;
  }

  // After "\u": one code point, a surrogate pair taking two escapes.
  HttpResult<uint32_t> read_unicode_escape() {
    auto hi = read_hex4();
    if (!hi) return hi;
    if (*hi >= 0xDC00 && *hi <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (*hi < 0xD800 || *hi > 0xDBFF) return hi;
    if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
      pos_ = std::min(pos_ + 1, s_.size());
      return fail("unexpected end of hex escape");
    }
    pos_ += 2;
    auto lo = read_hex4();
    if (!lo) return lo;
    if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    return 0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00);
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  const size_t keep_;
  size_t pos_ = 0;
  std::string scratch_;
};

}  // namespace

HttpResult<StringArray> parse_string_array(std::string_view text, size_t keep) {
  return StringArrayReader(text, keep).read();
}

std::optional<double> parse_float_option(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // from_chars takes neither a second sign nor a blank; refuse the
  // "nan(...)" form it would accept.
  if (t.empty() || t.front() == '+' || t.find('(') != std::string_view::npos) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // A number past the range of a float (1e400, 1e-400) is refused: the
  // reader leaves no value for it, and sending any stand-in would set a
  // limit the client never asked for. The words "inf" and "nan" pass.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return d;
}

HttpResult<PackageRequest> parse_package(std::string_view body, const QueryParams& params) {
  if (auto err = check_utf8(body)) return std::move(*err);
  auto txs = parse_string_array(body, kPackageMaxTxs);
  if (!txs) return txs.take_error();
  if (txs->count > kPackageMaxTxs) {
    return HttpError::bad_request(
        fmt::format("Exceeded maximum of {} transactions", kPackageMaxTxs));
  }
  PackageRequest req;
  for (auto [name, field, message] :
       {std::tuple{"maxfeerate", &PackageRequest::maxfeerate, "Invalid maxfeerate"},
        std::tuple{"maxburnamount", &PackageRequest::maxburnamount, "Invalid maxburnamount"}}) {
    const std::optional<std::string> text = params.get(name);
    if (!text) continue;
    auto value = parse_float_option(*text);
    if (!value) return HttpError::bad_request(message);
    req.*field = *value;
  }
  for (size_t i = 0; i < txs->items.size(); ++i) {
    const std::string& hex = txs->items[i];
    if (hex.size() < kPackageTxHexMin || hex.size() > kPackageTxHexMax) {
      return HttpError::bad_request(fmt::format("Invalid transaction size for item {}", i));
    }
    const bool hex_digits = std::all_of(hex.begin(), hex.end(),
                                        [](char c) { return bitcoin::hex_digit(c).has_value(); });
    if (hex.size() % 2 != 0 || !hex_digits) {
      return HttpError::bad_request(fmt::format("Invalid transaction hex for item {}", i));
    }
  }
  req.txs = std::move(txs->items);
  return req;
}

}  // namespace quarvex::rest
