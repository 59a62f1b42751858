// The REST server's transport: the listener, the HTTP/1 sessions and the
// drain at the stop.
//
// Threads: the REST thread runs `accept_ioc_` (the listener, the one-shot
// shutdown and the drain bookkeeping); the worker threads run `work_ioc_`,
// where each connection is a Session on a strand of its own and each
// request is answered synchronously, to its end, by the handler. A worker
// blocked in a slow request therefore never holds up accepting.
//
// A session is Idle (nothing buffered, waiting for the next request's first
// byte), Reading, Handling or Writing. At the stop, Idle sessions close at
// once; the others finish their request, answer it with "connection: close"
// and close. When the last session is gone the REST thread ends.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "rest/server.h"
#include "util/mod.h"
#include "util/socket.h"

namespace quarvex::rest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// Bounds on what one request may make the server hold: far above any valid
// request (GET /broadcast carries a whole transaction in its query string,
// a package up to 25 of them in its body), far below what would exhaust
// memory.
constexpr uint64_t kHeadLimit = 32u << 20;
constexpr uint64_t kBodyLimit = 32u << 20;
// An idle connection keeps a read buffer of at most this much; one grown by
// a long request is given back before the request is answered.
constexpr size_t kIdleBufferMax = 64 << 10;
constexpr int kTcpBacklog = 511;
constexpr int kUnixBacklog = 1024;
// A drain must end: a request still arriving (or an answer the client does
// not read) when the stop begins gets this long before its connection is cut.
constexpr auto kDrainGrace = std::chrono::seconds(30);
// How long a closing connection waits for the client's end after its own,
// so that unread bytes do not turn the close into a reset that could
// destroy the answer at the client.
constexpr auto kLingerTime = std::chrono::seconds(2);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of locale.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm g{};
  gmtime_r(&now, &g);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[g.tm_wday], g.tm_mday,
                     kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

// A header value may hold TAB and any byte but the other control characters.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

size_t worker_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<size_t>(n);
}

std::string os_text(int err) { return std::strerror(err); }

// The memory of what a request can make as large as its bounds: the read
// buffer, the target and the body. Blocks of 256 KiB and more are
// mapped from the system and unmapped when freed, so that they go back to
// it at once; from the C library's allocator, whose arenas belong to
// whichever worker thread served the request, a grown buffer (and every
// smaller one it grew out of) would stay in the process after the request.
template <class T>
struct RequestAllocator {
  using value_type = T;
  static constexpr size_t kMappedMin = 256 << 10;

  RequestAllocator() = default;
  template <class U>
  RequestAllocator(const RequestAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n * sizeof(T) < kMappedMin) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kMappedMin) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const RequestAllocator<U>&) const noexcept {
    return true;
  }
};

using ReadBuffer = beast::basic_flat_buffer<RequestAllocator<char>>;
using RequestText = std::basic_string<char, std::char_traits<char>, RequestAllocator<char>>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// One request, read by Beast's HTTP/1 parser into what the router is given
// and no more: the method, the target, the body, and whether the client
// waits for "100 Continue". The parser reads the framing fields
// (Content-Length, Transfer-Encoding, Connection) itself; every other field
// is dropped as it is read, so that none takes memory of its own and none
// can be too long to keep (a field of a message kept whole holds at most
// 64 KiB, and Beast throws past that).
class RequestReader final : public http::basic_parser<true> {
 public:
  http::verb method = http::verb::unknown;
  RequestText method_text;
  RequestText target;
  RequestText body;
  unsigned version = 11;
  bool expects_continue = false;

