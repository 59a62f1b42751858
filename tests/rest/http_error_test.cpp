// HttpError: its debug form and the conversions of lower-layer failures.
#include <gtest/gtest.h>

#include "rest/http_error.h"

namespace quarvex::rest {
namespace {

// Pins the exact texts and statuses that HttpError's factories, check_utf8, from_error and
// json_error produce. The tests share no state: each builds its input in place and compares the
// result. The debug form comes first, where quotes, backslashes and newlines are escaped and 3 <<
// 20 = 3145728 slashes shrink to 1024 plus the full byte count.
TEST(HttpErrorTest, DebugFormQuotesAndEscapesTheMessageAndCutsItAtOneKiB) {
  auto debug = [](const HttpError& e) { return fmt::format("{}", e); };
  EXPECT_EQ(debug(HttpError::not_found("Block not found")), "HttpError(404, \"Block not found\")");
  EXPECT_EQ(debug(HttpError::bad_request("a\"b\\c\n")), "HttpError(400, \"a\\\"b\\\\c\\n\")");
  // A message echoing a long path: its first KiB, then its length.
  const std::string path(3 << 20, '/');
  EXPECT_EQ(debug(HttpError::not_found(path)),
            "HttpError(404, \"" + path.substr(0, 1024) + "\"... (3145728 bytes))");
}

TEST(HttpErrorTest, Utf8FaultsNameTheSequenceAndWhereItStarts) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view body;
    std::string message;  // "" for valid UTF-8
  };
  // The reported length is the part still valid before the offending byte, at least 1: f0 9f 98 41
  // fails at its fourth byte, so 3, while e0 80 80 already fails at its second, so 1. Input that
  // merely ends too early is called incomplete instead. The sv suffix keeps the NUL in the last
  // row, where a plain char pointer would stop after x.
  const Case cases[] = {
      {""sv, ""},
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"sv, ""},
      {"\xff"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"0123456789\xc3"sv, "incomplete utf-8 byte sequence from index 10"},
      {"a\xe0\x80\x80"sv, "invalid utf-8 sequence of 1 bytes from index 1"},  // overlong
      {"\xed\xa0\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xf0\x9f\x98\x41"sv, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xe2\x82z"sv, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf4\x90\x80\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xc0\xaf"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xf0\x9f\x98"sv, "incomplete utf-8 byte sequence from index 2"},
      {"\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\0y"sv, ""},
  };
  for (const Case& c : cases) {
    auto err = check_utf8(c.body);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err->message;
    } else {
      ASSERT_TRUE(err) << c.message;
      EXPECT_EQ(err->status, 400);
      EXPECT_EQ(err->message, c.message);
    }
  }
}

TEST(HttpErrorTest, SystemErrorsAnswerTheirTopDisplayTextOnly) {
  Error rejected(ErrorKind::rpc(-26, "min relay fee not met", "sendrawtransaction"));
  // context() wraps the RPC error, and the outer text alone is answered, so the inner reason stays
  // out of the message.
  Error wrapped = std::move(rejected).context("broadcast failed");
  EXPECT_EQ(from_error(wrapped).message, "broadcast failed");
  EXPECT_EQ(from_error(Error(ErrorKind::rpc(-26, "txn-mempool-conflict", "sendrawtransaction")))
                .message,
            "sendrawtransaction RPC error -26: txn-mempool-conflict");
  EXPECT_EQ(from_error(Error(ErrorKind::too_popular())).message, "Too many history entries");
  EXPECT_EQ(from_error(Error(ErrorKind::interrupt(15))).status, 400);
}

TEST(HttpErrorTest, JsonErrorsCarryTheirPositionWhenTheyHaveOne) {
  EXPECT_EQ(json_error("trailing comma", 2, 7).message, "trailing comma at line 2 column 7");
  EXPECT_EQ(json_error("writer failed", 0, 0).message, "writer failed");
}

}  // namespace
}  // namespace quarvex::rest
