// An in-process stand-in for the node's JSON-RPC port: a TCP listener on
// 127.0.0.1 that records every request's raw bytes and answers each with
// the bytes a handler returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../log_capture.h"
#include "../test_data.h"
#include "util/mod.h"

namespace quarvex::testing {

// Runs a scripted JSON-RPC server inside the test process. One thread accepts connections and
// starts a worker for each; the worker cuts requests out of the byte stream, records each one,
// passes it to the handler and writes back the bytes the handler returns. The same FakeRequest
// goes to the handler and into the list a test reads afterwards. A single mutex guards that list,
// the sockets and the workers, while the counters are atomic. The handler is called without the
// mutex, and from several threads at once when several connections are open, so it must guard the
// state it shares.
struct FakeRequest {
  std::string raw;  // the whole request as received
  std::string body;
  boost::json::value json;
  uint64_t id = 0;
  std::string method;
  boost::json::value params;
  int connection = 0;  // 1 for the first connection accepted
};

// What to do with one request.
struct FakeReply {
  std::string bytes;      // written as they are
  bool close = false;     // close the connection after writing
  bool silent = false;    // write nothing and keep the connection open
};

inline std::string http_reply(std::string_view status, const std::string& body) {
  // The announced length counts the newline added after the body: a body of "{}" is sent with
  // Content-Length 3.
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size() + 1) + "\r\n\r\n" + body + "\n";
}

// A 200 reply carrying `result` for request `id`.
inline FakeReply ok_reply(uint64_t id, const boost::json::value& result) {
  boost::json::object o;
  o["result"] = result;
  o["error"] = nullptr;
  o["id"] = id;
  return {http_reply("200 OK", boost::json::serialize(o))};
}

// A 500 reply with a node error.
inline FakeReply error_reply(uint64_t id, int64_t code, std::string_view message) {
  boost::json::object err;
  err["code"] = code;
  err["message"] = message;
  boost::json::object o;
  o["result"] = nullptr;
  o["error"] = err;
  o["id"] = id;
  return {http_reply("500 Internal Server Error", boost::json::serialize(o))};
}

class FakeNode {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket already listens when the thread starts, so a client may connect to addr() as soon as
  // the constructor returns.
  explicit FakeNode(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = util::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeNode() {
    // Set before the shutdown, so that the accept loop, on seeing accept4 fail, returns instead of
    // trying again.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // The acceptor has ended by now, so no socket or worker can be added behind this point.
    std::unique_lock<std::mutex> lock(mu_);
    // Wakes the workers blocked in recv, among them those that hold a connection open after a
    // silent reply.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    std::vector<std::thread> workers = std::move(workers_);
    // A worker may still want the mutex to record a request, so joining while holding it could
    // deadlock. It is taken again after the joins because the unique_lock unlocks it at the end of
    // the scope.
    mu_.unlock();
    for (auto& t : workers) t.join();
    mu_.lock();
  }

  const util::SocketAddr& addr() const { return addr_; }

  std::vector<FakeRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Drops the record of the requests so far (a long fuzz run would keep
  // every one).
  void forget_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }
  int connections() const { return connections_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }

  // From now on, closes a connection that sits idle between requests for
  // longer than `after`, as Bitcoin Core does after its -rpcservertimeout
  // (0: never).
  void close_idle_after(std::chrono::milliseconds after) { idle_close_ms_ = static_cast<int>(after.count()); }
  int idle_closes() const { return idle_closes_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      int n = ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c, n] { serve(c, n); });
    }
  }

  // False when the connection stays idle past the idle time-out.
  bool request_comes(int c) const {
    const int ms = idle_close_ms_.load();
    if (ms <= 0) return true;
    pollfd p{c, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    return n != 0;
  }

  void serve(int c, int conn_no) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      // Head: up to the empty line (LF only, as the client writes).
      size_t head_end;
      while ((head_end = buf.find("\n\n")) == std::string::npos) {
        if (buf.empty() && !request_comes(c)) {
          ++idle_closes_;
          ::shutdown(c, SHUT_RDWR);
          return;
        }
        ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, head_end);
      size_t cl = 0;
      auto p = head.find("Content-Length: ");
      if (p != std::string::npos) cl = std::stoul(head.substr(p + 16));
      while (buf.size() < head_end + 2 + cl) {
        ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      FakeRequest req;
      req.raw = buf.substr(0, head_end + 2 + cl);
      req.body = buf.substr(head_end + 2, cl);
      buf.erase(0, head_end + 2 + cl);
      req.connection = conn_no;
      boost::system::error_code ec;
      req.json = boost::json::parse(req.body, ec);
      if (!ec && req.json.is_object()) {
        auto& o = req.json.get_object();
        if (o.contains("id") && o["id"].is_int64()) req.id = static_cast<uint64_t>(o["id"].get_int64());
        if (o.contains("method") && o["method"].is_string()) req.method = o["method"].get_string();
        if (o.contains("params")) req.params = o["params"];
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      int now = ++in_flight_;
      int prev = max_in_flight_.load();
      while (now > prev && !max_in_flight_.compare_exchange_weak(prev, now)) {
      }
      FakeReply reply = handler_(req);
      --in_flight_;
      if (reply.silent) {
        // Keep the connection open and never answer; the client times out.
        while (::recv(c, tmp, sizeof(tmp), 0) > 0) {
        }
        return;
      }
      size_t off = 0;
      while (off < reply.bytes.size()) {
        ssize_t n = ::send(c, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
      if (reply.close) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  util::SocketAddr addr_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> idle_close_ms_{0};
  std::atomic<int> idle_closes_{0};
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A local address that refuses connections (a port bound and closed).
inline util::SocketAddr closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // The port has to be read while the socket is still open; after the close the descriptor no
  // longer names it.
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return util::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
}

}  // namespace quarvex::testing
