/*
 * Runs descriptor ownership, whole-buffer writes, line reading and listener set-up against real
 * kernel sockets. The I/O tests join a writer to a reader over a connected Unix pair, and where
 * the data may outgrow the socket buffer one side runs on its own thread, so that neither waits
 * for the other forever. The listener tests bind to loopback with port 0, read back the port the
 * kernel chose, and then bind that port again to see whether sharing is allowed. Failures are
 * compared by their exact text.
 */
#include "util/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <boost/json/string.hpp>
#include <gtest/gtest.h>

#include "util/json.h"

namespace quarvex::util {
namespace {

// F_GETFD fails on a closed number. The kernel hands out freed numbers again, so the answer means
// something only before another descriptor is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two connected stream sockets, each owned.
std::pair<Fd, Fd> socket_pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {Fd(sv[0]), Fd(sv[1])};
}

TEST(FdTest, ClosesOnceWhoeverHoldsIt) {
  auto [a, b] = socket_pair();
  const int raw = a.get();
  Fd moved(std::move(a));
  // Reads a moved-from object on purpose: the move has to leave the source empty, or two owners
  // would close one number.
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(moved.get(), raw);
  Fd assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(is_open(raw));
  {
    Fd last(std::move(assigned));
  }
  EXPECT_FALSE(is_open(raw));
  // Assigning over a held descriptor closes the old one.
  auto [c, d] = socket_pair();
  // The raw number is noted first, since after the assignment c holds the descriptor that was d's.
  const int old = c.get();
  c = std::move(d);
  EXPECT_FALSE(is_open(old));
  EXPECT_TRUE(c.valid());
  // release() hands the descriptor over without closing it.
  int kept = c.release();
  EXPECT_FALSE(c.valid());
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(WriteAllTest, WritesEverythingAndReportsAGonePeerWithoutASignal) {
  auto [a, b] = socket_pair();
  // More than a socket buffer holds: the write must loop.
  std::string data(1 << 22, 'x');
  std::string got;
  // Drains the pair while the main thread writes; with nobody reading, the 4 MiB write would block
  // once the socket buffer is full.
  std::thread reader([&, fd = b.get()] {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(write_all(a.get(), data), 0);
  ::shutdown(a.get(), SHUT_WR);
  // The reader's loop ends when recv returns 0, which the shutdown of the sending side brings
  // about; without it this join would hang.
  reader.join();
  EXPECT_EQ(got.size(), data.size());

  // SIGPIPE left at its default would end the test process here.
  ::signal(SIGPIPE, SIG_DFL);
  b.reset();
  EXPECT_EQ(write_all(a.get(), "after the peer left"), EPIPE);
}

// Lines as the reader returns them (whole, or joined from their pieces),
// then its first error (if any), which an over-long line marks as such.
std::vector<std::string> read_all(std::string_view input, size_t cap, std::string* error, bool pieces = false) {
  auto [a, b] = socket_pair();
  // The thread owns the sending end and closes it after the last byte, which is how the reader
  // sees the end of input.
  std::thread writer([&, fd = std::move(a)]() mutable {
    EXPECT_EQ(write_all(fd.get(), input), 0);
    fd.reset();
  });
  LineReader r(b.get(), cap);
  std::vector<std::string> lines;
  for (;;) {
    std::optional<std::string> line;
    // One round leaves one of three results: an error in st, a line in line, or neither of them at
    // the end of the input. An empty line is still a line, so the optional and not the text
    // decides.
    Status st;
    if (pieces) {
      std::vector<boost::json::string> got;
      auto more = r.read_pieces(got);
      if (!more) {
        st = more.take_error();
      } else if (*more) {
        line.emplace();
        for (const auto& piece : got) {
          EXPECT_LE(piece.size(), LineReader::kPieceBytes);
          *line += std::string_view(piece);
        }
      } else {
        EXPECT_TRUE(got.empty());
      }
    } else {
      auto got = r.read_line();
      if (!got) {
        st = got.take_error();
      } else {
        line = std::move(*got);
      }
    }
    if (!st) {
      *error = st.error().display();
      EXPECT_EQ(r.too_long(), error->starts_with("line longer than"));
      break;
    }
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  // Closed before the join: after an error unread input may remain, and a writer blocked on a full
  // buffer would otherwise never return.
  b.reset();
  writer.join();
  return lines;
}

TEST(LineReaderTest, SplitsLinesUpToItsCap) {
  struct Case {
    const char* name;
    std::string input;
    size_t cap;
    std::vector<std::string> lines;
    std::string error;
  };
  const std::string big(3 * LineReader::kBufferSize + 5, 'a');
  // The cap covers the terminator: "12345" and its LF are 6 bytes and pass a cap of 6, while
  // "123456" and its LF are 7 and fail. Lines before the failing one are still returned.
  const Case cases[] = {
      {"lf, crlf and an unterminated last line", "one\ntwo\r\n\nthree", 100,
       {"one", "two", "", "three"}, ""},
      {"a bare cr stays", "a\rb\n", 100, {"a\rb"}, ""},
      {"nothing", "", 100, {}, ""},
      {"a line across several buffers", big + "\nz\n", big.size() + 1, {big, "z"}, ""},
      {"the cap counts the lf", "12345\n", 6, {"12345"}, ""},
      {"one byte over the cap", "ok\n123456\n", 6, {"ok"}, "line longer than 6 bytes"},
      {"an unterminated line over the cap", "1234567", 6, {}, "line longer than 6 bytes"},
      {"bytes are not checked", "\xff\xfe\n", 100, {"\xff\xfe"}, ""},
  };
  for (const auto& c : cases) {
    for (bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pieces ? ", in pieces" : ""));
      std::string error;
      EXPECT_EQ(read_all(c.input, c.cap, &error, pieces), c.lines);
      EXPECT_EQ(error, c.error);
    }
  }
}

// A line longer than a piece is cut into full pieces, none of which ends
// inside a character, wherever the characters fall.
TEST(LineReaderTest, PiecesEndOnCharacters) {
  // The repeated group is 10 bytes long, with characters of 3, 4, 2 and 1 bytes; each shift moves
  // them by one byte against the piece boundary.
  for (size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    std::string line(shift, 'a');
    while (line.size() < 3 * LineReader::kPieceBytes) line += "\xe2\x82\xac" "\xf0\x9f\x98\x80" "\xc3\xa9" "z";
    auto [a, b] = socket_pair();
    std::thread writer([&, fd = a.get()] { EXPECT_EQ(write_all(fd, line + "\r\n"), 0); });
    // The two extra bytes are the CR and LF, which count towards the cap.
    LineReader r(b.get(), line.size() + 2);
    std::vector<boost::json::string> pieces;
    auto got = r.read_pieces(pieces);
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // joinable thread ends the process.
    writer.join();
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(*got);
    ASSERT_GE(pieces.size(), 4u);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Full, but for the bytes of a character moved on to the next.
      if (i + 1 < pieces.size()) {
        // At most three bytes of a four-byte character can stand before the cut, so a piece falls
        // short by no more than that.
        EXPECT_GE(pieces[i].size(), LineReader::kPieceBytes - 3);
      }
      EXPECT_TRUE(valid_utf8(pieces[i]));
      joined += std::string_view(pieces[i]);
    }
    EXPECT_EQ(joined, line);
  }
}

TEST(LineReaderTest, KnowsWhatIsBufferedPastALine) {
  auto [a, b] = socket_pair();
  ASSERT_EQ(write_all(a.get(), "first\nsecond"), 0);
  LineReader r(b.get(), 100);
  auto line = r.read_line();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(**line, "first");
  // Both parts were sent before the first read, so "second" is already in the reader's buffer
  // although it has no LF yet.
  EXPECT_TRUE(r.has_buffered());
}

TEST(LineReaderTest, ReceiveTimeOutIsAnError) {
  auto [a, b] = socket_pair();
  // 10000 microseconds, that is 10 ms. The peer stays open and silent, so the read can end only by
  // timing out.
  timeval tv{0, 10000};
  ::setsockopt(b.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  LineReader r(b.get(), 100);
  auto line = r.read_line();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().display(), "read timed out (Resource temporarily unavailable)");
}

SocketAddr loopback(uint16_t port) { return *SocketAddr::parse_literal("127.0.0.1:" + std::to_string(port)); }

uint16_t bound_port(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

TEST(CreateSocketTest, ReusePortLetsTwoSocketsShareAnAddress) {
  Fd a = create_socket(loopback(0));
  uint16_t port = bound_port(a.get());
  ASSERT_NE(port, 0);
  ASSERT_EQ(listen(a.get(), 8), 0);
  Fd b = create_socket(loopback(port));  // co-binds: both set SO_REUSEPORT
  EXPECT_EQ(bound_port(b.get()), port);
  int flags = fcntl(b.get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  // Starts at -1 so that a failed getsockopt cannot pass for an option that is off.
  int reuseaddr = -1;
  socklen_t len = sizeof reuseaddr;
  getsockopt(b.get(), SOL_SOCKET, SO_REUSEADDR, &reuseaddr, &len);
  EXPECT_EQ(reuseaddr, 0);
}

TEST(CreateSocketTest, Ipv6Address) {
  auto addr = SocketAddr::parse_literal("[::1]:0");
  ASSERT_TRUE(addr);
  // Tries the bind by hand first, because create_socket exits the process when it cannot bind, and
  // a host without IPv6 should skip the test.
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0 || bind(probe, addr->sockaddr_ptr(), addr->sockaddr_len()) != 0) {
    if (probe >= 0) close(probe);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  close(probe);
  Fd fd = create_socket(*addr);
  int domain = 0;
  socklen_t len = sizeof domain;
  getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len);
  EXPECT_EQ(domain, AF_INET6);
}

TEST(CreateSocketDeathTest, PortHeldWithoutReusePortStopsTheProcess) {
  // The threadsafe style runs the test again from its start in a fresh process, so the child binds
  // a holder of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  SocketAddr any = loopback(0);
  ASSERT_EQ(bind(holder, any.sockaddr_ptr(), any.sockaddr_len()), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  uint16_t port = bound_port(holder);
  EXPECT_EXIT(create_socket(loopback(port)), ::testing::ExitedWithCode(1),
              "cannot bind: Address already in use");
  close(holder);
}

TEST(ListenSocketTest, ListensAndNamesAFailure) {
  Fd fd = create_socket(loopback(0));
  ASSERT_TRUE(listen_socket(fd.get(), 511).ok());
  // A valid descriptor that is no socket makes listen fail.
  Fd not_a_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto st = listen_socket(not_a_socket.get(), 511);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "setting backlog failed");
}

TEST(OpenListenerTest, ASecondLiveListenerOnTheAddressFails) {
  auto first = open_listener(loopback(0), 16);
  ASSERT_TRUE(first.ok());
  uint16_t port = bound_port(first->get());
  // Here the clash comes back as an error to the caller, and first must stay alive until then to
  // keep the port taken.
  auto second = open_listener(loopback(port), 16);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "Address already in use");
}

}  // namespace
}  // namespace quarvex::util
