// The JSON event log on standard output: one line per connection start,
// connection end and answered request, written whole under one lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "bitcoin/sha256.h"
#include "electrum/connection.h"
#include "util/json.h"

namespace quarvex::electrum {

namespace json = boost::json;

namespace {

// Serialises the event lines of all connection threads, so that lines
// never interleave.
std::mutex& stdout_lock() {
  static std::mutex mu;
  return mu;
}

// A log reader that has gone (a closed pipe) would otherwise leave the
// events silently lost; the process ends instead.
void write_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(stdout_lock());
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    fatal(fmt::format("failed printing to stdout: {}", std::strerror(errno)));
  }
}

}  // namespace

void Connection::log_rpc_event(json::object event) const {
  std::string ip = addr_.ip_string();
  if (rpc_logging_.anonymize_ip) {
    std::string salted = salt_ + ip;
    auto digest = bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(salted.data()), salted.size()));
    ip = digest.to_hex_internal();
  }
  event["source"] = json::object{{"ip", ip}, {"port", addr_.port()}};
  std::string line = util::to_compact_json(event);
  line.push_back('\n');
  write_line(line);
}

}  // namespace quarvex::electrum
