// The JSON event log on standard output: one line per connection start,
// connection end and answered request, written whole under one lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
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
// REQUIRES: stdout_lock() held.
void write_out(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    fatal(fmt::format("failed printing to stdout: {}", std::strerror(errno)));
  }
}

// REQUIRES: stdout_lock() held.
void end_line() {
  write_out("\n");
  if (std::fflush(stdout) != 0) fatal(fmt::format("failed printing to stdout: {}", std::strerror(errno)));
}

}  // namespace

json::object Connection::source() const {
  std::string ip = addr_.ip_string();
  if (rpc_logging_.anonymize_ip) {
    std::string salted = salt_ + ip;
    auto digest = bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(salted.data()), salted.size()));
    ip = digest.to_hex_internal();
  }
  return json::object{{"ip", ip}, {"port", addr_.port()}};
}

void Connection::log_rpc_event(json::object event) const {
  event["source"] = source();
  const std::string line = util::to_compact_json(event);
  std::lock_guard<std::mutex> lock(stdout_lock());
  write_out(line);
  end_line();
}

void Connection::log_rpc_response(const json::value& id, std::string_view method, const json::array* params,
                                  uint64_t request_size, uint64_t response_size, uint64_t duration_micros) const {
  // The members in the writer's order. The id and the parameters go out
  // as they are written, in pieces: a copy of them, or their whole text,
  // could be as large as the request line.
  std::string method_text;
  util::append_json_string(method_text, method);
  const std::string source = util::to_compact_json(this->source());
  const auto piece = [](std::string_view text) { write_out(text); };
  std::lock_guard<std::mutex> lock(stdout_lock());
  write_out(fmt::format(R"({{"duration_micros":{},"event":"rpc_response","id":)", duration_micros));
  util::write_compact_json(id, piece);
  write_out(fmt::format(R"(,"method":{},"params":)", method_text));
  if (params != nullptr) {
    util::write_compact_json(*params, piece);
  } else {
    write_out("null");
  }
  write_out(fmt::format(R"(,"request_size":{},"response_size":{},"source":{}}})", request_size, response_size,
                        source));
  end_line();
}

}  // namespace quarvex::electrum