 private:
  void on_request_impl(http::verb verb, beast::string_view method_str, beast::string_view target_str,
                       int http_version, error_code&) override {
    method = verb;
    method_text.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = static_cast<unsigned>(http_version);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called on a request parser
  }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    std::string_view v = view(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (name == http::field::expect && beast::iequals(v, "100-continue")) expects_continue = true;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    // Within the body limit, which the parser checks first. Mapped pages
    // take memory only once they are written.
    if (length) body.reserve(*length);
  }
  size_t on_body_impl(beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

class Server;

// What the server needs of a session of either socket type.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Asks the session to close: at once when Idle, after its answer otherwise.
  virtual void begin_stop() = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<const Config> config, Handler handler)
      : config_(std::move(config)),
        handler_(std::move(handler)),
        accept_guard_(asio::make_work_guard(accept_ioc_)),
        work_guard_(asio::make_work_guard(work_ioc_)),
        pause_timer_(accept_ioc_) {}

  const Config& config() const { return *config_; }

  // Binds the listener of the configuration; failures end the process.
  void bind();
  void start_workers();
  // Runs the REST thread's part until the server has ended, then joins the
  // workers.
  void run();
  // Starts the drain; on the REST thread. Idempotent.
  void begin_shutdown();

  // Runs the handler on the calling worker: the router's answer, or the
  // plain-text answer of its failure, with the CORS header's value.
  Response answer(const Request& request) const;

  void add_session(const std::shared_ptr<SessionBase>& s);
  void remove_session(SessionBase* s);

  asio::io_context& accept_ioc() { return accept_ioc_; }
  bool draining() {
    std::lock_guard<std::mutex> lock(mu_);
    return draining_;
  }

 private:
  void accept_tcp();
  void accept_unix();
  template <class Socket>
  void start_session(Socket socket);
  void finish();

  const std::shared_ptr<const Config> config_;
  const Handler handler_;

  asio::io_context accept_ioc_;
  asio::io_context work_ioc_;
  // Accessed on the REST thread only.
  asio::executor_work_guard<asio::io_context::executor_type> accept_guard_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  std::optional<tcp::acceptor> tcp_acceptor_;
  std::optional<unix_stream::acceptor> unix_acceptor_;
  asio::steady_timer pause_timer_;
  bool finished_ = false;
  std::vector<std::thread> workers_;  // started and joined by the REST thread

  // Protected by mu_: taken by the REST thread and by the workers when a
  // session ends.
  std::mutex mu_;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
  bool draining_ = false;
};

