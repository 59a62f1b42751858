// libFuzzer target over a package submission (POST /txs/package): the
// input's first line is the request's query text ("maxfeerate=0.1&..."),
// the rest its body. Nothing may crash; a package taken respects the
// limits it is checked against, and what the string-array reader accepts
// reads back unchanged once written again as plain JSON strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rest/package.h"
#include "rest/request.h"
#include "util/json.h"

using namespace quarvex;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view query = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? input : input.substr(nl + 1);
  const rest::QueryParams params(query);

  auto package = rest::parse_package(body, params);
  if (package) {
    check(package->txs.size() <= rest::kPackageMaxTxs);
    for (const std::string& tx : package->txs) {
      check(tx.size() >= rest::kPackageTxHexMin && tx.size() <= rest::kPackageTxHexMax);
      check(tx.size() % 2 == 0);
    }
  }
  auto strings = rest::parse_string_array(body);
  if (strings) {
    check(strings->count == strings->items.size());
    // Written again by the JSON writer, the items read back unchanged.
    std::string again = "[";
    for (size_t i = 0; i < strings->items.size(); ++i) {
      if (i > 0) again += ',';
      util::append_json_string(again, strings->items[i]);
    }
    again += ']';
    auto back = rest::parse_string_array(again);
    check(back && back->items == strings->items);
    // Keeping fewer changes nothing but what is kept.
    auto first = rest::parse_string_array(body, 1);
    check(first && first->count == strings->count && first->items.size() <= 1);
  }
  return 0;
}
