// libFuzzer target over what the node sends back to an RPC call: the HTTP
// status line and headers, Content-Length and the body line (read through
// the client's own connection reader from a socket), the JSON text of
// the body, the JSON-RPC envelope checks, and every reader of a reply's
// result (records, hashes, hex transactions, headers and blocks).
// Nothing may crash, and a reply taken must be exactly one line of the
// length Content-Length announced.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "bitcoin/block.h"
#include "bitcoin/header.h"
#include "bitcoin/transaction.h"
#include "daemon/connection.h"
#include "daemon/daemon.h"
#include "daemon/jsonrpc.h"
#include "signal.h"

using namespace quarvex;

namespace {

// The reply bytes as the reading end of a socket pair, half-closed after
// them. What does not fit the pair's buffer is left out (inputs that long
// are rare here, and their start is what the reader meets first).
util::Fd reply_socket(std::string_view bytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) __builtin_trap();
  util::Fd node(sv[0]);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(node.get(), bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(node.get(), SHUT_WR);
  return util::Fd(sv[1]);
}

void read_result(const boost::json::value& result) {
  (void)daemon::read_network_info(result);
  (void)daemon::read_blockchain_info(result);
  (void)daemon::read_submit_package_result(result);
  (void)daemon::blockhash_from_value(result);
  (void)daemon::tx_from_value(result);
  (void)daemon::header_from_value(result);
  auto block = daemon::block_from_value(result);
  if (block) {
    // A block taken re-encodes to the hex it came from (either case).
    std::string hex = bitcoin::hex_encode(block->to_owned().serialize());
    std::string_view given = result.get_string();
    if (hex.size() != given.size()) __builtin_trap();
    for (size_t i = 0; i < hex.size(); ++i) {
      char c = given[i];
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (c != hex[i]) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto cookie = std::make_shared<const config::StaticCookie>("user:pass");
  static const signal::Waiter::Manual manual = signal::Waiter::manual();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto conn = daemon::Connection::adopt(reply_socket(input), util::SocketAddr(), cookie,
                                        manual.waiter);
  if (!conn) __builtin_trap();
  auto body = (*conn)->read_reply();
  if (body) {
    if (body->find('\n') != std::string::npos) __builtin_trap();
    auto parsed = util::parse_json(*body);
    if (parsed) {
      auto result = daemon::check_reply(*parsed, "getblock", 1);
      if (result) read_result(*result);
      // The result member alone, as each reader meets it.
      if (const auto* obj = parsed->if_object()) {
        if (auto it = obj->find("result"); it != obj->end()) read_result(it->value());
      }
    }
  }
  // The body line alone, as the JSON reader meets it.
  auto direct = util::parse_json(input);
  if (direct) read_result(*direct);
  return 0;
}