template <class Socket>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Socket>> {
 public:
  Session(std::shared_ptr<Server> server, Socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
  ~Session() override { server_->remove_session(this); }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = this->shared_from_this()] { self->next(); });
  }

  void begin_stop() override {
    // Set at once, not on the strand: a handler running now must see it
    // when its answer is framed.
    stopping_ = true;
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
      if (self->phase_ == Phase::Idle) {
        error_code ignored;
        self->socket_.close(ignored);
      } else {
        self->arm_drain_timer();
      }
    });
  }

 private:
  enum class Phase { Idle, Reading, Handling, Writing, Closing };

  // Reads the next request: pipelined bytes are already buffered, else the
  // session waits Idle for the first byte.
  void next() {
    if (stopping_) return close();
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(kBodyLimit);
    if (buffer_.size() > 0) return read_head();
    phase_ = Phase::Idle;
    socket_.async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      if (ec || self->stopping_) return self->close();
      self->read_head();
    });
  }

  void read_head() {
    phase_ = Phase::Reading;
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = this->shared_from_this()](error_code ec, size_t) {
                              self->on_head(ec);
                            });
  }

  void on_head(error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) return refuse(413, "Payload Too Large");
    if (ec) return close();
    if (parser_->version == 11 && parser_->expects_continue && !parser_->is_done()) {
      // Without this interim answer curl waits a second before sending.
      continue_.emplace(http::status::continue_, 11);
      return http::async_write(socket_, *continue_,
                               [self = this->shared_from_this()](error_code ec, size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return handle();
    http::async_read(socket_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, size_t) {
                       if (ec == http::error::body_limit) {
                         return self->refuse(413, "Payload Too Large");
                       }
                       // A body that cannot be read to its end gets no answer.
                       if (ec) return self->close();
                       self->handle();
                     });
  }

  void handle() {
    phase_ = Phase::Handling;
    // The head has been parsed out of the buffer; only pipelined bytes are
    // left in it. A buffer grown for a long head goes before the answer is
    // built, so that the two are not held at once (and an idle connection
    // never keeps one).
    if (buffer_.capacity() > kIdleBufferMax) buffer_.shrink_to_fit();
    const RequestReader& req = *parser_;
    Response response = server_->answer(Request{req.method_text, req.target, req.body});
    const unsigned version = req.version;
    const bool keep_alive = req.keep_alive() && !stopping_;
    const bool head = req.method == http::verb::head;
    // The request goes before its answer is written.
    parser_.reset();
    write(std::move(response), version, keep_alive, head);
  }

  // An over-long head or body: a plain answer, then the connection closes
  // without reading the rest.
  void refuse(unsigned status, std::string_view text) {
    Response r;
    r.status = static_cast<uint16_t>(status);
    r.content_type = kTextPlain;
    r.body = std::string(text);
    write(std::move(r), 11, false, false);
  }

  void write(Response r, unsigned version, bool keep_alive, bool head) {
    auto& res = res_.emplace();
    res.version(version);
    res.result(r.status);
    // Names are set as strings: Beast's typed setters write them in
    // canonical case, and every name here is lowercase.
    res.set("content-type", r.content_type);
    if (r.ttl) res.set("cache-control", fmt::format("public, max-age={}", *r.ttl));
    const auto& cors = server_->config().cors;
    if (cors) res.set("access-control-allow-origin", *cors);
    res.set("content-length", std::to_string(r.body.size()));
    res.set("date", http_date());
    if (!keep_alive && version >= 11) res.set("connection", "close");
    if (keep_alive && version < 11) res.set("connection", "keep-alive");
    // A HEAD answer has the length of the body it does not send.
    if (!head) res.body() = std::move(r.body);
    close_after_ = !keep_alive;
    phase_ = Phase::Writing;
    http::async_write(socket_, res, [self = this->shared_from_this()](error_code ec, size_t) {
      // A written answer is not kept while the connection waits for more.
      self->res_.reset();
      if (ec && ec != http::error::end_of_stream) return self->close();
      if (self->close_after_ || self->stopping_) return self->close();
      self->next();
    });
  }

  // Ends the connection: our side first, then the client's end is awaited
  // for a moment before the socket is closed.
  void close() {
    if (phase_ == Phase::Closing) return;
    phase_ = Phase::Closing;
    error_code ignored;
    if (!socket_.is_open()) return;
    socket_.shutdown(Socket::shutdown_send, ignored);
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec) return;
      error_code ignored;
      self->socket_.close(ignored);
    });
    drain_input();
  }

  void drain_input() {
    socket_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](
                                                        error_code ec, size_t) {
      if (!ec) return self->drain_input();
      error_code ignored;
      self->timer_.cancel();
      self->socket_.close(ignored);
    });
  }

  // At the stop: a request still arriving, or an answer still being
  // written, is cut after the grace time. A running handler is never cut:
  // its answer is written once it returns.
  void arm_drain_timer() {
    if (phase_ == Phase::Closing) return;
    timer_.expires_after(kDrainGrace);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->phase_ == Phase::Closing) return;
      if (self->phase_ == Phase::Handling) return self->arm_drain_timer();
      self->phase_ = Phase::Closing;
      error_code ignored;
      self->socket_.close(ignored);
    });
  }

  const std::shared_ptr<Server> server_;
  // Everything below is touched only on the session's strand.
  Socket socket_;
  asio::steady_timer timer_;  // linger at the close, or the drain grace
  ReadBuffer buffer_;  // kept across requests: it holds pipelined bytes
  std::optional<RequestReader> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> res_;  // while it is written
  std::array<char, 4096> scratch_{};
  Phase phase_ = Phase::Idle;
  std::atomic<bool> stopping_{false};  // the only member set off the strand
  bool close_after_ = false;
};

