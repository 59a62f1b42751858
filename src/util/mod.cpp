/*
 * Parses, compares and prints socket addresses, makes and rotates the salt, starts named threads
 * and ends the process. A SocketAddr holds its address in network form in one zeroed buffer, and
 * the family field there decides how the accessors read it. The thread starters are layered:
 * start_named_thread returns a creation failure as an error, try_spawn_named_thread logs it, and
 * spawn_named_thread makes it fatal. Both exits go through exit_process, which flushes by hand
 * because _Exit does not.
 */
#include "util/mod.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "errors.h"

namespace quarvex::util {

namespace {

// Linux limits thread names to 16 bytes with the terminating zero.
constexpr size_t kMaxThreadName = 15;

// Reads a decimal port after dropping one optional '+'. Signs anywhere else, blanks and empty text
// give nullopt.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Five digits at most keep `v` within 99999, so the sum cannot overflow before the range check.
  // The cap also refuses padded forms: "00080" is 80, but "000080" is nullopt.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

SocketAddr::SocketAddr() {
  auto* sin = reinterpret_cast<sockaddr_in*>(&storage_);
  sin->sin_family = AF_INET;
  len_ = sizeof(sockaddr_in);
}

// Brackets select the IPv6 branch. "[fe80::1%2]:50001" has its ']' at index 10, so the port text
// starts at 12, the inner text is "fe80::1%2", and the '%' at index 7 splits it into the host
// "fe80::1" and scope 2.
std::optional<SocketAddr> SocketAddr::parse_literal(std::string_view text) {
  SocketAddr out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The length test must come before the index: in "[::1]" nothing follows the bracket to read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::string_view inner = text.substr(1, close - 1);
    uint32_t scope = 0;
    auto pct = inner.find('%');
    if (pct != std::string_view::npos) {
      std::string_view sc = inner.substr(pct + 1);
      if (sc.empty()) return std::nullopt;
      for (char c : sc) {
        if (c < '0' || c > '9') return std::nullopt;
      }
      auto [p, ec] = std::from_chars(sc.data(), sc.data() + sc.size(), scope);
      // A scope id past 32 bits, such as 4294967296, fails here rather than wrapping.
      if (ec != std::errc() || p != sc.data() + sc.size()) return std::nullopt;
      inner = inner.substr(0, pct);
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::string host(inner);
    if (inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) != 1) return std::nullopt;
    sin6.sin6_port = htons(*port);
    sin6.sin6_scope_id = scope;
    std::memcpy(&out.storage_, &sin6, sizeof sin6);
    out.len_ = sizeof sin6;
    return out;
  }
  // Unbracketed IPv6 such as "::1:80" splits at its last colon into "::1" and "80", and is then
  // refused because the host is no dotted quad.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  // inet_pton accepts only the strict dotted quad (no shorthand forms).
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sin.sin_port = htons(*port);
  std::memcpy(&out.storage_, &sin, sizeof sin);
  out.len_ = sizeof sin;
  return out;
}

SocketAddr SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr out;
  // Checked before the copy, which would otherwise write past the buffer.
  if (len > sizeof(out.storage_)) fatal("socket address too long");
  std::memcpy(&out.storage_, sa, len);
  out.len_ = len;
  return out;
}

int SocketAddr::family() const { return storage_.ss_family; }

uint16_t SocketAddr::port() const {
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    // The scope is printed as a number, the one form parse_literal takes back.
    if (sin6->sin6_scope_id != 0) return fmt::format("{}%{}", buf, sin6->sin6_scope_id);
    return buf;
  }
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage_);
  inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  if (is_ipv6()) return fmt::format("[{}]:{}", ip_string(), port());
  return fmt::format("{}:{}", ip_string(), port());
}

// Compares field by field, not the raw buffers, so the padding of an IPv4 address plays no part.
// An IPv4 address never equals its IPv4-mapped IPv6 form, as the families differ.
bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.is_ipv6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
           x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           x->sin6_flowinfo == y->sin6_flowinfo;
  }
  const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
  const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
  return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
}

std::string generate_salt() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fatal("failed to generate salt");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // The byte 0xa7 becomes "a7", so 32 bytes fill the 64 characters reserved.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string Salt::get() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return value_;
}

// Readers in get() wait until the new text is in place, so none sees a half-replaced salt.
void Salt::rotate() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  value_ = generate_salt();
  spdlog::info("Salt rotated");
}

Result<std::thread> start_named_thread(std::string name, std::function<void()> body) {
  if (name.find('\0') != std::string::npos) {
    fatal(fmt::format("invalid thread name {}", debug_quote(name)));
  }
  // The thread logs through the default logger, which spdlog makes on its
  // first use: make sure that has happened before the thread exists, so
  // that the logger is never first made on a thread of ours while another
  // reads it.
  spdlog::default_logger_raw();
  try {
    // `name` is copied into the thread, not moved, because the handler below still needs it for
    // the error text. That handler covers only creating the thread: an exception leaving `body` is
    // on the new thread and ends the process.
    return std::thread([name, body = std::move(body)] {
      // The OS name is cut to fit; the full name still shows in the logs.
      std::string os_name = name.substr(0, kMaxThreadName);
      // Linux refuses an overlong name outright instead of shortening it, hence the cut:
      // "electrum-server-1" becomes "electrum-server".
      pthread_setname_np(pthread_self(), os_name.c_str());
      spdlog::trace("thread {} started", name);
      body();
      spdlog::trace("thread {} stopped", name);
    });
  } catch (const std::system_error& e) {
    return Error::transient(fmt::format("cannot start thread {}: {}", debug_quote(name), e.what()));
  }
}

std::optional<std::thread> try_spawn_named_thread(std::string name, std::function<void()> body) {
  auto thread = start_named_thread(std::move(name), std::move(body));
  if (!thread) {
    spdlog::error("{}", thread.error().display());
    return std::nullopt;
  }
  return std::move(*thread);
}

std::thread spawn_named_thread(std::string name, std::function<void()> body) {
  // Quoted before `name` is moved away, for the fatal message.
  std::string shown = debug_quote(name);
  auto thread = try_spawn_named_thread(std::move(name), std::move(body));
  if (!thread) fatal(fmt::format("failed to spawn thread {}", shown));
  return std::move(*thread);
}

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  // hardware_concurrency may return 0 when the count is unknown; max keeps the result at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

void limit_malloc_arenas() {
  // Being set is what counts, whatever the value: even an empty variable leaves the allocator
  // alone.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) {
    return;
  }
  ::mallopt(M_ARENA_MAX, static_cast<int>(processors()));
}

void exit_process(int status) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void die(std::string_view message, int status) {
  // Pending log lines and standard output go first, so that the message comes after them.
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  // The precision bounds the read, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  exit_process(status);
}

}  // namespace quarvex::util
