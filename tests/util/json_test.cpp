#include "util/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace quarvex::util {
namespace {

namespace json = boost::json;

std::string float_text(double d) {
  std::string out;
  append_json_double(out, d);
  return out;
}

TEST(JsonFloatTest, ShortestTextPlainInsideTheRangeExponentOutside) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {12.0, "12.0"},
      {-3.0, "-3.0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1e-6, "1e-6"},
      {4.6565423739069247e-10, "4.6565423739069247e-10"},
      {-2.5e-7, "-2.5e-7"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {21e6, "21000000.0"},
      {0.00001234, "0.00001234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_text(c.value), c.text);
    // The text reads back as the same float.
    EXPECT_EQ(std::strtod(c.text, nullptr), c.value);
  }
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "null");
}

// Each float's shortest text reads back through the strict reader as that
// float, bit for bit: the parser's own conversion missed some by a unit in
// the last place (the first row was found by fuzzing).
TEST(JsonReaderTest, FloatsReadAsTheNearestFloat) {
  const double cases[] = {6.5202288909385422e252, 9.95e-6, 0.1 + 0.2, 4.6565423739069247e-10,
                          1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, -1.5e16,
                          123456.789, 0.00001234, 8.98846567431158e307};
  for (double d : cases) {
    const std::string text = float_text(d);
    SCOPED_TRACE(text);
    for (const std::string& doc : {text, "[1," + text + "]", R"({"k":)" + text + "}"}) {
      auto v = parse_json(doc);
      ASSERT_TRUE(v.ok()) << doc;
      const json::value& x = v->is_double()  ? *v
                             : v->is_array() ? v->get_array()[1]
                                             : v->get_object().at("k");
      ASSERT_TRUE(x.is_double());
      EXPECT_EQ(x.get_double(), d) << doc;
    }
  }
  // Exponent and sign forms the writer does not use read the same way.
  auto v = parse_json("[6520228890938542E+237,-0.0,1e-400]");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->get_array()[0].get_double(), 6.5202288909385422e252);
  EXPECT_TRUE(std::signbit(v->get_array()[1].get_double()));
  EXPECT_EQ(v->get_array()[2].get_double(), 0.0);
}

// A number past the largest float has no value to read as (it was read as
// infinity, which the writer writes as null).
TEST(JsonReaderTest, NumbersBeyondTheFloatRangeAreRefused) {
  for (const char* text : {"1e708", "-1e309", "[1,{\"a\":1.8e308}]"}) {
    SCOPED_TRACE(text);
    auto v = parse_json(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().display(), "number out of range");
  }
  auto max = parse_json("1.7976931348623157e308");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->get_double(), 1.7976931348623157e308);
}

TEST(JsonWriterTest, CompactWithSortedKeysAndEscapes) {
  json::value v = {
      {"b", {1, -2, 3.0, nullptr, true}},
      {"a", "q\"\\\n\r\t\b\f\x01 \xc3\xa9"},
      {"B", json::object{{"z", 1}, {"y", std::numeric_limits<uint64_t>::max()}}},
      {"", false},
  };
  EXPECT_EQ(to_compact_json(v),
            R"({"":false,"B":{"y":18446744073709551615,"z":1},"a":"q\"\\\n\r\t\b\f\u0001 )"
            "\xc3\xa9"
            R"(","b":[1,-2,3.0,null,true]})");
}

TEST(JsonWriterTest, StringsKeepTheBytesAroundEachEscape) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"00ff", R"("00ff")"},
      {"\"", R"("\"")"},
      {"\\ab", R"("\\ab")"},
      {"ab\n", R"("ab\n")"},
      {"a\"\"b\x1f", R"("a\"\"b\u001f")"},
      {std::string_view("x\0y", 3), R"("x\u0000y")"},
      {"\x0b\x1a\x7f", "\"\\u000b\\u001a\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    append_json_string(out, c.in);
    EXPECT_EQ(out, "[" + std::string(c.out)) << c.in;
  }
}

