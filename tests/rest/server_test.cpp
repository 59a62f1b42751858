// The REST server's transport over a stub router: exact headers, framing
// (keep-alive, pipelining, HTTP/1.0, HEAD, chunked bodies, 100-continue),
// the size bounds, the Unix socket's stale file, and the drain at the stop.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rest/server.h"
#include "http_client.h"

namespace quarvex::rest {
namespace {

using testing::RawClient;
using testing::RawResponse;

// A request that blocks until the test releases it.
struct Gate {
  // Guards both flags, which the thread running the router and the test's thread use to meet.
  std::mutex mu;
  // Shared by both directions, hence notify_all and a predicate in each wait: a wake-up meant for
  // the other side changes nothing.
  std::condition_variable cv;
  // Neither flag is ever reset, so a gate holds requests back only until its first release; later
  // ones pass straight through.
  bool entered = false;
  bool released = false;

  void enter_and_wait() {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Returns once a request is inside the router, and at once if that has already happened.
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // May come before a request waits, or more than once: the flag stays set, so TearDown can
  // release a gate the test has released already.
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

HttpResult<Response> stub_router(const Request& r, Gate* gate) {
  if (r.target == "/text") return http_message("5", 10);
  if (r.target == "/json") return json_response("{\"a\":1}", kTtlImmutable);
  if (r.target == "/bin") return binary_response(std::string("\0\x01\xff", 3), 5);
  if (r.target == "/echo") return http_message(fmt::format("{} {}", r.method, r.body), 0);
  if (r.target == "/slow" && gate != nullptr) {
    gate->enter_and_wait();
    return http_message("slow done", 10);
  }
  return HttpError::not_found("Block not found \"x\"");
}

// A fresh directory for one socket, named by the test process and a digest
// of `name` (a test's name can be 60 characters, and a socket's path has
// room for 107 bytes, under a temporary directory that may itself be deep:
// then /tmp is used); a death test's child (re-run from the start) uses its
// parent's, which removes it.
std::string temp_socket_path(const std::string& name) {
  const bool death_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const pid_t owner = death_child ? ::getppid() : ::getpid();
  std::filesystem::path base = ::testing::TempDir();
  if (base.native().size() > 48) base = "/tmp";
  const auto digest = static_cast<uint32_t>(std::hash<std::string>{}(name));
  auto dir = base / fmt::format("qv-rest-{}-{:08x}", owner, digest);
  if (!death_child) std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return (dir / "rest.sock").string();
}

void remove_socket_dir(const std::string& path) {
  std::error_code ec;
  // Takes the whole directory, not just the socket. The error code overload keeps a failed cleanup
  // from throwing out of a test that has otherwise finished.
  if (!path.empty()) std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
}

class RestServerTest : public ::testing::Test {
 protected:
  // Serves the stub router on a socket named after the running test. The handler captures the
  // fixture for its gate, so the server has to be stopped before the fixture is destroyed;
  // TearDown does that.
  void start(std::optional<std::string> cors = std::nullopt) {
    path_ = temp_socket_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto config = std::make_shared<Config>();
    config->http_socket_file = path_;
    config->cors = std::move(cors);
    handle_.emplace(start_server(config, [this](const Request& r) {
      return stub_router(r, &gate_);
    }));
  }
  void TearDown() override {
    // The gate opens first because the stop waits for requests in progress: one still held in
    // "/slow", say after a failed assertion, would block it for good.
    gate_.release();
    // Empty when a test ran its own server or has already stopped this one.
    if (handle_) std::move(*handle_).stop();
    remove_socket_dir(path_);
  }
  // Each call opens a new connection to the same server.
  RawClient client() { return RawClient::connect_unix(path_); }

  std::string path_;
  Gate gate_;
  std::optional<Handle> handle_;
};

// Matches the shape of the date only, as its value changes from run to run.
const std::regex kDate(R"(date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");

TEST_F(RestServerTest, ExactHeadersOfEachFormInTheirOrder) {
  start();
  RawClient c = client();
  struct Case {
    std::string target;
    std::string head;  // with the date line left out
    std::string body;
  };
  const Case cases[] = {
      {"/text",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncache-control: public, max-age=10\r\n"
       "content-length: 1\r\n",
       "5"},
      {"/json",
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
       "cache-control: public, max-age=157784630\r\ncontent-length: 7\r\n",
       "{\"a\":1}"},
      {"/bin",
       "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n"
       "cache-control: public, max-age=5\r\ncontent-length: 3\r\n",
       std::string("\0\x01\xff", 3)},
      // Failures carry no cache-control; the text goes out unescaped.
      {"/nothing",
       "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\ncontent-length: 19\r\n",
       "Block not found \"x\""},
  };
  // All cases share one connection, so a body longer or shorter than its content-length would also
  // upset the answer after it.
  for (const Case& k : cases) {
    c.send("GET " + k.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r) << k.target;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r->head, m, kDate)) << r->head;
    std::string without_date = r->head;
    // The extra 2 removes the line's CRLF along with the date.
    without_date.erase(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)) + 2);
    EXPECT_EQ(without_date, k.head) << k.target;
    // The date is the last header: nothing follows it on a kept connection.
    EXPECT_EQ(static_cast<size_t>(m.position(0) + m.length(0) + 2), r->head.size());
    EXPECT_EQ(r->body, k.body);
  }
}

