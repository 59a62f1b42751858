// The HTTP exchange with the node on a plain socket: connecting with a
// time-out, writing a request, reading and framing the reply, and the
// time-outs read from the environment.
//
// The framing is fixed byte for byte: LF line ends on the way out, no
// header besides Authorization and Content-Length, and a reply whose body
// is one line of exactly Content-Length - 1 bytes (the node counts the LF
// that ends it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "daemon/connection.h"
#include "daemon/jsonrpc.h"
#include "util/json.h"

namespace quarvex::daemon {

namespace {

using namespace std::chrono_literals;

using util::os_error;

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, and then a NUL.
// The extra byte makes room for that NUL, and the returned count leaves it out. For 5 bytes the
// buffer is 4 * ((5 + 2) / 3) + 1 = 9 long and is cut to 8.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Unset or non-UTF-8 variables fall back to `def`; text that is set but does not parse, the empty
// string included, ends the process. With `zero_allowed` a 0 is passed on, and connect_once then
// reports it as the error of the attempt.
uint64_t timeout_from_env(const char* name, uint64_t def, bool zero_allowed) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !util::valid_utf8(raw)) return def;
  auto v = parse_timeout_value(raw);
  if (!v) {
    util::die(fmt::format("invalid {} value {}: invalid digit found in string", name,
                          debug_quote(raw)));
  }
  // For SO_RCVTIMEO and SO_SNDTIMEO a zero timeval means "wait forever", so a 0 let through here
  // would switch the time-out off instead of making it immediate.
  if (*v == 0 && !zero_allowed) {
    util::die(fmt::format("invalid {} value 0: cannot set a 0 duration timeout", name));
  }
  return *v;
}

timeval to_timeval(uint64_t secs) {
  timeval tv{};
  // time_t is 64-bit here; cap far beyond any practical wait.
  constexpr uint64_t kMax = uint64_t{1} << 40;
  // The minimum is taken while the value is still unsigned: casting a count near 2^64 straight to
  // time_t would give a negative time.
  tv.tv_sec = static_cast<time_t>(std::min(secs, kMax));
  return tv;
}

// One connect attempt with a time-out. Returns the connected socket.
Result<util::Fd> connect_once(const util::SocketAddr& addr, uint64_t timeout_secs) {
  if (timeout_secs == 0) return Error::foreign("cannot set a 0 duration timeout");
  // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the poll
  // below, not the kernel's own connect time-out, bounds the wait.
  util::Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return os_error(errno);
  int rc = ::connect(fd.get(), addr.sockaddr_ptr(), addr.sockaddr_len());
  if (rc != 0 && errno != EINPROGRESS) return os_error(errno);
  if (rc != 0) {
    // The cap of 2^30 seconds keeps the sum in range: a steady clock counting nanoseconds in 64
    // bits would overflow on a much larger value.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(
                                                           std::min<uint64_t>(timeout_secs, 1u << 30));
    // The time left is worked out again on every round from the fixed deadline, so interrupted or
    // shortened polls cannot stretch the total wait.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::foreign("connection timed out");
      pollfd p{fd.get(), POLLOUT, 0};
      // poll takes an int of milliseconds, which ends at about 24.8 days. A longer wait is split:
      // poll returns 0 and the loop goes round for the rest.
      int ms = static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      if (n == 0) continue;
      // A writable socket only tells that the connect has finished, not how. SO_ERROR holds the
      // outcome, 0 for success, and for example ECONNREFUSED when nobody listens.
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return os_error(err);
      break;
    }
  }
  // Back to blocking mode: the socket time-outs govern reads and writes.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Without this the kernel may hold back a short last piece of a request until earlier data is
  // acknowledged, which adds delay to a request and reply exchange.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Used for error texts only. The map puts the headers in order of name, not of arrival, so the
// same set gives the same text.
std::string headers_debug(const std::map<std::string, std::string>& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(k) + ": " + debug_quote(v);
  }
  return out + "}";
}

}  // namespace