// The writer scans eight bytes at a time: every byte that needs an escape
// is found wherever it stands in a word, next to bytes above 0x7f and to
// the bytes just above the control range.
TEST(JsonWriterTest, EscapesAreFoundAtEveryPositionOfAWord) {
  const std::string filler = "\x20\x21\x23\x5b\x5d\x7f\x80\xc3\xa9\xff" "0123456789ab";
  const std::pair<char, std::string_view> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x00', "\\u0000"}, {'\x1f', "\\u001f"}};
  for (size_t len = 1; len <= filler.size(); ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (const auto& [c, escaped] : specials) {
        std::string in = filler.substr(0, len);
        in[pos] = c;
        std::string want = "\"" + in.substr(0, pos) + std::string(escaped) + in.substr(pos + 1) + "\"";
        std::string out;
        append_json_string(out, in);
        ASSERT_EQ(out, want) << "length " << len << ", escape at " << pos;
      }
    }
  }
  std::string out;
  append_json_string(out, filler);
  EXPECT_EQ(out, "\"" + filler + "\"");
}

// Written in pieces, a value is the same text, handed over at most a piece
// at a time, however its strings fall across the pieces.
TEST(JsonWriterTest, PiecesAddUpToTheTextAndStayBounded) {
  const std::string hex(300 << 10, 'a');
  const json::value values[] = {
      json::array(),
      json::object(),
      nullptr,
      -7,
      0.1,
      json::value{{"zeta", {1, 2.5, "x\"y"}}, {"alpha", json::object{{"b", true}, {"a", nullptr}}}},
      json::array{hex},
      json::array{std::string(50 << 10, '\x01')},
      json::array{std::string(65533, 'a') + "\x01\"\\\xc3\xa9\xf0\x9f\x98\x80" + hex, "", hex},
  };
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{64} << 10}) {
    // What the buffer holds first goes first; a buffer that starts longer
    // than a piece is the one longer piece.
    for (const std::string& prefix : {std::string(), std::string(piece + 3, 'P')}) {
      for (const auto& v : values) {
        const std::string text = to_compact_json(v);
        SCOPED_TRACE(fmt::format("piece {}, prefix {}, text of {} bytes", piece, prefix.size(),
                                 text.size()));
        std::string buf = prefix;
        std::vector<size_t> sizes;
        std::string joined;
        ASSERT_TRUE(write_json_pieces(buf, v, piece, [&](std::string_view s) {
          joined += s;
          sizes.push_back(s.size());
          return true;
        }));
        EXPECT_LT(buf.size(), piece);
        for (size_t i = 0; i < sizes.size(); ++i) {
          EXPECT_LE(sizes[i], i == 0 ? std::max(piece, prefix.size() + 1) : piece);
        }
        EXPECT_TRUE(joined + buf == prefix + text);
        EXPECT_EQ(compact_json_size(v), text.size());
      }
    }
  }
}

// The bulk of a long text is never copied: its runs go out from the value.
TEST(JsonWriterTest, ALongRunIsHandedOverFromTheValueItself) {
  const json::value v = json::array{std::string(300 << 10, 'a')};
  const json::string& s = v.get_array()[0].get_string();
  const size_t piece = 64 << 10;
  std::string buf;
  size_t in_place = 0;
  ASSERT_TRUE(write_json_pieces(buf, v, piece, [&](std::string_view p) {
    if (p.data() >= s.data() && p.data() + p.size() <= s.data() + s.size()) in_place += p.size();
    return true;
  }));
  EXPECT_GE(in_place, s.size() - piece);
}

