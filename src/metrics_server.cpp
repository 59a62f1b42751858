// The monitoring endpoint and the process exporter.
//
// The endpoint is a small HTTP/1.1 server: the thread "metrics" accepts
// connections and serves each on a short-lived connection thread (at most
// kMaxConnections at once), which reads a request head of at most
// kMaxHeadBytes with a receive timeout, so that a silent or slow client
// cannot hold up the scrapes of others. Every request, whatever its method
// or path, is answered 200 with the whole exposition and no content type.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "errors.h"
#include "metrics.h"
#include "util/socket.h"

namespace quarvex::metrics {

namespace {

constexpr size_t kMaxHeadBytes = 8 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr int kMaxConnections = 16;
constexpr int kIoTimeoutSecs = 10;

std::atomic<int> g_connections{0};

// A peer that went away before the answer was written is no failure.
bool peer_gone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ECONNABORTED || err == ECONNREFUSED ||
         err == ENOTCONN;
}

bool timed_out(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void log_http_error(int err) {
  if (!peer_gone(err) && !timed_out(err)) spdlog::error("http error: {}", std::strerror(err));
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

Head parse_head(std::string_view head) {
  Head h;
  size_t eol = head.find("\r\n");
  std::string_view request_line = head.substr(0, eol);
  // HTTP/1.0 closes unless asked to keep the connection.
  if (request_line.size() >= 8 && request_line.substr(request_line.size() - 8) == "HTTP/1.0") {
    h.keep_alive = false;
  }
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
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

bool send_all(int fd, std::string_view data) {
  if (int err = util::write_all(fd, data); err != 0) {
    log_http_error(err);
    return false;
  }
  return true;
}

void serve_connection(int fd, const Metrics& metrics) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    // Read one request head.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeadBytes) {
        spdlog::error("http error: request head larger than {} bytes", kMaxHeadBytes);
        return;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) return;  // closed between requests, or before finishing one
      if (n < 0) {
        if (errno == EINTR) continue;
        log_http_error(errno);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    Head head = parse_head(std::string_view(buf).substr(0, head_end));
    buf.erase(0, head_end + 4);
    // The body, if any, is not used; skip it so that the next request on
    // this connection starts where it should.
    bool close_after = !head.keep_alive || head.chunked || head.bad_length ||
                       head.content_length > kMaxBodyBytes;
    if (!close_after) {
      while (buf.size() < head.content_length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return;
        if (n < 0) {
          if (errno == EINTR) continue;
          log_http_error(errno);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, head.content_length);
    }

    std::string body = metrics.gather();
    std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\ncontent-length: {}\r\ndate: {}\r\n{}\r\n", body.size(), http_date(),
        close_after ? "connection: close\r\n" : "");
    response += body;
    if (!send_all(fd, response) || close_after) return;
  }
}

void accept_loop(const util::Fd& listener, Metrics metrics) {
  for (;;) {
    util::Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      spdlog::error("http error: {}", std::strerror(errno));
      // Out of descriptors or memory: back off instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      g_connections.fetch_sub(1);
      continue;
    }
    timeval tv{kIoTimeoutSecs, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Detached: ends with its connection, which it owns (shared only to
    // fit a copyable thread body) and closes.
    auto conn = std::make_shared<util::Fd>(std::move(fd));
    util::spawn_named_thread("metrics-conn", [conn, metrics] {
      serve_connection(conn->get(), metrics);
      conn->reset();
      g_connections.fetch_sub(1);
    }).detach();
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
  auto listener = util::open_listener(addr_, 128);
  if (!listener) {
    util::die(fmt::format("failed to start monitoring HTTP server at {}", addr_.to_string()));
  }
  start_process_exporter(*this);
  // Detached: lives until the process ends, owning the listener.
  auto fd = std::make_shared<util::Fd>(std::move(*listener));
  util::spawn_named_thread("metrics", [fd, metrics = *this] { accept_loop(*fd, metrics); }).detach();
}

}  // namespace quarvex::metrics
