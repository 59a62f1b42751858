// A raw HTTP/1 client over a socket for the REST server's tests: it writes
// exactly the bytes given and reads exactly what the server sends, so that
// framing, header case and order can be checked byte for byte.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quarvex::rest::testing {

// One answer: the head (status line and headers, as sent) and the body.
struct RawResponse {
  std::string head;
  std::string body;
  int status = 0;
  bool has_header(std::string_view line) const {
    return head.find(std::string("\r\n") + std::string(line) + "\r\n") != std::string::npos;
  }
};

// One attempt to connect to the Unix socket at `path`.
inline bool can_connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class RawClient {
 public:
  // Connects to the Unix socket at `path`, retrying while the server has
  // not bound it yet (binding happens on the REST thread, after start).
  static RawClient connect_unix(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.data(), path.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return RawClient(fd);
      ::close(fd);
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "cannot connect to " << path;
        return RawClient(-1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  explicit RawClient(int fd) : fd_(fd) {}
  RawClient(RawClient&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  RawClient(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer; nullopt when the connection ends first. A HEAD answer
  // has no body whatever its content-length says: pass `head`.
  std::optional<RawResponse> read_response(bool head = false,
                                           std::chrono::seconds timeout = std::chrono::seconds(30)) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    RawResponse r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    size_t length = 0;
    auto pos = r.head.find("\r\ncontent-length: ");
    if (pos != std::string::npos) length = std::stoul(r.head.substr(pos + 18));
    if (head || r.status == 100) length = 0;
    while (buf_.size() < length) {
      if (!fill(timeout)) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Whether the server ends the connection (EOF or reset) with nothing
  // more sent, within `timeout`.
  bool closed_without_data(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (!buf_.empty()) return false;
    return !fill(timeout) && buf_.empty();
  }

 private:
  // Reads what is there; false at the end of the stream or the time-out.
  bool fill(std::chrono::seconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count() * 1000)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

}  // namespace quarvex::rest::testing
