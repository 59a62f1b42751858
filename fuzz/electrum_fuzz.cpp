// libFuzzer target over what an Electrum client sends: the bytes go down a
// socket pair into one connection, whose reader cuts them into lines and
// whose request loop parses each line, checks its shape (object or batch,
// id, method, params), decodes the parameters of the method named and runs
// it over a small fixed system: the captured regtest chain indexed once,
// its mempool in the mirror, and an in-process node. The connection must
// end (it reaches the end of the stream or closes on a refused line)
// without a crash, and every line it writes back is one JSON value. The
// event log is on (its lines go to /dev/null). The parameter readers the
// methods share also read every parameter of the input's requests.
//
// scripts/fuzz.sh runs it with a bound on single allocations and on the
// resident size, so that an input whose handling costs far more memory
// than its own size is a finding; its corpus holds such inputs of a few
// MiB (a batch of zeros, parameters of zeros).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "../tests/mempool/mempool_testlib.h"
#include "electrum/connection.h"
#include "electrum/params.h"
#include "metrics.h"
#include "new_index/query.h"
#include "util/json.h"

using namespace quarvex;
using namespace quarvex::electrum;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The system every connection of the run queries, made once.
struct System {
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<RpcStats> stats = RpcStats::register_metrics(metrics);
  mempool_test::TestNode node;
  std::shared_ptr<const new_index::Query> query;

  System() {
    auto config = std::make_shared<Config>();
    config->network_type = Network::Regtest;
    config->index_unspendables = true;  // as the fixture's index was built
    auto chain = mempool_test::fixture_chain();
    auto mirror = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, chain,
                                                                           metrics, config);
    check(mirror->write([](mempool_test::Mempool& m) { return m.add(mempool_test::manifest_batch()); })
              .ok());
    query = new_index::Query::create(chain, mirror, node.daemon, config);
  }
};

System& system() {
  static System s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) __builtin_trap();
  (void)system();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int sv[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  util::Fd client(sv[0]);

  // The client side: writes the input, half-closes and reads every reply,
  // reading while it writes so that neither side waits for the other.
  std::string replies;
  std::thread peer([&] {
    size_t sent = 0;
    bool writing = true;
    if (input.empty()) {
      ::shutdown(client.get(), SHUT_WR);
      writing = false;
    }
    char buf[8192];
    for (;;) {
      pollfd pf{client.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      if (::poll(&pf, 1, -1) < 0) continue;
      if (writing && (pf.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::send(client.get(), input.data() + sent, input.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
        if (sent == input.size()) {
          ::shutdown(client.get(), SHUT_WR);
          writing = false;
        }
      }
      if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(client.get(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) replies.append(buf, static_cast<size_t>(n));
      }
    }
  });

  auto queue = util::Channel<Message>::bounded(kQueueCapacity);
  ConnectionParams p{.own_sender = queue.sender(),
                     .addr = *util::SocketAddr::parse_literal("127.0.0.1:50001"),
                     .stats = system().stats,
                     .salt = std::string(64, 'a'),
                     .txs_limit = 500,
                     .stream = std::make_shared<ClientSocket>(util::Fd(sv[1])),
                     .rpc_logging = config::RpcLogging{.enabled = true, .hide_params = false, .anonymize_ip = true},
                     .banner = "Welcome",
                     .query = system().query};
  {
    Connection c(std::move(p));
    c.run(queue.receiver());
  }
  peer.join();
  system().node.node.forget_requests();

  // The parameter readers the methods share, over every parameter of every
  // request line (and batch item) of the input, read as the connection
  // reads a line.
  for (size_t at = 0; at < input.size();) {
    size_t nl = input.find('\n', at);
    if (nl == std::string_view::npos) nl = input.size();
    util::JsonReader reader({.max_values = kMaxLineValues, .max_top_elements = kMaxBatch});
    reader.write(input.substr(at, nl - at));
    auto parsed = reader.finish();
    at = nl + 1;
    if (!parsed) continue;
    const boost::json::value* line = &parsed->value;
    std::vector<const boost::json::value*> requests{line};
    if (const auto* batch = line->if_array()) {
      requests.clear();
      for (const auto& item : *batch) requests.push_back(&item);
    }
    for (const boost::json::value* r : requests) {
      const auto* obj = r->if_object();
      if (obj == nullptr) continue;
      auto it = obj->find("params");
      if (it == obj->end() || !it->value().is_array()) continue;
      const auto& params = it->value().get_array();
      for (size_t i = 0; i <= params.size(); ++i) {
        const boost::json::value* v = param(params, i);
        check((v == nullptr) == (i == params.size()));
        auto n = usize_from_value(v, "height");
        if (n) check(v->is_uint64() || (v->is_int64() && v->get_int64() >= 0));
        auto h = hash_from_value(v);
        if (h) check(v->is_string() && v->get_string().size() == 64);
      }
    }
  }

  size_t start = 0;
  while (start < replies.size()) {
    size_t end = replies.find('\n', start);
    check(end != std::string::npos);
    check(util::parse_json(std::string_view(replies).substr(start, end - start)).ok());
    start = end + 1;
  }
  return 0;
}
