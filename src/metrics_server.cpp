// The monitoring endpoint and the process exporter.
//
// The endpoint is a small HTTP/1.1 server run by the thread "metrics" alone,
// over non-blocking sockets and poll(): no client can hold the thread up, so
// a silent, slow or non-reading client keeps no one else from being
// answered. Every complete request, whatever its method or path, is
// answered 200 with the whole exposition and no content type, in the order
// of its connection's requests. A head ends at its first empty line; lines
// may end in CRLF or a bare LF. Connections idle for kIdleSecs are closed,
// and when kMaxConnections are open the one idle the longest is closed to
// take a new one.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "errors.h"
#include "metrics.h"
#include "util/socket.h"

namespace quarvex::metrics {

namespace {

constexpr size_t kMaxHeadBytes = 8 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr size_t kMaxConnections = 256;
constexpr int kIdleSecs = 10;

// A peer that went away before the answer was written is no failure.
bool peer_gone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ECONNABORTED || err == ECONNREFUSED ||
         err == ENOTCONN;
}

void log_http_error(int err) {
  if (!peer_gone(err)) spdlog::error("http error: {}", std::strerror(err));
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the connection needs to know of a request head.
struct Head {
  bool keep_alive = true;
  bool chunked = false;
  size_t content_length = 0;
  bool bad_length = false;
};

// The end of the head at the front of `buf` (the offset just past its
// empty line), or npos while it is incomplete. Lines end in LF, with or
// without a CR before it.
size_t head_end(std::string_view buf) {
  for (size_t lf = buf.find('\n'); lf != std::string_view::npos; lf = buf.find('\n', lf + 1)) {
    if (lf + 1 < buf.size() && buf[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < buf.size() && buf[lf + 1] == '\r' && buf[lf + 2] == '\n') return lf + 3;
  }
  return std::string_view::npos;
}

// The head's lines, without their line ends.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

Head parse_head(std::string_view head) {
  Head h;
  const auto lines = head_lines(head);
  if (lines.empty()) return h;
  // HTTP/1.0 closes unless asked to keep the connection.
  std::string_view request_line = lines.front();
  if (request_line.size() >= 8 && request_line.substr(request_line.size() - 8) == "HTTP/1.0") {
    h.keep_alive = false;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string v = lower(value);
    if (name == "connection") {
      if (v.find("close") != std::string::npos) h.keep_alive = false;
      if (v.find("keep-alive") != std::string::npos) h.keep_alive = true;
    } else if (name == "transfer-encoding") {
      h.chunked = true;
    } else if (name == "content-length") {
      size_t n = 0;
      if (v.empty() || v.size() > 12) {
        h.bad_length = true;
        continue;
      }
      for (char c : v) {
        if (c < '0' || c > '9') {
          h.bad_length = true;
          break;
        }
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      h.content_length = n;
    }
  }
  return h;
}

using Clock = std::chrono::steady_clock;

// One client connection of the endpoint; owned by the thread "metrics".
// Its requests are answered one at a time: the next is taken only once the
// answer before it is sent, so that a client that sends without reading
// holds one answer in memory, not one per request it sent.
struct Connection {
  util::Fd fd;
  std::string in;              // received, not yet taken by a request
  std::string out;             // the answer not yet sent
  size_t body_left = 0;        // bytes of the current request's body still to skip
  bool reading = true;         // false once the connection is to close after `out`
  bool peer_closed = false;    // the client sent its last byte
  Clock::time_point last_activity;

  explicit Connection(util::Fd f) : fd(std::move(f)), last_activity(Clock::now()) {}
};

// Takes the request at the front of `c.in`, if it is complete, and puts
// its answer in `c.out`. Returns false when the connection must close.
bool take_request(Connection& c, const Metrics& metrics) {
  if (c.body_left > 0) {
    // The body, if any, is not used; it is skipped so that the next
    // request on this connection starts where it should.
    const size_t n = std::min(c.body_left, c.in.size());
    c.in.erase(0, n);
    c.body_left -= n;
    if (c.body_left > 0) return true;
  }
  const size_t end = head_end(c.in);
  if (end == std::string::npos) {
    if (c.in.size() > kMaxHeadBytes) {
      spdlog::error("http error: request head larger than {} bytes", kMaxHeadBytes);
      return false;
    }
    return true;
  }
  const Head head = parse_head(std::string_view(c.in).substr(0, end));
  c.in.erase(0, end);
  // A body that cannot be skipped exactly ends the connection after the
  // answer; nothing more is read from it.
  const bool close_after = !head.keep_alive || head.chunked || head.bad_length ||
                           head.content_length > kMaxBodyBytes;
  const std::string body = metrics.gather();
  c.out = fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\ndate: {}\r\n{}\r\n",
                      body.size(), http_date(), close_after ? "connection: close\r\n" : "");
  c.out += body;
  if (close_after) {
    c.reading = false;
    c.in.clear();
  } else {
    c.body_left = head.content_length;
  }
  return true;
}

// What a non-blocking receive or send that failed with errno means: try
// again at once, again once poll() reports the socket ready, or never (a
// failure, logged unless the peer went away).
enum class Retry { Now, Later, Never };
Retry after_failed_io() {
  if (errno == EINTR) return Retry::Now;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Retry::Later;
  log_http_error(errno);
  return Retry::Never;
}

// Reads what `c` has sent, a bounded amount per call so that one fast
// client cannot keep the thread from the others. Returns false on a
// receive error.
bool read_some(Connection& c) {
  char chunk[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (n == 0) {
      c.peer_closed = true;
      return true;
    }
    if (n < 0) {
      const Retry r = after_failed_io();
      if (r == Retry::Now) continue;
      return r == Retry::Later;
    }
    c.last_activity = Clock::now();
    if (c.reading) c.in.append(chunk, static_cast<size_t>(n));
    if (c.in.size() > kMaxHeadBytes + kMaxBodyBytes) return true;
  }
  return true;
}

// Sends what the socket takes of `c.out`. Returns false on a send error.
bool write_some(Connection& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      const Retry r = after_failed_io();
      if (r == Retry::Now) continue;
      return r == Retry::Later;
    }
    c.last_activity = Clock::now();
    c.out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Moves `c` on after poll() reported `revents` for it: reads or writes,
// then answers the complete requests it holds while the socket takes the
// answers. Returns false when the connection is over.
bool step(Connection& c, short revents, const Metrics& metrics) {
  if (revents & POLLOUT) {
    if (!write_some(c)) return false;
  } else if (!read_some(c)) {
    return false;
  }
  for (;;) {
    if (c.out.empty()) {
      if (!c.reading) return false;  // the last answer is sent
      if (!take_request(c, metrics)) return false;
      if (c.out.empty()) return !c.peer_closed;  // waiting for the rest of a request
    }
    if (!write_some(c)) return false;
    if (!c.out.empty()) return true;  // the socket is full: wait until it takes more
  }
}

void serve(const util::Fd& listener, const Metrics& metrics) {
  const int listen_fd = listener.get();
  std::list<Connection> conns;
  std::vector<pollfd> fds;
  std::vector<std::list<Connection>::iterator> polled;
  for (;;) {
    const auto now = Clock::now();
    for (auto it = conns.begin(); it != conns.end();) {
      it = now - it->last_activity >= std::chrono::seconds(kIdleSecs) ? conns.erase(it)
                                                                      : std::next(it);
    }
    fds.assign(1, pollfd{listen_fd, POLLIN, 0});
    polled.clear();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      fds.push_back(pollfd{it->fd.get(), static_cast<short>(it->out.empty() ? POLLIN : POLLOUT), 0});
      polled.push_back(it);
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno != EINTR) spdlog::error("http error: {}", std::strerror(errno));
      continue;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 1].revents != 0 && !step(*polled[i], fds[i + 1].revents, metrics)) {
        conns.erase(polled[i]);
      }
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        util::Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          spdlog::error("http error: {}", std::strerror(errno));
          // Out of descriptors or memory: back off instead of spinning.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          break;
        }
        if (conns.size() >= kMaxConnections) {
          auto oldest = std::min_element(conns.begin(), conns.end(), [](const auto& a, const auto& b) {
            return a.last_activity < b.last_activity;
          });
          conns.erase(oldest);
        }
        conns.emplace_back(std::move(fd));
      }
    }
  }
}

