// Test helpers: a raw client socket, and a log sink that keeps the lines
// the default logger writes while a test runs.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "config.h"
#include "util/log.h"

namespace quarvex::electrum::testing {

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
