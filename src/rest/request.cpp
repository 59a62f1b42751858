#include "rest/routes.h"

#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bitcoin/address.h"
#include "bitcoin/script.h"
#include "util/json.h"

namespace quarvex::rest {

namespace {

constexpr uint64_t kConfFinal = 10;  // depth from which a block counts as final

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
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
    if (n > (std::numeric_limits<T>::max() - d) / 10) return invalid_number();
    n = static_cast<T>(n * 10 + d);
  }
  return n;
}

}  // namespace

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
  Target t;
  const size_t q = target.find('?');
  t.path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = target.substr(q + 1);
  if (t.path.empty()) t.path = "/";
  std::string_view rest = t.path;
  bool first = true;
  for (;;) {
    const size_t slash = rest.find('/');
    if (!first) t.pieces.push_back(rest.substr(0, slash));
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return t;
}

QueryParams query_params(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view segment = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (segment.empty()) continue;
    const size_t eq = segment.find('=');
    std::string name = utf8_lossy(form_decode(segment.substr(0, eq)));
    std::string value =
        eq == std::string_view::npos ? std::string() : utf8_lossy(form_decode(segment.substr(eq + 1)));
    params.insert_or_assign(std::move(name), std::move(value));
  }
  return params;
}

uint32_t ttl_by_depth(std::optional<uint64_t> height, uint64_t best_height) {
  if (!height || *height > best_height) return kTtlVolatile;
  return best_height - *height < kConfFinal ? kTtlVolatile : kTtlImmutable;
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

HttpError no_route(std::string_view path) {
  return HttpError::not_found(fmt::format("endpoint does not exist {}", debug_quote(path)));
}

HttpResult<Response> unrouted(const Request& request) {
  spdlog::info("handle {} {}", request.method, request.target);
  return no_route(split_target(request.target).path);
}

}  // namespace quarvex::rest
