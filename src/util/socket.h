// Sockets: the owner of a descriptor, the listening sockets of the servers,
// writing a whole buffer, and the buffered line reader.
//
// A descriptor lives in one `Fd`, which closes it once; functions borrow it
// as a plain `int` for the system call only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/string.hpp>

#include "errors.h"
#include "util/mod.h"

namespace quarvex::util {

// Sole owner of a file descriptor: move-only, closes it when destroyed (or
// reset). -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The operating system's text for an errno value, as a foreign error.
Error os_error(int err);

// Creates a TCP stream socket of `addr`'s family, close-on-exec, with
// SO_REUSEPORT set (SO_REUSEADDR is not), bound to `addr`, not listening.
// Linux has no per-socket no-SIGPIPE option: the process ignores SIGPIPE
// and writers pass MSG_NOSIGNAL (write_all does).
// On failure prints "creating socket failed: {os error}", "cannot enable
// SO_REUSEPORT: {os error}" or "cannot bind: {os error}" to standard error
// and ends the process with status 1 (from any thread).
Fd create_socket(const SocketAddr& addr);

// Starts listening on a socket of create_socket with `backlog`. The error
// is "setting backlog failed" with the operating system's error as cause.
[[nodiscard]] Status listen_socket(int fd, int backlog);

// A listening TCP socket on `addr`, close-on-exec, with SO_REUSEADDR (which
// only allows a restart over connections in TIME_WAIT: a second live
// listener on the address still fails to bind). The error is the
// operating system's, from the step that failed.
[[nodiscard]] Result<Fd> open_listener(const SocketAddr& addr, int backlog);

// Writes all of `data`, retrying short writes and EINTR, with MSG_NOSIGNAL
// so that a peer that has gone gives EPIPE instead of a signal. Returns 0,
// or the errno of the send that failed (EAGAIN/EWOULDBLOCK when a send
// time-out expired).
[[nodiscard]] int write_all(int fd, std::string_view data);

// A buffered line reader over a socket descriptor it borrows (the
// descriptor must outlive the reader). Lines are returned as their bytes;
// what they must hold (UTF-8, JSON) is the caller's to check.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 8192;
  // The most bytes of one piece of read_pieces.
  static constexpr size_t kPieceBytes = 256 * 1024;

  // Lines longer than `max_line` bytes (LF included) are refused rather
  // than buffered without end.
  LineReader(int fd, size_t max_line);

  // The next line without its LF (and a CR right before it); nullopt at the
  // end of the stream. An unterminated last line is returned as a line.
  // Errors are foreign: the I/O error, "read timed out (Resource
  // temporarily unavailable)" when a receive time-out expired, and "line
  // longer than {max_line} bytes", after which the reader is unusable and
  // too_long() is true.
  [[nodiscard]] Result<std::optional<std::string>> read_line();
  // Whether reading stopped at a line longer than max_line: malformed
  // input rather than a failure of the read.
  bool too_long() const { return too_long_; }
  // The next line as read_line gives it, in consecutive pieces of at most
  // kPieceBytes: a long line is never copied into one growing block, which
  // would hold twice its size at the last copy. The pieces are made in
  // large_block_storage() (util/json.h), so that a long line freed piece
  // by piece gives its memory back as it goes. Each piece ends where a
  // UTF-8 character ends, unless the line is not UTF-8 there, so that each
  // can be checked on its own. false at the end of the stream (`pieces`
  // then empty); errors as read_line's.
  [[nodiscard]] Result<bool> read_pieces(std::vector<boost::json::string>& pieces);
  // Whether bytes past the last line returned are already buffered.
  bool has_buffered() const { return pos_ < end_; }

 private:
  // Reads what the socket has into the buffer: false at the end of the
  // stream; the errors of read_line.
  [[nodiscard]] Result<bool> fill();

  const int fd_;
  const size_t max_line_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool too_long_ = false;
};

}  // namespace quarvex::util