struct ProcStats {
  double utime_secs = 0;
  int64_t rss_bytes = 0;
  int64_t fds = 0;
};

ProcStats read_proc_stats() {
  ProcStats s;
  {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (std::getline(in, line)) {
      // The command name (field 2) may hold blanks and parentheses: fields
      // are counted from the last ')'.
      size_t rp = line.rfind(')');
      if (rp != std::string::npos) {
        std::istringstream fields(line.substr(rp + 1));
        std::string f;
        // After ')': state is field 3; utime is field 14.
        for (int i = 3; i <= 14 && (fields >> f); ++i) {
          if (i == 14) {
            long ticks_per_sec = sysconf(_SC_CLK_TCK);
            if (ticks_per_sec > 0) s.utime_secs = std::stod(f) / static_cast<double>(ticks_per_sec);
          }
        }
      }
    }
  }
  {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (in >> size >> resident) {
      long page = sysconf(_SC_PAGESIZE);
      s.rss_bytes = static_cast<int64_t>(resident) * (page > 0 ? page : 4096);
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    s.fds = n - 1;  // not counting the descriptor of the listing itself
  }
  return s;
}

}  // namespace

void start_process_exporter(const Metrics& metrics) {
  auto rss = metrics.gauge({"process_memory_rss", "Resident memory size [bytes]"});
  auto cpu = metrics.gauge_vec({"process_cpu_usage", "CPU usage by this process [seconds]"}, "type");
  auto fds = metrics.gauge({"process_fs_fds", "# of file descriptors"});
  // Detached: lives until the process ends.
  util::spawn_named_thread("exporter", [rss, cpu, fds] {
    for (;;) {
      ProcStats s = read_proc_stats();
      cpu->with_label_values({"utime"}).set(s.utime_secs);
      rss->set(s.rss_bytes);
      fds->set(s.fds);
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  }).detach();
}

void Metrics::start() const {
  auto fail = [&] {
    util::die(fmt::format("failed to start monitoring HTTP server at {}", addr_.to_string()));
  };
  auto listener = util::open_listener(addr_, 128);
  if (!listener) fail();
  // Accepting never blocks the thread that also serves the connections.
  const int lfd = listener->get();
  if (::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK) != 0) fail();
  start_process_exporter(*this);
  // Detached: lives until the process ends, owning the listener.
  auto fd = std::make_shared<util::Fd>(std::move(*listener));
  util::spawn_named_thread("metrics", [fd, metrics = *this] { serve(*fd, metrics); }).detach();
}

}  // namespace quarvex::metrics