TEST(JsonWriterTest, PiecesStopAtTheFirstRefusal) {
  const json::value v = json::array{std::string(1000, 'a'), std::string(1000, '\x02')};
  std::string buf;
  int calls = 0;
  EXPECT_FALSE(write_json_pieces(buf, v, 100, [&](std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

TEST(JsonReaderTest, StrictJsonOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":[1,2.5,"x",null,true]})", true},
      {" 1 ", true},
      {"{} x", false},
      {"[1,]", false},
      {"// c\n1", false},
      {"", false},
      {"{\"a\":", false},
      {"nan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json(c.text).ok(), c.ok);
  }
  // Integers stay integers, floats floats: the writer gives the text back.
  auto v = parse_json(R"({"f":1.0,"i":1,"n":-1,"u":18446744073709551615})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact_json(*v), R"({"f":1.0,"i":1,"n":-1,"u":18446744073709551615})");
}

TEST(JsonReaderTest, AKeyGivenTwiceInOneObjectIsRefused) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"id":1,"id":2})", R"(duplicate key "id")"},
      {R"({"result":{"a":1,"b":2,"a":3},"id":1})", R"(duplicate key "a")"},
      {R"([{"k":1},{"k":2}])", ""},
      {R"({"k":{"k":1}})", ""},
      {R"({"a":1,"b":{"c":1},"b2":2})", ""},
      {R"({"\u0061":1,"a":2})", R"(duplicate key "a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(v.ok()) << v.error().display();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().display(), c.error);
    }
  }
  // A long key read in parts counts whole.
  std::string key(100000, 'k');
  auto v = parse_json("{\"" + key + "\":1,\"" + key + "\":2}");
  ASSERT_FALSE(v.ok());
}

TEST(Utf8Test, WellFormedOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {"\xf4\x90\x80\x80", false},        // past U+10FFFF
      {"\xc0\xaf", false},                // overlong
      {"\xe0\x80\xaf", false},            // overlong
      {"\xed\xa0\x80", false},            // surrogate
      {"\xc3", false},                    // cut short
      {"12345678\xe2\x82", false},        // cut short after a fast run
      {"\x80", false},                    // lone continuation
      {"\xff", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_utf8(c.text), c.ok);
  }
}

TEST(Utf8Test, BoundaryBeforeAnUnfinishedCharacter) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xc3\xa9", 3},
      {"a\xc3", 1},                  // two-byte character cut after its lead
      {"a\xe2\x82", 1},              // three-byte character cut after two
      {"a\xf0\x9f\x98", 1},          // four-byte character cut after three
      {"a\xf0\x9f\x98\x80", 5},      // whole
      {"\x80\x80\x80\x80", 4},      // not UTF-8 there: left as it is
  };
  for (const auto& [text, boundary] : cases) {
    SCOPED_TRACE(debug_quote(text));
    EXPECT_EQ(utf8_boundary(text), boundary);
  }
}

// Whatever pieces a text comes in, the reader reads the same value or
// refuses it with the same error.
TEST(JsonReaderTest, PiecesReadAsTheWholeText) {
  const std::string texts[] = {
      R"({"id":[1,-2,18446744073709551615,2.5e-7],"k\u00e9y":"a\nb\"c","z":{"t":true,"f":false,"n":null}})",
      R"(["\ud83d\ude00",  1.7976931348623157e308 , "x"]   )",
      R"({"a":1,"a":2})",
      R"([1,2] 3)",
      R"(["unterminated)",
  };
  for (const std::string& text : texts) {
    auto whole = parse_json(text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      for (size_t cut2 = cut; cut2 <= text.size(); cut2 += 3) {
        SCOPED_TRACE(text + " cut at " + std::to_string(cut) + ", " + std::to_string(cut2));
        JsonReader reader;
        reader.write(std::string_view(text).substr(0, cut));
        reader.write(std::string_view(text).substr(cut, cut2 - cut));
        reader.write(std::string_view(text).substr(cut2));
        auto parsed = reader.finish();
        ASSERT_EQ(parsed.ok(), whole.ok());
        if (whole.ok()) {
          EXPECT_EQ(to_compact_json(parsed->value), to_compact_json(*whole));
        } else {
          EXPECT_EQ(parsed.error().display(), whole.error().display());
        }
      }
    }
  }
}

