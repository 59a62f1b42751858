// Helpers shared by every module: socket addresses, named threads, the
// salt and the process exits.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "errors.h"

namespace quarvex::util {

// An IPv4 or IPv6 socket address (IPv6 with its flow information and scope
// id). A plain value; copy freely.
class SocketAddr {
 public:
  SocketAddr();  // 0.0.0.0:0

  // Parses a literal address: a dotted-quad IPv4 address, ':' and a port, or
  // an IPv6 address in brackets (optionally "%<numeric scope id>" inside the
  // brackets), ':' and a port. The port is decimal, at most 65535, with an
  // optional leading '+'. Returns nullopt for anything else; never resolves.
  static std::optional<SocketAddr> parse_literal(std::string_view text);
  // REQUIRES: len is the size of the sockaddr_in/sockaddr_in6 at `sa`.
  static SocketAddr from_sockaddr(const sockaddr* sa, socklen_t len);

  int family() const;  // AF_INET or AF_INET6
  bool is_ipv6() const { return family() == AF_INET6; }
  uint16_t port() const;
  // The address without the port: "127.0.0.1", "::1" (with "%<scope>" when
  // the scope id is not zero).
  std::string ip_string() const;
  // "127.0.0.1:8332", "[::1]:50001": the form shown in the printed
  // configuration and the one a ZMQ "tcp://" endpoint takes.
  std::string to_string() const;

  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sockaddr_len() const { return len_; }

  friend bool operator==(const SocketAddr& a, const SocketAddr& b);

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

// 32 bytes from a cryptographically secure generator as 64 lowercase hex
// characters, high nibble first. Fatal fault if the generator fails.
std::string generate_salt();

// The anonymisation salt of the Electrum event log, shared by main, the
// rotation thread (its only writer) and the Electrum server. Never stored,
// printed or logged.
class Salt {
 public:
  Salt() : value_(generate_salt()) {}
  Salt(const Salt&) = delete;
  Salt& operator=(const Salt&) = delete;

  // A copy of the current text (under the read lock).
  std::string get() const;
  // Replaces the text with a fresh generate_salt() and logs "Salt rotated"
  // at info level, all under the write lock.
  void rotate();

 private:
  mutable std::shared_mutex mu_;
  std::string value_;  // protected by mu_
};

// Starts a thread running `body` and returns its handle; the caller either
// joins it or detaches it. The OS name is `name` cut to Linux's 15 bytes
// (a longer name is never an error). The thread logs its start and exit at
// trace level. Fatal fault when the thread cannot be created or the name
// contains a zero byte.
std::thread spawn_named_thread(std::string name, std::function<void()> body);
// The same, except that a thread the system cannot create (no memory or
// thread left) is logged at error level and gives nullopt: for threads
// started per client, where one client must not end the process.
std::optional<std::thread> try_spawn_named_thread(std::string name, std::function<void()> body);
// The same again, a thread the system cannot create being the transient
// error "cannot start thread {name}: {reason}" (nothing is logged): for
// the threads of work that may be tried again later, an index update's.
[[nodiscard]] Result<std::thread> start_named_thread(std::string name, std::function<void()> body);

// The processors the process may run on (its affinity mask), at least 1.
unsigned processors();

// Lets glibc's allocator make at most one arena per processor the process
// may run on, unless the environment sets that limit (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES). By default it makes up to
// eight per processor, one for each thread that allocates while the others
// are taken, and memory freed in an arena serves only the threads that
// allocate from it: over the index passes' forty-odd threads (the pool,
// the block-file parsers, the writers) the arenas kept about a tenth more
// than a first import's peak needed. Takes effect only before the process
// has made its ninth arena: call it first thing in main, before any thread
// starts.
void limit_malloc_arenas();

// Flushes standard output and error, then ends the process at once with
// `status`, without running static destructors (detached threads may still
// be using the objects they would destroy).
[[noreturn]] void exit_process(int status);

// Prints `message` and a newline to standard error, then exit_process(status).
[[noreturn]] void die(std::string_view message, int status = 1);

}  // namespace quarvex::util
