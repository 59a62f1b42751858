// Test helpers (the benchmark uses them too): loopback addresses and
// connections, a raw client socket, and a log sink that keeps the lines the
// default logger writes while a test runs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// A loopback address of this process alone (127.a.b.c from the process
// id), so that a server of a test running in parallel never shares a
// port with ours: the servers set SO_REUSEPORT, and a port that was free
// when picked could be bound by another test's server too, which would
// then take some of our connections.
inline std::string test_ip() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(1 + ((pid >> 16) & 127)) + "." + std::to_string((pid >> 8) & 255) + "." +
         std::to_string(pid & 255);
}

inline util::SocketAddr loopback(uint16_t port) {
  return *util::SocketAddr::parse_literal(test_ip() + ":" + std::to_string(port));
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

// A connected socket to loopback(port), retrying for a while as the server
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

// The test binary's one default logger at trace level, installed at the
// first capture and kept: replacing the default logger while other threads
// log would race with them. A capture points its sink at a list of lines
// ("LEVEL message") for as long as it lives; otherwise lines go to
// standard error.
class LogCapture {
 public:
  LogCapture() { sink().set_target(&lines_); }
  // Installs the logger without capturing: every test that starts threads
  // calls it first.
  static void install() { sink(); }
  ~LogCapture() { sink().set_target(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink().copy(); }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    void set_target(std::vector<std::string>* target) {
      std::lock_guard<std::mutex> lock(mutex_);
      target_ = target;
    }
    std::vector<std::string> copy() {
      std::lock_guard<std::mutex> lock(mutex_);
      return target_ != nullptr ? *target_ : std::vector<std::string>();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string line(buf.data(), buf.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (target_ != nullptr) {
        target_->push_back(std::move(line));
      } else {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
    void flush_() override {}

   private:
    std::vector<std::string>* target_ = nullptr;  // protected by mutex_
  };

  static Sink& sink() {
    static const std::shared_ptr<Sink> installed = [] {
      auto s = std::make_shared<Sink>();
      config::LogSettings settings;
      settings.level = config::LogLevel::Trace;
      spdlog::set_default_logger(util::log::make_logger(settings, s));
      return s;
    }();
    return *installed;
  }

  std::vector<std::string> lines_;  // filled by the sink, under its lock
};

}  // namespace quarvex::electrum::testing
