// Test helpers (the benchmark uses them too): loopback addresses and
// connections, a raw client socket, and a log sink that keeps the lines the
// default logger writes while a test runs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "config.h"
#include "util/log.h"
#include "util/mod.h"

namespace quarvex::electrum::testing {

inline util::SocketAddr loopback(uint16_t port) {
  return *util::SocketAddr::parse_literal("127.0.0.1:" + std::to_string(port));
}

inline util::SocketAddr local_addr_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return util::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// A port nobody listens on right now.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  util::SocketAddr any = loopback(0);
  ::bind(fd, any.sockaddr_ptr(), any.sockaddr_len());
  uint16_t port = local_addr_of(fd).port();
  ::close(fd);
  return port;
}

// A connected socket to 127.0.0.1:port, retrying for a while as the server
// may still be binding; -1 when nothing listens by then.
inline int connect_loopback(uint16_t port) {
  const util::SocketAddr addr = loopback(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, addr.sockaddr_ptr(), addr.sockaddr_len()) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One end of a stream socket, as a wallet would use it. Reads give up after
// a generous wait, so that a server that keeps a connection open fails the
// test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int fd) : fd_(fd) {
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  // Writes all of `data`; false when the peer has gone.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The next line without its newline; "<eof>" at the end of the stream,
  // "<timeout>" when nothing came in time.
  std::string read_line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return "<eof>";
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : "<eof>";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Everything up to the end of the stream (a reset counts as the end);
  // "<timeout>" appended when the server kept the connection open.
  std::string read_to_end() {
    std::string out = std::move(buf_);
    buf_.clear();
    for (;;) {
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return out;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? out + "<timeout>" : out;
      out.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// Installs a default logger at trace level that keeps its lines ("LEVEL
// message"); the previous default comes back at destruction.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    config::LogSettings settings;
    settings.level = config::LogLevel::Trace;
    spdlog::set_default_logger(util::log::make_logger(settings, sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->lines_mu);
    return sink_->lines;
  }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mu;
    std::vector<std::string> lines;  // protected by lines_mu
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string line(buf.data(), buf.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard<std::mutex> lock(lines_mu);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quarvex::electrum::testing
