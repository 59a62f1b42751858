// Outside text in log lines: cut to 1 KiB with its length, never inside a
// character.
#include <gtest/gtest.h>

#include "util/log.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "util/json.h"

namespace quarvex::util::log {
namespace {

TEST(OutsideTextTest, CutToOneKiBWithItsLength) {
  const std::string kib(1024, 'a');
  EXPECT_EQ(fmt::format("{}", outside(kib)), kib);
  EXPECT_EQ(fmt::format("{}", outside("a\"b")), "a\"b");
  EXPECT_EQ(fmt::format("{}", outside_quoted("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(fmt::format("{}", outside(kib + "b")), kib + "... (1025 bytes)");
  EXPECT_EQ(fmt::format("{}", outside_quoted(std::string(32 << 20, '"'))),
            debug_quote(std::string(1024, '"')) + "... (33554432 bytes)");
  // A character that would not fit whole goes with the rest.
  const std::string euro = "\xe2\x82\xac";
  const std::string text = std::string(1022, 'a') + euro + "tail";
  EXPECT_EQ(fmt::format("{}", outside(text)), std::string(1022, 'a') + "... (1029 bytes)");
  // Bytes that are no characters are cut where the limit falls.
  const std::string junk(2000, '\x80');
  EXPECT_EQ(to_string(outside(junk)).size(), 1021 + std::string("... (2000 bytes)").size());
}

// A value from outside is written only as far as the cut; its length is
// counted.
TEST(OutsideTextTest, JsonValuesAreWrittenOnlyAsFarAsTheCut) {
  boost::json::array zeros(1 << 20, 0);
  EXPECT_EQ(outside_json(zeros),
            to_compact_json(boost::json::value(zeros)).substr(0, kOutsideTextMax) + "... (2097153 bytes)");
  EXPECT_EQ(outside_json(boost::json::value{{"id", 1}}), R"({"id":1})");
  // Of a text known by its start only, what is at hand.
  EXPECT_EQ(to_string(outside_start("abc", 1 << 20)), "abc... (1048576 bytes)");
}

}  // namespace
}  // namespace quarvex::util::log
