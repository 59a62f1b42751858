// libFuzzer target over the shared JSON layer: whatever the strict reader
// takes, the compact writer writes as text the reader takes back as the
// same value, and writing that again gives the same text, whole, in pieces
// or counted. Floats go through the writer's shortest-text rule; the
// input's first eight bytes, read as a float, must come back bit for bit
// (NaN and the infinities are written as null). The UTF-8 check and the
// fault finder must agree.
#include <boost/json.hpp>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/json.h"

using namespace quarvex;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Equality with floats compared bit for bit (0.0 and -0.0 differ).
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_:
      return std::bit_cast<uint64_t>(a.get_double()) == std::bit_cast<uint64_t>(b.get_double());
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end() || !same(v, it->value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  check(util::valid_utf8(input) == !util::find_utf8_fault(input).has_value());

  auto v = util::parse_json(input);
  if (v) {
    const std::string text = util::to_compact_json(*v);
    check(util::valid_utf8(text));
    auto back = util::parse_json(text);
    check(back.ok());
    check(same(*v, *back));
    check(util::to_compact_json(*back) == text);
    // Written in pieces, the same text, none of them over the piece size;
    // and counted, its length.
    const size_t piece = 1 + size % 61;
    std::string buf;
    std::string joined;
    check(util::write_json_pieces(buf, *v, piece, [&](std::string_view s) {
      check(s.size() <= piece);
      joined += s;
      return true;
    }));
    check(joined + buf == text);
    check(util::compact_json_size(*v) == text.size());
  }

  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    std::string text;
    util::append_json_double(text, d);
    auto back = util::parse_json(text);
    check(back.ok());
    if (!std::isfinite(d)) {
      check(back->is_null());
    } else {
      check(back->is_double());
      check(std::bit_cast<uint64_t>(back->get_double()) == std::bit_cast<uint64_t>(d));
    }
  }
  return 0;
}