// Also reads Content-Length in read_reply, so a change here alters what replies are accepted.
// "+10" gives 10; "", "+", "-1", "1 0" and "++1" give nothing.
std::optional<uint64_t> parse_timeout_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The characters are known to be digits by now, so what can still fail is the range:
  // 18446744073709551616 (2^64) is refused, not wrapped.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

uint64_t Timeouts::connect_secs() {
  // The static is initialised by the first call, with concurrent first callers waiting for it;
  // later changes to the environment have no effect.
  static const uint64_t v = timeout_from_env("DAEMON_CONNECTION_TIMEOUT", 10, true);
  return v;
}
uint64_t Timeouts::read_secs() {
  static const uint64_t v = timeout_from_env("DAEMON_READ_TIMEOUT", 600, false);
  return v;
}
uint64_t Timeouts::write_secs() {
  static const uint64_t v = timeout_from_env("DAEMON_WRITE_TIMEOUT", 600, false);
  return v;
}

// ---- Connection -------------------------------------------------------------

Connection::Connection(util::Fd tx, util::Fd rx, util::SocketAddr addr,
                       std::shared_ptr<const config::CookieGetter> cookie_getter, Waiter signal)
    : tx_(std::move(tx)),
      rx_fd_(std::move(rx)),
      rx_(rx_fd_.get(), kMaxReplyLine),
      cookie_getter_(std::move(cookie_getter)),
      addr_(std::move(addr)),
      signal_(std::move(signal)) {}

Connection::~Connection() = default;

// There are three outcomes for the caller to tell apart: an error, an empty optional, which
// read_reply treats as the end of the stream, and a line, possibly empty.
Result<std::optional<std::string>> Connection::read_line() {
  auto line = rx_.read_line();
  if (line.ok() && line->has_value() && !util::valid_utf8(**line)) {
    return Error::foreign("stream did not contain valid UTF-8");
  }
  return line;
}

Result<std::unique_ptr<Connection>> Connection::open(
    const util::SocketAddr& addr, std::shared_ptr<const config::CookieGetter> cookie_getter,
    Waiter signal) {
  util::Fd fd;
  for (;;) {
    auto r = connect_once(addr, Timeouts::connect_secs());
    if (r.ok()) {
      fd = std::move(*r);
      break;
    }
    spdlog::warn("failed to connect daemon at {}: {} (backoff 3 seconds)", addr.to_string(),
                 r.error().display());
    auto w = signal.wait(3s, false);
    if (!w) return w.take_error();
  }
  // Only the connect is retried; a failure in adopt goes straight back to the caller.
  return adopt(std::move(fd), addr, std::move(cookie_getter), std::move(signal));
}

Result<std::unique_ptr<Connection>> Connection::adopt(
    util::Fd fd, const util::SocketAddr& addr,
    std::shared_ptr<const config::CookieGetter> cookie_getter, Waiter signal) {
  // These options belong to the socket and not to the descriptor, so setting them once covers the
  // duplicate made below as well.
  timeval rtv = to_timeval(Timeouts::read_secs());
  timeval wtv = to_timeval(Timeouts::write_secs());
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv));
  // Close-on-exec is a flag of each descriptor and a plain dup would not carry it over, hence the
  // CLOEXEC form.
  util::Fd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) {
    // Saved first, because formatting the message may change errno before os_error is evaluated.
    int err = errno;
    return Error(ErrorKind::msg(fmt::format("failed to clone TcpStream {{ addr: {}, fd: {} }}",
                                            addr.to_string(), fd.get())),
                 os_error(err));
  }
  return std::unique_ptr<Connection>(new Connection(std::move(fd), std::move(dup), addr,
                                                    std::move(cookie_getter), std::move(signal)));
}

Result<std::unique_ptr<Connection>> Connection::reconnect() const {
  return open(addr_, cookie_getter_, signal_);
}

