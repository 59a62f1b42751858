/*
 * Turns single JSON parameters into typed values or into the error the client is sent. A method
 * fetches an element with param, whose nullptr stands for an absent one, and hands it to a reader,
 * which decides whether absence is an error or a default. The two hash readers share
 * hash_from_value and add their own outer error text.
 */
#include "electrum/params.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace quarvex::electrum {

namespace json = boost::json;

namespace {

// The reason 64 characters are not a hash, as the hex decoder would give it.
Error hex_fault(std::string_view s) {
  // Length is judged first: 63 characters give "invalid string length 63" even if some are not
  // hex.
  if (s.size() != 64) return Error::foreign(fmt::format("invalid string length {}", s.size()));
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return Error::foreign(fmt::format("invalid character {} at position {}", debug_quote(std::string(1, c)), i));
    }
  }
  return Error::foreign("invalid hex");
}

}  // namespace

const json::value* param(const json::array& params, size_t i) {
  return i < params.size() ? &params[i] : nullptr;
}

Result<uint64_t> usize_from_value(const json::value* v, std::string_view name) {
  if (v == nullptr) return Error(fmt::format("missing {}", name));
  // The JSON value keeps signed and unsigned integers as separate kinds, so both are tried. A -1
  // fails the sign test, is not the unsigned kind either, and ends as "non-integer".
  if (const int64_t* i = v->if_int64(); i != nullptr && *i >= 0) return static_cast<uint64_t>(*i);
  if (const uint64_t* u = v->if_uint64()) return *u;
  return Error(fmt::format("non-integer {}", name));
}

Result<bitcoin::Hash256> hash_from_value(const json::value* v) {
  if (v == nullptr) return Error("missing hash");
  const json::string* s = v->if_string();
  if (s == nullptr) return Error("non-string hash");
  std::string_view text(s->data(), s->size());
  auto hash = bitcoin::Hash256::from_hex(text);
  if (text.size() != 64 || !hash) return Error(ErrorKind::msg("non-hex hash"), hex_fault(text));
  return *hash;
}

Result<bitcoin::Hash256> scripthash_param(const json::value* v) {
  return wrap(hash_from_value(v), [] { return "bad script_hash"; });
}

Result<bitcoin::Hash256> tx_hash_param(const json::value* v) {
  return wrap(hash_from_value(v), [] { return "bad tx_hash"; });
}

Result<uint64_t> cp_height_param(const json::value* v) {
  // Only absence gives 0; a JSON null reaches usize_from_value and fails.
  if (v == nullptr) return uint64_t{0};
  return usize_from_value(v, "cp_height");
}

Result<bool> bool_param(const json::value* v, std::string_view error) {
  if (v == nullptr) return false;
  if (const bool* b = v->if_bool()) return *b;
  return Error(std::string(error));
}

Result<std::string_view> raw_tx_param(const json::value* v) {
  if (v == nullptr) return Error("missing tx");
  const json::string* hex = v->if_string();
  if (hex == nullptr) return Error("non-string tx");
  return std::string_view(hex->data(), hex->size());
}

}  // namespace quarvex::electrum
