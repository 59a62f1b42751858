// libFuzzer target over what a REST request carries from outside: the
// request target (pieces, query parameters, hashes, numbers, script
// references) and a package submission body. Nothing may crash, and what
// the body reader accepts must be what a second reading accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rest_package.h"
#include "rest_routes.h"

using namespace quarvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  rest::Target t = rest::split_target(input);
  rest::QueryParams params = rest::query_params(t.query);
  for (const auto& [name, value] : params) {
    // Decoded parameters are always UTF-8.
    if (rest::check_utf8(name) || rest::check_utf8(value)) __builtin_trap();
    (void)rest::parse_float_option(value);
  }
  for (std::string_view piece : t.pieces) {
    (void)rest::parse_hash(piece);
    (void)rest::parse_u64(piece);
    (void)rest::to_scripthash("address", piece, bitcoin::Network::Regtest);
  }

  auto body = rest::parse_package(input, params);
  auto strings = rest::parse_string_array(input);
  if (strings) {
    // Re-encoded as plain JSON strings, the items read back unchanged.
    std::string again = "[";
    for (size_t i = 0; i < strings->size(); ++i) {
      if (i > 0) again += ',';
      again += '"';
      for (unsigned char c : (*strings)[i]) {
        if (c == '"' || c == '\\') {
          again += '\\';
          again += static_cast<char>(c);
        } else if (c < 0x20) {
          static const char* kHex = "0123456789abcdef";
          again += "\\u00";
          again += kHex[c >> 4];
          again += kHex[c & 15];
        } else {
          again += static_cast<char>(c);
        }
      }
      again += '"';
    }
    again += ']';
    auto back = rest::parse_string_array(again);
    if (!back || *back != *strings) __builtin_trap();
  }
  return 0;
}