// The limits bound what is built: a top-level array keeps its first
// elements and only counts the rest (whose grammar and numbers are still
// checked), and a text of more values than allowed is refused while it is
// read.
TEST(JsonReaderTest, LimitsBoundWhatIsBuilt) {
  struct Case {
    std::string text;
    JsonLimits limits;
    std::string value;  // compact text, or the error
    size_t top_elements;
  };
  const Case cases[] = {
      {"[1,2,3,4,5]", {.max_top_elements = 2}, "[1,2]", 5},
      {R"([1,[2,[3]],{"a":[4],"a":5},"s\n",6])", {.max_top_elements = 1}, "[1]", 5},
      {"[]", {.max_top_elements = 0}, "[]", 0},
      {"[1,2,}", {.max_top_elements = 1}, "syntax error", 0},
      {"[1,2,1e999]", {.max_top_elements = 1}, "number out of range", 0},
      {"[1,2,3]", {.max_values = 4}, "[1,2,3]", 3},
      {"[1,2,3,4]", {.max_values = 4}, "more than 4 values", 0},
      {R"({"a":{"b":[1]}})", {.max_values = 3}, "more than 3 values", 0},
      {"[1,2,3,4,5,6]", {.max_values = 3, .max_top_elements = 2}, "[1,2]", 6},
      {R"({"n":5})", {.max_values = 2, .max_top_elements = 0}, R"({"n":5})", 0},
  };
  for (const Case& c : cases) {
    for (bool mapped : {false, true}) {
      SCOPED_TRACE(c.text);
      JsonLimits limits = c.limits;
      limits.map_large_blocks = mapped;
      JsonReader reader(limits);
      reader.write(c.text);
      auto parsed = reader.finish();
      if (!parsed.ok()) {
        EXPECT_EQ(parsed.error().display(), c.value);
        continue;
      }
      EXPECT_EQ(to_compact_json(parsed->value), c.value);
      EXPECT_EQ(parsed->top_elements, c.top_elements);
    }
  }
}

// Counting, the head and the pieces are the writer's text, whatever its
// length, for a value and for an array on its own.
TEST(JsonWriterTest, SizeHeadAndPiecesAreTheText) {
  json::array long_array;
  for (int i = 0; i < 20000; ++i) long_array.emplace_back(json::string(std::string(i % 50, 'a' + i % 26) + "\n\xc3\xa9"));
  const json::value values[] = {
      nullptr, 12.5, json::string(std::string(200000, '"')),
      json::value({{"b", long_array}, {"a", json::object{{"y", -1}, {"x", 18446744073709551615ull}}}}),
  };
  auto check = [](const auto& v, const std::string& text) {
    EXPECT_EQ(compact_json_size(v), text.size());
    for (size_t limit : {size_t{0}, size_t{5}, size_t{1024}, text.size(), text.size() + 10}) {
      JsonHead head = compact_json_head(v, limit);
      EXPECT_EQ(head.size, text.size());
      EXPECT_EQ(head.text, text.substr(0, limit));
    }
    std::string joined;
    size_t pieces = 0;
    write_compact_json(v, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), kJsonPieceBytes);
      EXPECT_FALSE(piece.empty());
      joined += piece;
      ++pieces;
    });
    EXPECT_EQ(joined, text);
    EXPECT_EQ(pieces, (text.size() + kJsonPieceBytes - 1) / kJsonPieceBytes);
  };
  for (const json::value& v : values) check(v, to_compact_json(v));
  check(long_array, to_compact_json(json::value(long_array)));
  json::string into(large_block_storage());
  append_json(into, values[3]);
  EXPECT_EQ(std::string_view(into), to_compact_json(values[3]));
}

}  // namespace
}  // namespace quarvex::util
