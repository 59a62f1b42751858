/*
 * Takes a request apart, copying text only where it has to be decoded. split_target cuts the
 * target into path, query and Pieces, which are views, so the target text must outlive them.
 * QueryParams::get scans the raw query again on each call and passes names and the chosen value
 * through form_decode, then utf8_lossy. The readers of hashes, numbers and scripts return an error
 * result on bad text.
 */
#include "rest/request.h"

#include <limits>

#include "bitcoin/address.h"
#include "bitcoin/script.h"
#include "util/json.h"

namespace quarvex::rest {

namespace {

// Only `s` is folded to lower case, so `prefix` must already be lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// "+" as a blank, "%XX" as its byte; a "%" without two hex digits stays.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // Both digits must lie inside the text: "%41" gives "A", while "%4" at the end is copied as it
    // stands.
    const auto hi = c == '%' && i + 2 < s.size() ? bitcoin::hex_digit(s[i + 1]) : std::nullopt;
    const auto lo = hi ? bitcoin::hex_digit(s[i + 2]) : std::nullopt;
    if (lo) {
      out.push_back(static_cast<char>(*hi << 4 | *lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Each maximal bad sequence becomes one U+FFFD.
std::string utf8_lossy(std::string s) {
  auto fault = util::find_utf8_fault(s);
  if (!fault) return s;
  std::string out;
  std::string_view rest(s);
  while (fault) {
    out.append(rest.substr(0, fault->index));
    out += "\xef\xbf\xbd";
    // With a zero length there is nothing to step over; going on would find the same fault again
    // without end.
    if (fault->length == 0) return out;
    rest.remove_prefix(fault->index + fault->length);
    fault = util::find_utf8_fault(rest);
  }
  out.append(rest);
  return out;
}

template <class T>
HttpResult<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid_number();
  T n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid_number();
    const T d = static_cast<T>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. For uint32_t, n =
    // 429496729 takes a final 5 (4294967295) but not a 6, where the bound drops to 429496728.
    if (n > (std::numeric_limits<T>::max() - d) / 10) return invalid_number();
    n = static_cast<T>(n * 10 + d);
  }
  return n;
}

}  // namespace

Pieces::Pieces(std::string_view path) {
  size_t slash = path.find('/');
  while (slash != std::string_view::npos) {
    // Tested only when another "/" is left, so a path of exactly five pieces leaves more_ false.
    if (size_ == kMaxPieces) {
      more_ = true;
      return;
    }
    path.remove_prefix(slash + 1);
    slash = path.find('/');
    pieces_[size_++] = path.substr(0, slash);
  }
}

std::string_view Pieces::operator[](size_t i) const {
  if (i >= size_) fatal(fmt::format("path piece {} asked of {}", i, size_));
  return pieces_[i];
}

Target split_target(std::string_view target) {
  // Absolute form: drop the scheme and the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_nocase(target, scheme)) {
      target.remove_prefix(scheme.size());
      size_t end = target.find_first_of("/?");
      target.remove_prefix(end == std::string_view::npos ? target.size() : end);
      break;
    }
  }
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path.empty()) path = "/";
  return Target{path, q == std::string_view::npos ? std::string_view() : target.substr(q + 1),
                Pieces(path)};
}

std::optional<std::string> QueryParams::get(std::string_view name) const {
  // Kept raw so that only the winning value is decoded. Splitting comes before decoding, so "%26"
  // in a value yields "&" without ending it.
  std::optional<std::string_view> last;  // the raw value of the last match
  std::string_view rest = query_;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view segment = rest.substr(0, amp);
    // npos + 1 would wrap to 0 and the loop would never advance, hence the separate case for the
    // last segment.
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    if (segment.empty()) continue;
    const size_t eq = segment.find('=');
    if (utf8_lossy(form_decode(segment.substr(0, eq))) != name) continue;
    last = eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
  }
  if (!last) return std::nullopt;
  return utf8_lossy(form_decode(*last));
}

HttpResult<bitcoin::Hash256> parse_hash(std::string_view text) {
  auto hash = bitcoin::Hash256::from_hex(text);
  if (text.size() != 64 || !hash) return invalid_hex();
  return *hash;
}

HttpResult<uint64_t> parse_u64(std::string_view text) { return parse_unsigned<uint64_t>(text); }

HttpResult<uint32_t> parse_u32(std::string_view text) { return parse_unsigned<uint32_t>(text); }

HttpResult<bitcoin::Hash256> to_scripthash(std::string_view type, std::string_view value,
                                           bitcoin::Network network) {
  if (type == "scripthash") {
    auto hash = bitcoin::Hash256::from_hex_internal(value);
    if (value.size() != 64 || !hash) return HttpError::bad_request("Invalid scripthash");
    return *hash;
  }
  if (type != "address") return HttpError::bad_request("Invalid script type");
  auto address = bitcoin::parse_address(value);
  if (!address) return HttpError::bad_request(address.error().display());
  if (!address->is_valid_for_network(network)) {
    return HttpError::bad_request("Address on invalid network");
  }
  return bitcoin::compute_script_hash(address->script_pubkey);
}

}  // namespace quarvex::rest
