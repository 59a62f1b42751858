/*
 * Opens TCP sockets for servers, sends whole buffers and cuts a received byte stream into lines.
 * The two openers differ in failure: create_socket ends the process, while open_listener returns
 * the error and its local Fd closes the half-made socket. LineReader keeps one buffer whose unread
 * bytes are [pos_, end_). read_line and read_pieces both take from that range and call fill only
 * once it is empty, so bytes past a newline wait there for the next call of either.
 */
#include "util/socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/json.h"

#include <cerrno>
#include <cstring>

namespace quarvex::util {

// Passing the descriptor already held would close it and keep its dead number, so the argument
// must be a different descriptor or -1.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Callers pass errno straight from the failed call: it is read before the destructor of a local Fd
// runs close, which may change it.
Error os_error(int err) { return Error::foreign(std::strerror(err)); }

Fd create_socket(const SocketAddr& addr) {
  Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) die(fmt::format("creating socket failed: {}", std::strerror(errno)));
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    die(fmt::format("cannot enable SO_REUSEPORT: {}", std::strerror(errno)));
  }
  if (::bind(fd.get(), addr.sockaddr_ptr(), addr.sockaddr_len()) != 0) {
    die(fmt::format("cannot bind: {}", std::strerror(errno)));
  }
  return fd;
}

Status listen_socket(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) {
    return Error(ErrorKind::msg("setting backlog failed"), os_error(errno));
  }
  return ok_status();
}

Result<Fd> open_listener(const SocketAddr& addr, int backlog) {
  Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return os_error(errno);
  }
  if (::bind(fd.get(), addr.sockaddr_ptr(), addr.sockaddr_len()) != 0) return os_error(errno);
  if (::listen(fd.get(), backlog) != 0) return os_error(errno);
  return fd;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted send took no bytes, so the same range is offered again. After a short write
      // only the sent prefix is dropped: 4 of 10 bytes sent leave 6 for the next round.
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line), buf_(kBufferSize) {}

// Overwrites the buffer from its start, so it may run only when pos_ == end_; unread bytes would
// be lost otherwise.
Result<bool> LineReader::fill() {
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Error::foreign("read timed out (Resource temporarily unavailable)");
      }
      return os_error(errno);
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return n > 0;
  }
}

Result<std::optional<std::string>> LineReader::read_line() {
  std::string line;
  for (;;) {
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      // The newline is counted in: with "ab\ncd" buffered take is 3, and "cd" stays for the next
      // call.
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
      // Tested before the append, so the line never grows past the limit. With max_line_ 5,
      // "abcd\n" is accepted and "abcde\n" refused.
      if (line.size() + take > max_line_) {
        too_long_ = true;
        return Error::foreign(fmt::format("line longer than {} bytes", max_line_));
      }
      line.append(start, take);
      pos_ += take;
      if (nl) break;
    }
    auto more = fill();
    if (!more) return more.take_error();
    if (!*more) {
      if (line.empty()) return std::optional<std::string>();
      break;
    }
  }
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return std::optional<std::string>(std::move(line));
}

Result<bool> LineReader::read_pieces(std::vector<boost::json::string>& pieces) {
  pieces.clear();
  const boost::json::storage_ptr storage = large_block_storage();
  // Counts consumed bytes with the newline, which add never receives. A line of only "\n" thus has
  // size 1 but no pieces, and size 0 at the end of the stream means that there was no line.
  size_t size = 0;
  // Appends to the last piece, starting a new one when it is full; the
  // bytes of a character that the full piece would cut move on with it.
  auto add = [&](const char* p, size_t n) {
    while (n > 0) {
      if (pieces.empty() || pieces.back().size() >= kPieceBytes) {
        boost::json::string next(storage);
        // A first piece grows as a short line needs; the later ones are
        // made whole at once.
        next.reserve(pieces.empty() ? std::min(n, kPieceBytes) : kPieceBytes);
        if (!pieces.empty()) {
          boost::json::string& full = pieces.back();
          const size_t cut = utf8_boundary(full);
          next.append(std::string_view(full).substr(cut));
          full.resize(cut);
        }
        // Comes after the cut bytes have moved, since push_back may reallocate the vector and
        // leave `full` dangling.
        pieces.push_back(std::move(next));
      }
      boost::json::string& last = pieces.back();
      // The inner min keeps the subtraction from wrapping below zero. A piece that starts with 3
      // bytes moved from the one before takes at most 262144 - 3 = 262141 more.
      const size_t take = std::min(n, kPieceBytes - std::min(kPieceBytes, last.size()));
      last.append(std::string_view(p, take));
      p += take;
      n -= take;
    }
  };
  bool ended = false;  // a newline was found
  for (;;) {
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
      if (size + take > max_line_) {
        too_long_ = true;
        return Error::foreign(fmt::format("line longer than {} bytes", max_line_));
      }
      add(start, nl ? take - 1 : take);
      size += take;
      pos_ += take;
      if (nl) {
        ended = true;
        break;
      }
    }
    auto more = fill();
    if (!more) return more.take_error();
    if (!*more) {
      if (size == 0) return false;
      break;
    }
  }
  // Without a newline a final CR is data and stays, as in read_line. If the CR was alone in a new
  // piece, removing it leaves that piece empty, and the loop below drops it.
  if (ended && !pieces.empty() && !pieces.back().empty() && pieces.back().back() == '\r') {
    pieces.back().pop_back();
  }
  // A line of only a line end is one empty piece, as read_line's empty line.
  while (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  if (pieces.empty()) pieces.emplace_back(storage);
  return true;
}

}  // namespace quarvex::util