void Server::bind() {
  const Config& config = *config_;
  if (config.http_socket_file) {
    const std::string path = config.http_socket_file->string();
    // A socket left by an earlier run is removed (the link itself when the
    // path is a link to one); a file of any other kind stays.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    spdlog::info("REST server running on unix socket {}", path);
    auto fail = [](std::string why) {
      util::die(fmt::format("Server::bind_unix failed: {}", why));
    };
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // An empty path would bind a socket in Linux's abstract namespace,
    // which no file names: the server would run where no client finds it.
    if (path.empty()) fail("empty path");
    if (path.size() >= sizeof(sa.sun_path)) fail("path too long for a unix socket address");
    std::memcpy(sa.sun_path, path.data(), path.size());
    util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) fail(os_text(errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd.get(), kUnixBacklog) != 0) {
      fail(os_text(errno));
    }
    error_code ec;
    unix_acceptor_.emplace(accept_ioc_);
    unix_acceptor_->assign(unix_stream(), fd.release(), ec);
    if (ec) fail(ec.message());
    return;
  }
  spdlog::info("REST server running on {}", config.http_addr.to_string());
  util::Fd fd = util::create_socket(config.http_addr);
  if (Status listening = util::listen_socket(fd.get(), kTcpBacklog); !listening) {
    const Error& e = listening.error();
    util::die(e.cause() != nullptr ? fmt::format("{}: {}", e.display(), e.cause()->display())
                                   : e.display());
  }
  error_code ec;
  tcp_acceptor_.emplace(accept_ioc_);
  tcp_acceptor_->assign(config.http_addr.is_ipv6() ? tcp::v6() : tcp::v4(), fd.release(), ec);
  if (!ec) tcp_acceptor_->non_blocking(true, ec);
  if (ec) util::die(fmt::format("Server::from_tcp failed: {}", ec.message()));
}

void Server::start_workers() {
  const size_t n = worker_count();
  for (size_t i = 0; i < n; ++i) {
    try {
      workers_.emplace_back([this] {
        try {
          work_ioc_.run();
        } catch (const std::exception& e) {
          fatal(fmt::format("REST server failed: {}", e.what()));
        }
      });
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
  }
}

void Server::run() {
  if (tcp_acceptor_) accept_tcp();
  if (unix_acceptor_) accept_unix();
  accept_ioc_.run();
  work_guard_.reset();
  for (auto& t : workers_) t.join();
}

template <class Socket>
void Server::start_session(Socket socket) {
  auto session = std::make_shared<Session<Socket>>(shared_from_this(), std::move(socket));
  add_session(session);
  session->start();
}

void Server::accept_tcp() {
  tcp_acceptor_->async_accept(
      asio::make_strand(work_ioc_), [self = shared_from_this()](error_code ec, auto socket) {
        if (ec == asio::error::operation_aborted || self->draining()) return;
        if (!ec) {
          self->start_session(std::move(socket));
        } else if (ec != asio::error::connection_refused &&
                   ec != asio::error::connection_aborted &&
                   ec != asio::error::connection_reset) {
          // Out of descriptors or memory: accepting again at once would spin.
          self->pause_timer_.expires_after(std::chrono::seconds(1));
          self->pause_timer_.async_wait([self](error_code ec) {
            if (!ec) self->accept_tcp();
          });
          return;
        }
        self->accept_tcp();
      });
}

void Server::accept_unix() {
  unix_acceptor_->async_accept(
      asio::make_strand(work_ioc_), [self = shared_from_this()](error_code ec, auto socket) {
        if (ec == asio::error::operation_aborted || self->draining()) return;
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          // Ends the REST server alone; the process runs on without it.
          std::fprintf(stderr, "server error: error accepting connection: %s\n",
                       ec.message().c_str());
          std::fflush(stderr);
          return self->begin_shutdown();
        }
        if (!ec) self->start_session(std::move(socket));
        self->accept_unix();
      });
}

