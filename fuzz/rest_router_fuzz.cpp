// libFuzzer target over one whole REST request as the server hands it to
// the router: the input's first line is the method and the request target
// ("GET /tx/ab?x=1"), split at its first blank; the rest is the body. The
// router answers it over a small fixed system: the captured regtest chain
// indexed once, its mempool in the mirror, and an in-process node that
// refuses broadcasts (so the system stays as it is) and answers package
// submissions and fee estimates with captured replies. Nothing may crash
// behind the parser; every answer is a 200 of one of the three forms with
// its cache lifetime, JSON that reads back, or a 400 or 404 with a message,
// the 404 of a path no route takes naming that path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "../tests/mempool/mempool_testlib.h"
#include "new_index/query.h"
#include "rest/routes.h"
#include "util/json.h"

using namespace quarvex;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The result of a captured node reply ("submitpackage-ok.response").
boost::json::value captured_result(const std::string& name) {
  const std::string text = quarvex::testing::read_file(testlib::fixture_dir() + "/rpc/" + name);
  return boost::json::parse(text.substr(text.find("\r\n\r\n") + 4)).at("result");
}

// The system every request of the run is routed over, made once.
struct System {
  Metrics metrics{util::SocketAddr()};
  mempool_test::TestNode node;
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<const new_index::Query> query;

  System() {
    config->network_type = Network::Regtest;
    config->index_unspendables = true;  // as the fixture's index was built
    config->address_search = true;
    const boost::json::value package = captured_result("submitpackage-ok.response");
    const boost::json::value fee = captured_result("estimatesmartfee-1.response");
    namespace fake = quarvex::testing;
    node.state->fault = [package, fee](const fake::FakeRequest& r) -> std::optional<fake::FakeReply> {
      if (r.method == "submitpackage") return fake::ok_reply(r.id, package);
      if (r.method == "estimatesmartfee") return fake::ok_reply(r.id, fee);
      if (r.method == "sendrawtransaction") {
        return fake::error_reply(r.id, -26, "rejected by the fuzz node");
      }
      return std::nullopt;
    };
    auto chain = mempool_test::fixture_chain();
    auto mirror = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, chain, metrics,
                                                                    config);
    check(mirror->write([](mempool_test::Mempool& m) {
      auto added = m.add(mempool_test::manifest_batch());
      m.update_backlog_stats();
      return added;
    }).ok());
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
  (void)system();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view line = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  const size_t blank = line.find(' ');
  const std::string_view method = line.substr(0, blank);
  const std::string_view target = blank == std::string_view::npos ? "" : line.substr(blank + 1);

  System& s = system();
  auto answer = rest::handle_request(rest::Request{method, target, body}, *s.query, *s.config);
  s.node.node.forget_requests();
  if (answer) {
    check(answer->status == 200 && answer->ttl.has_value());
    const std::string_view type = answer->content_type;
    check(type == rest::kTextPlain || type == rest::kOctetStream ||
          type == rest::kApplicationJson);
    if (type == rest::kApplicationJson) check(util::parse_json(answer->body).ok());
    return 0;
  }
  const rest::HttpError& e = answer.error();
  check((e.status == 400 || e.status == 404) && !e.message.empty());
  const std::string_view path = rest::split_target(target).path;
  const bool routed_method = method == "GET" || method == "POST";
  if (!routed_method || e.message.starts_with("endpoint does not exist ")) {
    check(e.status == 404 && e.message == rest::no_route(path).message);
  }
  return 0;
}