Result<std::unique_ptr<Connection>> Connection::reopen() const {
  auto fd = connect_once(addr_, Timeouts::connect_secs());
  if (!fd) {
    return Error(ErrorKind::connection(fmt::format("failed to connect daemon at {}", addr_.to_string())),
                 fd.take_error());
  }
  return adopt(std::move(*fd), addr_, cookie_getter_, signal_);
}

bool Connection::must_be_replaced() const {
  if (desynced_) return true;
  if (!carried_request_) return false;
  // Between exchanges the node has nothing to say: whatever is readable,
  // buffered or not (the end of the stream, a reset, stray bytes), means
  // it is done with this connection.
  if (rx_.has_buffered()) return true;
  // POLLRDHUP reports that the node has shut down its sending side; POLLERR and POLLHUP are
  // reported without being asked for.
  pollfd p{rx_fd_.get(), POLLIN | POLLRDHUP, 0};
  int n;
  do {
    // A zero time-out makes this a look at the present state that never blocks.
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The credentials are asked for on each request, and a failure there returns before a byte is
// sent, leaving the connection as it was. body.size() goes out ahead of the text, so it must equal
// the number of bytes that body.write produces.
Status Connection::write_request(const RequestBody& body) {
  auto cookie = cookie_getter_->get();
  if (!cookie) return cookie.take_error();
  // The credentials never leave this function except on the socket.
  std::string buf = fmt::format("POST / HTTP/1.1\nAuthorization: Basic {}\nContent-Length: {}\n\n",
                                base64(*cookie), body.size());
  // A 100-byte head with a 200-byte body reserves 300 bytes; with a body of a million bytes the
  // reservation stops at 65536.
  buf.reserve(std::min(buf.size() + body.size(), kRequestPiece));
  int err = 0;
  // Keeps the error number for the code below, and its false return tells the body writer to stop.
  const util::TextSink write_piece = [&](std::string_view piece) {
    err = util::write_all(tx_.get(), piece);
    return err == 0;
  };
  // On success, what is still in `buf` is the last piece, or the whole of a short request, and
  // goes out here.
  if (body.write(buf, kRequestPiece, write_piece)) write_piece(buf);
  if (err != 0) {
    // A blocking write that outlasts SO_SNDTIMEO fails with EAGAIN, which would read oddly on its
    // own, so it is reported as a time-out.
    Error cause = (err == EAGAIN || err == EWOULDBLOCK)
                      ? Error::foreign("write timed out (Resource temporarily unavailable)")
                      : os_error(err);
    return Error(ErrorKind::connection("disconnected from daemon while sending"),
                 std::move(cause));
  }
  carried_request_ = true;
  return ok_status();
}

// Works in a fixed order: status line, headers, body, and only then the checks. Broken exchanges
// give errors of the Connection kind; a missing or unreadable Content-Length and a refused status
// give plain ones, and callers that retry by kind depend on the difference.
Result<std::string> Connection::read_reply() {
  auto status_line = read_line();
  if (!status_line) {
    return Error(ErrorKind::connection("failed to read status"), status_line.take_error());
  }
  if (!status_line->has_value()) {
    return Error(ErrorKind::connection("disconnected from daemon while receiving"));
  }
  const std::string status = std::move(**status_line);

  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  bool in_body = false;
  // Every line before the body (status, headers, blank lines) counts
  // against kMaxReplyHead: a reply that never ends its head would otherwise
  // grow the header map, or keep this read going, without end.
  size_t head_bytes = status.size() + 1;
  // The added 1 stands for the LF, so even blank lines use up the allowance and an endless run of
  // them is stopped.
  auto count_head_line = [&](const std::string& line) -> Status {
    head_bytes += line.size() + 1;
    if (head_bytes > kMaxReplyHead) {
      return Error(ErrorKind::connection(
          fmt::format("reply head longer than {} bytes", kMaxReplyHead)));
    }
    return ok_status();
  };
  // Reads the body line: the first non-empty line after the headers.
  auto read_body = [&]() -> Status {
    while (!body) {
      auto line = read_line();
      if (!line) return Error(ErrorKind::connection("failed to read"), line.take_error());
      if (!line->has_value()) return Error(ErrorKind::connection("no reply from daemon"));
      if (!(**line).empty()) {
        body = std::move(**line);
      } else if (Status st = count_head_line(**line); !st) {
        // The rest of this reply is still unread, so the connection may not serve another
        // exchange.
        desynced_ = true;
        return st;
      }
    }
    return ok_status();
  };

  // Headers first; the body is read only once Content-Length says there is
  // one. A node that refuses the credentials answers with Content-Length 0
  // and keeps the connection open: waiting for a body line would stall the
  // client until the read time-out.
  while (!in_body) {
    auto line = read_line();
    if (!line) return Error(ErrorKind::connection("failed to read"), line.take_error());
    if (!line->has_value()) return Error(ErrorKind::connection("no reply from daemon"));
    std::string& l = **line;
    if (Status st = count_head_line(l); !st) {
      desynced_ = true;
      return st.take_error();
    }
    if (l.empty()) {
      in_body = true;
      break;
    }
    auto sep = l.find(": ");
    // A line without the separator is skipped but has already been counted towards the head.
    if (sep == std::string::npos) {
      spdlog::warn("invalid header: {}", debug_quote(l));
      continue;
    }
    // Splits at the first separator, so "A: b: c" gives "A" and "b: c". A repeated name keeps its
    // last value.
    headers[l.substr(0, sep)] = l.substr(sep + 2);
  }

  auto cl_it = headers.find("Content-Length");
  std::optional<uint64_t> content_length;
  if (cl_it != headers.end()) {
    content_length = parse_timeout_value(cl_it->second);
    if (content_length && *content_length == 0) {
      // An empty string, as opposed to no value, marks the body as already known, and read_body is
      // skipped.
      body.emplace();
    }
  }
  // A missing or unreadable length still has its body line read before the error is returned,
  // which takes that line off the stream.
  if (!body) {
    auto st = read_body();
    if (!st) return st.take_error();
  }
  // Anything still buffered belongs to no exchange of ours.
  auto desync_if_leftover = [&] {
    if (rx_.has_buffered()) desynced_ = true;
  };

  if (cl_it == headers.end()) {
    desync_if_leftover();
    return Error(fmt::format("Content-Length is missing: {}", headers_debug(headers)));
  }
  if (!content_length) {
    desync_if_leftover();
    return Error(ErrorKind::msg(fmt::format("invalid Content-Length: {}", debug_quote(cl_it->second))),
                 Error::foreign("invalid digit found in string"));
  }
  const bool status_ok = status == "HTTP/1.1 200 OK";
  const bool status_500 = status == "HTTP/1.1 500 Internal Server Error";
  // Must come before the length check, which would otherwise report refused credentials as a
  // Connection error.
  if (*content_length == 0 && !status_ok && !status_500) {
    return Error(fmt::format("request failed {}: {} = {}", debug_quote(status),
                             headers_debug(headers), debug_quote(*body)));
  }
  // Zero is tested first because 0 - 1 would wrap in unsigned arithmetic. A Content-Length of 12
  // calls for a body of 11 bytes; a 200 with length 0 ends here as "expected -1 bytes, got 0".
  if (*content_length == 0 || body->size() != *content_length - 1) {
    long long expected = static_cast<long long>(*content_length) - 1;
    return Error(ErrorKind::connection(
        fmt::format("expected {} bytes, got {}", expected, body->size())));
  }
  // Bitcoin Core can answer a failed RPC call with status 500 and a JSON body, so that body is
  // returned like any other and the caller finds the error in it.
  if (status_500) {
    spdlog::debug("RPC HTTP 500 error: {}", *body);
  } else if (!status_ok) {
    desync_if_leftover();
    return Error(fmt::format("request failed {}: {} = {}", debug_quote(status),
                             headers_debug(headers), debug_quote(*body)));
  }
  return std::move(*body);
}

}  // namespace quarvex::daemon