TEST_F(RestServerTest, CorsHeaderOnEveryAnswerAfterCacheControl) {
  // A tab is allowed inside the value and goes out unchanged, unlike the newline that stops the
  // server in the death test below.
  start("https://explorer.example\tx");
  RawClient c = client();
  c.send("GET /text HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\nOPTIONS /text HTTP/1.1\r\n\r\n");
  auto ok = c.read_response();
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->head.find("cache-control: public, max-age=10\r\n"
                          "access-control-allow-origin: https://explorer.example\tx\r\n"
                          "content-length: 1\r\n"),
            std::string::npos)
      << ok->head;
  // The 404 and the answer to OPTIONS, in the order they were sent.
  for (int i = 0; i < 2; ++i) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_header("access-control-allow-origin: https://explorer.example\tx"));
  }
}

TEST_F(RestServerTest, NoCorsHeaderWithoutTheSetting) {
  start();
  RawClient c = client();
  c.send("GET /text HTTP/1.1\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  // Searching for the bare prefix rules out the other headers of that family too.
  EXPECT_EQ(r->head.find("access-control"), std::string::npos);
}

TEST_F(RestServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  RawClient c = client();
  std::string batch;
  for (int i = 0; i < 5; ++i) {
    // The body is a single digit, matching the declared length of 1. It numbers the answers, and a
    // framing error of one byte would spoil the next request line.
    batch += "POST /echo HTTP/1.1\r\ncontent-length: 1\r\n\r\n" + std::to_string(i);
  }
  c.send(batch);
  for (int i = 0; i < 5; ++i) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST " + std::to_string(i));
  }
  // A failure leaves the connection usable.
  c.send("GET /nothing HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_response()->status, 404);
  EXPECT_EQ(c.read_response()->status, 200);
}

TEST_F(RestServerTest, Http10ClosesAfterTheAnswerUnlessAskedToKeepAlive) {
  start();
  {
    RawClient c = client();
    // No Connection header: in HTTP/1.0 that means one answer and then the close.
    c.send("GET /text HTTP/1.0\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_TRUE(c.closed_without_data());
  }
  RawClient c = client();
  c.send("GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  // HTTP/1.0 does not keep connections by default, so the server has to confirm that it will.
  EXPECT_TRUE(r->has_header("connection: keep-alive"));
  // Only a connection that really stayed open can answer this second request.
  c.send("GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(c.read_response());
}

TEST_F(RestServerTest, HeadAnswersWithoutBodyAndKeepsTheConnection) {
  start();
  RawClient c = client();
  c.send("HEAD /nothing HTTP/1.1\r\n\r\n");
  // The flag tells the client not to wait for the body that content-length announces.
  auto r = c.read_response(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // 19 is the length of the text a GET would get: 16 for "Block not found " and 3 for the quoted
  // x.
  EXPECT_TRUE(r->has_header("content-length: 19"));
  // Had a body been sent, it would now stand in front of this answer.
  c.send("GET /text HTTP/1.1\r\n\r\n");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(next->body, "5");
}

TEST_F(RestServerTest, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  start();
  RawClient c = client();
  // The body is held back until the interim answer is in; a server that waited for the body first
  // would leave both sides waiting.
  c.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\ncontent-length: 3\r\n\r\n");
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n");
  c.send("abc");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST abc");
}

TEST_F(RestServerTest, ChunkedBodiesArriveByteExactAndBrokenChunkingClosesSilently) {
  start();
  RawClient c = client();
  using namespace std::string_view_literals;
  // The sv suffix keeps the literal's full length; as a C string it would end at the NUL in the
  // second chunk. The chunks carry 3 and 2 bytes, and the newline inside the first is data, not
  // framing.
  c.send(
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nab\n\r\n2\r\n\0z\r\n0\r\n\r\n"sv);
  auto r = c.read_response();
  ASSERT_TRUE(r);
  // 10 bytes: 5 for "POST ", then 3 and 2 from the chunks.
  EXPECT_EQ(r->body, std::string("POST ab\n\0z", 10));
  // "zz" is no hexadecimal chunk size. The connection just ends, with no error answer before it.
  c.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n");
  EXPECT_TRUE(c.closed_without_data());
}

TEST_F(RestServerTest, LargeBodiesPassAndOverLongHeadsAndBodiesAreRefused) {
  start();
  {
    RawClient c = client();
    const std::string body(2 << 20, 'x');
    c.send("POST /echo HTTP/1.1\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    // The echo puts "POST " in front, 5 bytes more than the 2 MiB sent.
    EXPECT_EQ(r->body.size(), body.size() + 5);
  }
  {
    // Refused from the declared length, before any of the body is read.
    RawClient c = client();
    // One byte over 32 MiB, and no body follows, so an answer can only rest on the header.
    c.send("POST /echo HTTP/1.1\r\ncontent-length: " + std::to_string((32 << 20) + 1) +
           "\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(r->has_header("connection: close"));
  }
  {
    RawClient c = client();
    // Here the request line alone passes 32 MiB, which is answered as a head too large (431), not
    // as a body too large (413).
    c.send("GET /text?tx=" + std::string((32 << 20) + 16, 'a') + " HTTP/1.1\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  // The server serves on.
  RawClient c = client();
  c.send("GET /text HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_response()->status, 200);
}

TEST_F(RestServerTest, FieldsOfAnyLengthWithinTheHeadBoundAreReadAndDropped) {
  start();
  // Past 64 KiB a field could not be kept in a parsed message; these are
  // read for the framing alone.
  const std::string name(70000, 'n');
  const std::string value(1 << 20, 'v');
  RawClient c = client();
  c.send("POST /echo HTTP/1.1\r\n" + name + ": 1\r\nX-Long: " + value +
         "\r\ncontent-length: 2\r\n\r\nokGET /text HTTP/1.1\r\n\r\n");
  auto echoed = c.read_response();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "POST ok");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "5");
}

TEST_F(RestServerTest, StaleSocketFileIsReplacedAndKeptAfterTheStop) {
  // Set by hand since start() is not used; client() and TearDown both work from this path.
  path_ = temp_socket_path("stale");
  {
    // A socket file left by a run that ended without removing it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    // Binding creates the file and closing the descriptor does not remove it, so a plain second
    // bind to the path would fail with the address in use.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  auto config = std::make_shared<Config>();
  config->http_socket_file = path_;
  // A local handle, stopped below; handle_ stays empty and TearDown has nothing to stop.
  Handle h = start_server(config, [](const Request& r) { return stub_router(r, nullptr); });
  {
    RawClient c = client();
    c.send("GET /text HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_response()->status, 200);
  }
  std::move(h).stop();
  struct stat st {};
  // The stop leaves the socket file in place, and the next start replaces it as this one did.
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(RestServerDeathTest, FileOfAnotherKindAtTheSocketPathIsFatalAndLeftIntact) {
  // The child starts as a fresh process instead of a fork of this one, which matters for code that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = temp_socket_path("regular");
  std::ofstream(path) << "keep me";
  auto config = std::make_shared<Config>();
  config->http_socket_file = path;
  // The block runs in the child alone. The sleep gives a failure on another thread time to end the
  // process; if none comes, the block runs to its end and the expectation fails.
  EXPECT_EXIT(
      {
        Handle h = start_server(config, [](const Request& r) { return stub_router(r, nullptr); });
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::ExitedWithCode(1), "Server::bind_unix failed: Address already in use");
  // Read back in the parent, after the child has died, to show that the file was neither replaced
  // nor truncated.
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  remove_socket_dir(path);
}

TEST(RestServerDeathTest, CorsWithAControlCharacterStopsBeforeListening) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = temp_socket_path("cors");
  auto config = std::make_shared<Config>();
  config->http_socket_file = path;
  // A newline inside a header value would end the header line early, so the setting is refused at
  // the start.
  config->cors = "a\nb";
  EXPECT_EXIT(
      {
        Handle h = start_server(config, [](const Request& r) { return stub_router(r, nullptr); });
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::ExitedWithCode(1), "invalid --cors value");
  // The missing socket file shows that the check came before the bind.
  EXPECT_FALSE(std::filesystem::exists(path));
  remove_socket_dir(path);
}

// A failed accept on the Unix socket ends the REST server alone; the stop
// that comes later is no fault and finds the thread ended.
TEST(RestServerDeathTest, FailedUnixAcceptEndsTheServerAndALaterStopJoins) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's runtime aborts when it cannot open descriptors.
  GTEST_SKIP() << "descriptor exhaustion under a sanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = temp_socket_path("emfile");
  auto config = std::make_shared<Config>();
  config->http_socket_file = path;
  EXPECT_EXIT(
      {
        Handle h = start_server(config, [](const Request& r) { return stub_router(r, nullptr); });
        {
          // Answered, so the server is accepting (and has made what its
          // connections need) before the descriptors run out.
          RawClient probe = RawClient::connect_unix(path);
          probe.send("GET /text HTTP/1.1\r\n\r\n");
          if (!probe.read_response()) std::exit(4);
        }
        int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int sockets = ::open("/proc/self/net/unix", O_RDONLY);
        // No descriptor is left for the server's accept.
        const int next = ::open("/dev/null", O_RDONLY);
        ::close(next);
        rlimit old{};
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(next);
        ::setrlimit(RLIMIT_NOFILE, &low);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.data(), path.size());
        ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // The server ends on its own: its listening socket leaves the
        // kernel's table, read through a descriptor opened beforehand.
        bool ended = false;
        for (int i = 0; i < 400 && !ended; ++i) {
          std::string table(1 << 20, '\0');
          ssize_t n = ::pread(sockets, table.data(), table.size(), 0);
          ended = n >= 0 && table.substr(0, static_cast<size_t>(n)).find(path) == std::string::npos;
          if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::setrlimit(RLIMIT_NOFILE, &old);
        std::move(h).stop();
        std::exit(ended ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "server error: error accepting connection: Too many open files");
  remove_socket_dir(path);
}

TEST_F(RestServerTest, StopDrainsRequestsInProgressAndClosesIdleConnections) {
  start();
  RawClient idle = client();
  idle.send("GET /text HTTP/1.1\r\n\r\n");
  // The answer proves that the server has taken this connection, which now sits idle between
  // requests.
  ASSERT_TRUE(idle.read_response());
  RawClient busy = client();
  // A slow request with a second one pipelined behind it.
  busy.send("GET /slow HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\n");
  // Without this wait the stop could begin before the slow request reached the router, and there
  // would be nothing in progress to drain.
  gate_.wait_entered();

  std::atomic<bool> stopped{false};
  // The stop blocks until the drain is done, so it needs its own thread while this one checks the
  // state in between and opens the gate.
  std::thread stopper([&] {
    std::move(*handle_).stop();
    stopped = true;
  });
  // The idle connection ends at once, while the slow request still runs.
  EXPECT_TRUE(idle.closed_without_data());
  // Cannot be true yet: the gate is still closed, and the stop is waiting for the request behind
  // it.
  EXPECT_FALSE(stopped);
  // No new connection is accepted once the stop has begun.
  EXPECT_FALSE(testing::can_connect_unix(path_));

  gate_.release();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  // The answer in progress is finished in full but announces the close, so the client knows to
  // send nothing more here.
  EXPECT_TRUE(r->has_header("connection: close"));
  // The pipelined request is never answered.
  EXPECT_TRUE(busy.closed_without_data());
  // Joined before handle_ is reset, as the thread works on that handle.
  stopper.join();
  EXPECT_TRUE(stopped);
  // Emptied so that TearDown does not stop the same server a second time.
  handle_.reset();
}

}  // namespace
}  // namespace quarvex::rest
