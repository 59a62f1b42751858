/*
 * Checks the texts an error produces, how errors nest into cause chains, and how a failed Result
 * or Status takes on an outer error. Errors are built from an ErrorKind or from foreign text, then
 * read back through display, debug and display_chain, which prints the outermost error first and
 * one line per cause. Further tests cover lazy context, deep copies used across threads, and the
 * fatal exit. The chain and display texts are compared exactly, so a change of wording or
 * punctuation in the error code fails here.
 */
#include "errors.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quarvex {
namespace {

// A kind with its expected texts. The display form carries the details, the description is a fixed
// phrase for the kind (for Msg it is the message itself), and debug looks like the constructor
// call, with strings quoted and escaped.
struct KindCase {
  ErrorKind kind;
  std::string display;
  std::string description;
  std::string debug;
};

TEST(ErrorKindTest, DisplayDescriptionAndDebugOfEveryKind) {
  const KindCase cases[] = {
      {ErrorKind::msg("pruned node is not supported (use '-prune=0' bitcoind flag)"),
       "pruned node is not supported (use '-prune=0' bitcoind flag)",
       "pruned node is not supported (use '-prune=0' bitcoind flag)",
       R"x(Msg("pruned node is not supported (use '-prune=0' bitcoind flag)"))x"},
      {ErrorKind::connection("failed to read cookie from \"/x/.cookie\""),
       "Connection error: failed to read cookie from \"/x/.cookie\"", "Connection error",
       R"x(Connection("failed to read cookie from \"/x/.cookie\""))x"},
      {ErrorKind::rpc(-5, "Block not found", "getblock"), "getblock RPC error -5: Block not found",
       "RPC error", R"x(RpcError(-5, "Block not found", "getblock"))x"},
      {ErrorKind::rpc(7, "tab\there", "m"), "m RPC error 7: tab\there", "RPC error",
       R"x(RpcError(7, "tab\there", "m"))x"},
      {ErrorKind::interrupt(2), "Iterrupted by signal 2", "Interruption by external signal",
       "Interrupt(2)"},
      {ErrorKind::interrupt(15), "Iterrupted by signal 15", "Interruption by external signal",
       "Interrupt(15)"},
      {ErrorKind::too_popular(), "Too many history entries", "Too many history entries",
       "TooPopular"},
  };
  for (const auto& c : cases) {
    Error e(c.kind);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.description(), c.description);
    EXPECT_EQ(e.kind().debug(), c.debug);
    // Without a cause the chain is a single line that still ends in a newline.
    EXPECT_EQ(e.display_chain(), "Error: " + c.display + "\n");
    EXPECT_EQ(e.cause(), nullptr);
  }
}

TEST(DebugQuoteTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), R"x("a\"b\\c")x");
  EXPECT_EQ(debug_quote("l1\nl2\r\t"), R"x("l1\nl2\r\t")x");
  // The explicit length 3 keeps the zero byte and the x after it; built from the bare literal, the
  // string would end at the zero.
  EXPECT_EQ(debug_quote(std::string("n\0x", 3)), R"x("n\0x")x");
  // Controls that have no short escape are written in hex without leading zeros, so 0x01 gives 1
  // and not 01.
  EXPECT_EQ(debug_quote("\x01\x7f"), R"x("\u{1}\u{7f}")x");
  EXPECT_EQ(debug_quote("h\xc3\xa9"), "\"h\xc3\xa9\"");  // UTF-8 passes through
}