Response Server::answer(const Request& request) const {
  HttpResult<Response> out = handler_(request);
  if (out) return std::move(out).value();
  spdlog::warn("{}", out.error());
  return error_response(out.take_error());
}

void Server::add_session(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.emplace(s.get(), s);
}

void Server::remove_session(SessionBase* s) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(s);
    last = draining_ && sessions_.empty();
  }
  if (last) asio::post(accept_ioc_, [self = shared_from_this()] { self->finish(); });
}

void Server::begin_shutdown() {
  std::vector<std::weak_ptr<SessionBase>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (draining_) return;
    draining_ = true;
    for (auto& [ptr, weak] : sessions_) open.push_back(weak);
  }
  error_code ignored;
  if (tcp_acceptor_) tcp_acceptor_->close(ignored);
  if (unix_acceptor_) unix_acceptor_->close(ignored);
  pause_timer_.cancel();
  for (auto& weak : open) {
    if (auto s = weak.lock()) s->begin_stop();
  }
  bool none;
  {
    std::lock_guard<std::mutex> lock(mu_);
    none = sessions_.empty();
  }
  if (none) finish();
}

void Server::finish() {
  if (finished_) return;
  finished_ = true;
  accept_guard_.reset();
}

}  // namespace

namespace detail {

// The one-shot shutdown signal between the handle and the REST thread:
// fired once, by Handle::stop or by the handle's destruction; the server
// installs what the signal does once it is serving.
struct Shutdown {
  void fire() {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (fired) return;
      fired = true;
      action = std::move(on_fire);
    }
    if (action) action();
  }
  // Installs `action`, or runs it at once when the signal came first.
  void arm(std::function<void()> action) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!fired) {
        on_fire = std::move(action);
        return;
      }
    }
    action();
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(mu);
    on_fire = nullptr;
  }

  std::mutex mu;
  bool fired = false;              // protected by mu
  std::function<void()> on_fire;  // protected by mu
};

}  // namespace detail

namespace {

void run_server(std::shared_ptr<const Config> config, Handler handler,
                const std::shared_ptr<detail::Shutdown>& shutdown) {
  if (config->cors && !valid_header_value(*config->cors)) {
    util::die("invalid --cors value: a header value cannot hold control characters");
  }
  auto server = std::make_shared<Server>(std::move(config), std::move(handler));
  server->bind();
  server->start_workers();
  std::weak_ptr<Server> weak = server;
  shutdown->arm([weak] {
    if (auto s = weak.lock()) {
      asio::post(s->accept_ioc(), [weak] {
        if (auto s = weak.lock()) s->begin_shutdown();
      });
    }
  });
  server->run();
  shutdown->disarm();
}

}  // namespace

Handle::Handle(std::shared_ptr<detail::Shutdown> shutdown, std::thread thread)
    : shutdown_(std::move(shutdown)), thread_(std::move(thread)) {}

Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;

Handle::~Handle() {
  if (shutdown_) shutdown_->fire();
  if (thread_.joinable()) thread_.detach();
}

void Handle::stop() && {
  if (shutdown_) shutdown_->fire();
  if (thread_.joinable()) thread_.join();
}

Handle start_server(std::shared_ptr<const Config> config, Handler handler) {
  auto shutdown = std::make_shared<detail::Shutdown>();
  std::thread thread;
  try {
    // Unnamed; joined by Handle::stop, detached when the handle is dropped.
    thread = std::thread([config = std::move(config), handler = std::move(handler), shutdown] {
      try {
        run_server(config, handler, shutdown);
      } catch (const std::exception& e) {
        fatal(fmt::format("REST server failed: {}", e.what()));
      }
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return Handle(std::move(shutdown), std::move(thread));
}

}  // namespace quarvex::rest
