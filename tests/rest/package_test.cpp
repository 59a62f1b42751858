// Package submission: the body reader's messages and positions, the order
// of the checks, the count, option and per-item limits.
#include <gtest/gtest.h>

#include <cmath>

#include "rest/package.h"

namespace quarvex::rest {
namespace {

// Drives the package reader at three levels: parse_string_array on raw JSON, parse_float_option on
// single option texts, and parse_package, where both meet the count and item limits. The two
// helpers write JSON bodies without escaping their input, so tests that need escapes or faults
// spell them out or patch the finished text. Expected columns count bytes on the current line,
// starting again after a newline. The tests keep no shared state and can run in any order.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string array_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + quoted(items[i]);
  return out + "]";
}

TEST(RestPackageTest, BodyReaderMessagesAndPositions) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The column is the number of bytes taken on that line when the fault shows. A scalar is
  // consumed first, so [1] reports 2 and [null] 5, whereas a nested array or a map is refused
  // before its bracket is consumed: [[]] gives 1 and {} gives 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[\"ab\", -1.5e3]", "invalid type: floating point `-1.5e3`, expected a string at line 1 column 13"},
      {"[null]", "invalid type: null, expected a string at line 1 column 5"},
      {"[[]]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"\"ab\"", "invalid type: string \"ab\", expected a sequence at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a sequence at line 1 column 4"},
      {"[\"ab\"] x", "trailing characters at line 1 column 8"},
      {"[\"ab\",]", "trailing comma at line 1 column 7"},
      {"[\"ab\" \"cd\"]", "expected `,` or `]` at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[\"ab\",", "EOF while parsing a value at line 1 column 6"},
      {"[\"ab", "EOF while parsing a string at line 1 column 4"},
      {"[\n\"ab\",\n 7]", "invalid type: integer `7`, expected a string at line 3 column 2"},
      {"[x]", "expected value at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[\"a\\q\"]", "invalid escape at line 1 column 5"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"\\ud800x\"]", "unexpected end of hex escape at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto r = parse_string_array(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  auto ok = parse_string_array(" [ \"\\u0030a\" , \"\\ud83d\\ude00\\n\" ] \r\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->items, (std::vector<std::string>{"0a", "\xf0\x9f\x98\x80\n"}));
  EXPECT_EQ(ok->count, 2u);
  EXPECT_EQ(parse_string_array("[]")->count, 0u);
}

TEST(RestPackageTest, StringsPastTheKeptOnesAreCheckedAndCountedOnly) {
  std::vector<std::string> items;
  for (int i = 0; i < 1000; ++i) items.push_back(std::to_string(i));
  auto r = parse_string_array(array_of(items), 25);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1000u);
  EXPECT_EQ(r->items, std::vector<std::string>(items.begin(), items.begin() + 25));
  // A fault in a string that is not kept is still found where it is.
  std::string bad = array_of(items);
  // Lands just before the closing quote of the last string. With n the length before the
  // insertion, the backslash is character n - 1 and q is character n, which is bad.size() - 2
  // afterwards.
  bad.insert(bad.size() - 2, "\\q");
  EXPECT_EQ(parse_string_array(bad, 25).error().message,
            "invalid escape at line 1 column " + std::to_string(bad.size() - 2));
}

TEST(RestPackageTest, ChecksRunInOrderAndTheFirstFailureAnswers) {
  const std::string good(120, 'a');
  auto message = [](std::string_view body, std::string_view query = "") {
    auto r = parse_package(body, QueryParams(query));
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(message("\xff"), "invalid utf-8 sequence of 1 bytes from index 0");
  // The count comes before the options and the strings.
  EXPECT_EQ(message(array_of(std::vector<std::string>(26, "zz")), "maxfeerate=abc"),
            "Exceeded maximum of 25 transactions");
  // ... but after the whole body has been read as JSON.
  std::string cut = array_of(std::vector<std::string>(26, "zz"));
  // Without the closing bracket all 26 strings can be read, yet the syntax fault wins over the
  // count.
  cut.pop_back();
  EXPECT_EQ(message(cut), "EOF while parsing a list at line 1 column " + std::to_string(cut.size()));
  EXPECT_EQ(message(array_of(std::vector<std::string>(25, good))), "ok");
  // The options come before the strings; maxfeerate before maxburnamount.
  EXPECT_EQ(message(array_of({"zz"}), "maxfeerate=abc&maxburnamount=xyz"), "Invalid maxfeerate");
  EXPECT_EQ(message(array_of({good}), "maxburnamount="), "Invalid maxburnamount");
  // 0.1 alone is accepted, so the refusal comes from the second maxfeerate: a repeated key is not
  // settled by its first value.
  EXPECT_EQ(message(array_of({good}), "maxfeerate=0.1&maxfeerate=1e400"), "Invalid maxfeerate");
  // Sizes, then hex; the first bad item is named.
  EXPECT_EQ(message(array_of({std::string(119, 'a')})), "Invalid transaction size for item 0");
  EXPECT_EQ(message(array_of({std::string(800000, 'a')})), "Invalid transaction size for item 0");
  // One digit under the refused 800000 passes the size check and then fails as hex, its length
  // being odd.
  EXPECT_EQ(message(array_of({std::string(799999, 'a')})), "Invalid transaction hex for item 0");
  // Dropping one digit and adding g keeps 120 characters, so item 1 passes the size check. Item 2
  // has a bad size, yet item 1 is named: size and hex are checked item by item, not in two passes.
  EXPECT_EQ(message(array_of({good, good.substr(1) + "g", "short"})),
            "Invalid transaction hex for item 1");
  EXPECT_EQ(message(array_of({"short", good, good + "g"})), "Invalid transaction size for item 0");

  auto r = parse_package(array_of({"AbCd" + good.substr(4)}),
                         QueryParams("maxfeerate=0.1&maxburnamount=inf"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->txs.at(0), "AbCd" + good.substr(4));  // forwarded as written
  EXPECT_EQ(r->maxfeerate, 0.1);
  EXPECT_TRUE(std::isinf(*r->maxburnamount));
  auto none = parse_package("[]", QueryParams(""));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->txs.empty());
  EXPECT_FALSE(none->maxfeerate);
}

TEST(RestPackageTest, FloatOptions) {
  // 1.7976931348623157e308 is the largest finite double and 5e-324 the smallest positive one, so
  // both ends of the range are accepted.
  for (std::string_view ok : {"0.1", "+2", "-3", ".5", "5.", "1e5", "1E-3", "inf", "-Infinity",
                              "NaN", "+nan", "1.7976931348623157e308", "5e-324"}) {
    EXPECT_TRUE(parse_float_option(ok)) << ok;
  }
  // Past the float range nothing stands for the value: refused, never read
  // as 0 or infinity.
  for (std::string_view bad : {"", "+", "abc", "1e", " 1", "1 ", "0x10", "++1", "nan(1)", "1,5",
                               "1e400", "-1e400", "1e-400", "1.7976931348623159e308"}) {
    EXPECT_FALSE(parse_float_option(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarvex::rest
