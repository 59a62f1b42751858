// One TCP connection to the node's JSON-RPC port, and the time-outs every
// connection takes from the environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "errors.h"
#include "signal.h"
#include "util/mod.h"
#include "util/socket.h"

namespace quarvex::daemon {

class RequestBody;

// ---------------------------------------------------------------------------
// Time-outs, read from the environment once per process.

struct Timeouts {
  // DAEMON_CONNECTION_TIMEOUT (default 10 s), read at the first connect.
  static uint64_t connect_secs();
  // DAEMON_READ_TIMEOUT / DAEMON_WRITE_TIMEOUT (default 600 s), read at the
  // first successful connect. A value that does not parse, or 0, ends the
  // process with a message naming the variable (status 1).
  static uint64_t read_secs();
  static uint64_t write_secs();
};

// Parses a time-out value: an optional '+' and decimal digits, 64 bits.
std::optional<uint64_t> parse_timeout_value(std::string_view text);

// Reply lines longer than this are refused rather than buffered without end.
constexpr size_t kMaxReplyLine = size_t{256} << 20;
// The status line, headers and blank lines of one reply, together (the
// node sends about a hundred bytes of them).
constexpr size_t kMaxReplyHead = size_t{1} << 20;
// A request goes out in writes of at most this many bytes: head and body
// together for all but the longest (a broadcast), whose text is never
// held whole.
constexpr size_t kRequestPiece = size_t{64} << 10;

// One open TCP connection to the node. Not thread-safe: its Daemon guards
// it with a mutex.
class Connection {
 public:
  // Connects, retrying every 3 seconds (warning "failed to connect daemon at
  // {}: {} (backoff 3 seconds)") until it succeeds or a wait fails (the
  // Interrupt of a stop signal). Fails too when the socket cannot be
  // duplicated.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(
      const util::SocketAddr& addr, std::shared_ptr<const config::CookieGetter> cookie_getter,
      Waiter signal);
  // Takes over a socket already connected to `addr` (open's last step):
  // sets its time-outs and duplicates it for the reading side.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> adopt(
      util::Fd fd, const util::SocketAddr& addr,
      std::shared_ptr<const config::CookieGetter> cookie_getter, Waiter signal);
  // A new connection to the same address; this one is not touched.
  [[nodiscard]] Result<std::unique_ptr<Connection>> reconnect() const;
  // One connect attempt to the same address, without a back-off: its
  // failure is the Connection error "failed to connect daemon at {}" with
  // the cause. This one is not touched.
  [[nodiscard]] Result<std::unique_ptr<Connection>> reopen() const;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes the whole request with the current credentials, in writes of
  // at most kRequestPiece bytes (a short request in one). Returns the
  // credential source's error unchanged, or Connection "disconnected from
  // daemon while sending".
  [[nodiscard]] Status write_request(const RequestBody& body);
  // Reads and frames one reply; returns the body line. See the error texts
  // in connection.cpp.
  [[nodiscard]] Result<std::string> read_reply();

  // True when a request written now could not be answered here, so that
  // the connection must be replaced before it is used again: the framing
  // left unread reply bytes behind, which the next exchange would read as
  // its own reply; or, once it has carried a request, the node has closed
  // it (end of stream or a reset) or sent bytes no request asked for. A node
  // closes keep-alive connections that sit idle (Bitcoin Core after its
  // -rpcservertimeout, 30 s by default). A connection that has carried no
  // request yet is never judged so: a node that closes every new
  // connection at once would otherwise be reconnected to in a loop
  // without a pause.
  bool must_be_replaced() const;

 private:
  Connection(util::Fd tx, util::Fd rx, util::SocketAddr addr,
             std::shared_ptr<const config::CookieGetter> cookie_getter, Waiter signal);
  // The next reply line, which must be UTF-8.
  [[nodiscard]] Result<std::optional<std::string>> read_line();

  // Requests are written on tx_ and replies read from its duplicate rx_fd_.
  const util::Fd tx_;
  const util::Fd rx_fd_;
  util::LineReader rx_;
  std::shared_ptr<const config::CookieGetter> cookie_getter_;
  util::SocketAddr addr_;
  Waiter signal_;
  bool desynced_ = false;
  bool carried_request_ = false;  // a request was written on it
};

}  // namespace quarvex::daemon