TEST(ErrorChainTest, ThreeDeepChainWithForeignCause) {
  Error io = Error::foreign("No such file or directory (os error 2)");
  // The foreign error is moved in and becomes the cause. The context call below then consumes this
  // error in turn and puts a Msg on top, giving three levels.
  Error cookie(ErrorKind::connection("failed to read cookie from \"/n/.cookie\""), std::move(io));
  Error top = std::move(cookie).context("daemon not available");
  EXPECT_EQ(top.display(), "daemon not available");
  EXPECT_EQ(top.display_chain(),
            "Error: daemon not available\n"
            "Caused by: Connection error: failed to read cookie from \"/n/.cookie\"\n"
            "Caused by: No such file or directory (os error 2)\n");
  // ASSERT is needed here because the next lines dereference the pointer; a null cause has to end
  // the test first.
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_TRUE(top.cause()->is(ErrorKind::Tag::Connection));
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_TRUE(top.cause()->cause()->is_foreign());
  // A foreign failure is none of our kinds, even though it carries a text.
  EXPECT_FALSE(top.cause()->cause()->is(ErrorKind::Tag::Msg));
  // The debug form joins the same three levels on one line. The foreign level has no kind name,
  // just its quoted text.
  EXPECT_EQ(top.debug(),
            R"x(Msg("daemon not available") caused by Connection("failed to read cookie from \"/n/.cookie\"") caused by "No such file or directory (os error 2)")x");
}

TEST(ErrorChainTest, CookieErrorChainIsTwoLines) {
  Error e(ErrorKind::connection("failed to read cookie from \"/d/.cookie\""),
          Error::foreign("No such file or directory"));
  EXPECT_EQ(e.display(), "Connection error: failed to read cookie from \"/d/.cookie\"");
  EXPECT_EQ(e.display_chain(),
            "Error: Connection error: failed to read cookie from \"/d/.cookie\"\n"
            "Caused by: No such file or directory\n");
}

// Both helpers rely on implicit conversion into Result: an Error gives a failed one, a plain int a
// successful one.
Result<int> failing() { return Error("inner"); }
Result<int> succeeding() { return 7; }

TEST(WrapTest, ContextIsBuiltOnlyOnFailure) {
  int calls = 0;
  // The callable builds the context and the counter records its runs: still 0 after the success,
  // then 1 after the failure. It may return a C string, a std::string or, as further down, an
  // ErrorKind.
  auto ok = wrap(succeeding(), [&] {
    ++calls;
    return "never";
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(calls, 0);

  auto bad = wrap(failing(), [&] {
    ++calls;
    return std::string("outer");
  });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bad.error().display_chain(), "Error: outer\nCaused by: inner\n");

  // A kind as context keeps its kind; the cause is the wrapped failure.
  Status s = wrap(Status(Error("refused")), [] { return ErrorKind::connection("node down"); });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Tag::Connection));
  EXPECT_EQ(s.error().cause()->display(), "refused");
}

TEST(ErrorTest, InterruptStaysRecognisableUnwrapped) {
  // The Error converts straight into a failed Status with no context around it, so the tag and the
  // signal number are readable at the top level without walking the causes.
  Status s = Error(ErrorKind::interrupt(15));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Tag::Interrupt));
  EXPECT_EQ(s.error().kind().signal, 15);
  EXPECT_EQ(s.error().display_chain(), "Error: Iterrupted by signal 15\n");
}

TEST(ErrorTest, CloneIsDeepAndMovesAcrossThreads) {
  Error e(ErrorKind::msg("a"), Error(ErrorKind::rpc(-28, "Loading", "getblockchaininfo")));
  // The clone must be taken before e is moved into the thread. Comparing the two chains afterwards
  // shows that the copy has its own cause and not a share of the moved one.
  Error copy = e.clone();
  std::string seen;
  // The thread writes seen and this function reads it after join, which orders the two accesses.
  std::thread t([moved = std::move(e), &seen] { seen = moved.display_chain(); });
  t.join();
  EXPECT_EQ(seen, "Error: a\nCaused by: getblockchaininfo RPC error -28: Loading\n");
  EXPECT_EQ(copy.display_chain(), seen);
}

TEST(FatalTest, PrintsAndAborts) {
  // The statement runs in a child process, so the test run survives it; the second argument is a
  // pattern looked for in the child's stderr.
  EXPECT_DEATH(fatal("missing outpoint X"), "missing outpoint X");
}

}  // namespace
}  // namespace quarvex
