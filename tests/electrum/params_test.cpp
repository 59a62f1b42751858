// Reading positional parameters.
#include "electrum/params.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "util/json.h"

namespace quarvex::electrum {
namespace {

namespace json = boost::json;

// For literals known to parse; the refusal cases call the reader directly so that its own failure
// can be skipped.
json::value parsed(const char* text) { return std::move(util::parse_json(text)).value(); }

TEST(Params, SizeParameters) {
  // The written form decides, not the numeric value: 5.0 and 1e2 are whole numbers and still
  // refused.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"-1", "non-integer height"},   {"5.0", "non-integer height"}, {"1e2", "non-integer height"},
      {"\"5\"", "non-integer height"}, {"true", "non-integer height"}, {"null", "non-integer height"},
      {"[1]", "non-integer height"},  {"{}", "non-integer height"},  {"18446744073709551616", "non-integer height"},
  };
  for (const auto& [text, error] : refused) {
    auto v = util::parse_json(text);
    if (!v) continue;  // a number beyond 2^64-1 is already refused by the reader
    auto r = usize_from_value(&*v, "height");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), error) << text;
  }
  // A null pointer stands for an absent parameter and gives "missing"; the JSON null above is
  // present but of the wrong type, hence "non-integer".
  EXPECT_EQ(usize_from_value(nullptr, "tx_pos").error().display(), "missing tx_pos");
  // Both ends of the range: the largest value does not fit an int64, so a conversion that handled
  // only signed integers would fail here.
  json::value zero = parsed("0"), max = parsed("18446744073709551615"), mid = parsed("700000");
  EXPECT_EQ(*usize_from_value(&zero, "h"), 0u);
  EXPECT_EQ(*usize_from_value(&max, "h"), UINT64_MAX);
  EXPECT_EQ(*usize_from_value(&mid, "h"), 700000u);
}

TEST(Params, HashParameters) {
  const std::string hex = "00000000000000000001a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7";
  json::value lower = json::string(hex);
  std::string upper_text = hex;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : upper_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json::value upper = json::string(upper_text);
  auto h = hash_from_value(&lower);
  ASSERT_TRUE(h.ok());
  // Display order in, stored (reversed) order held.
  EXPECT_EQ(h->data[31], 0x00);
  // The text's last pair, "f7", lands in byte 0 and its first pair, "00", in byte 31; to_hex
  // reverses them back.
  EXPECT_EQ(h->data[0], 0xf7);
  EXPECT_EQ(h->to_hex(), hex);
  EXPECT_EQ(hash_from_value(&upper)->to_hex(), hex);

  EXPECT_EQ(hash_from_value(nullptr).error().display(), "missing hash");
  json::value number = 5;
  EXPECT_EQ(hash_from_value(&number).error().display(), "non-string hash");
  // In turn 63 digits, 65 digits, 64 characters ending in a non-hex letter, and no text at all.
  for (std::string bad : {hex.substr(1), hex + "0", hex.substr(1) + "g", std::string()}) {
    json::value v = json::string(bad);
    auto r = hash_from_value(&v);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(), "non-hex hash");
    // The displayed message names only the parameter; the underlying decoding error must stay
    // attached as its cause.
    ASSERT_NE(r.error().cause(), nullptr);
  }
}

TEST(Params, OptionalParameters) {
  json::value null_value, five = 5, yes = true, zero = 0, neg = -1, text = "0100";
  // Absent means height 0, but an explicit null is refused rather than taken as the default.
  EXPECT_EQ(*cp_height_param(nullptr), 0u);
  EXPECT_EQ(*cp_height_param(&five), 5u);
  EXPECT_EQ(cp_height_param(&null_value).error().display(), "non-integer cp_height");
  EXPECT_EQ(cp_height_param(&neg).error().display(), "non-integer cp_height");
  EXPECT_FALSE(*bool_param(nullptr, "non-bool verbose value"));
  EXPECT_TRUE(*bool_param(&yes, "non-bool verbose value"));
  // No coercion: the number 0 is not false. The caller's second argument is the whole error text,
  // not just a parameter name.
  EXPECT_EQ(bool_param(&zero, "non-bool verbose value").error().display(), "non-bool verbose value");
  EXPECT_EQ(raw_tx_param(nullptr).error().display(), "missing tx");
  EXPECT_EQ(raw_tx_param(&five).error().display(), "non-string tx");
  EXPECT_EQ(*raw_tx_param(&text), "0100");
}

}  // namespace
}  // namespace quarvex::electrum
