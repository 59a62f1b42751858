// Pieces of the node client shared by its source files, not by its users.
#pragma once

#include <memory>

#include "daemon.h"
#include "util/pool.h"

namespace quarvex::daemon {

struct Daemon::Shared {
  std::shared_ptr<util::NamedPool> pool;  // "rpc-requests-{i}"
  std::shared_ptr<metrics::HistogramVec> latency;  // "daemon_rpc"
  std::shared_ptr<metrics::HistogramVec> size;     // "daemon_bytes"
};

// {"id":N,"method":"M","params":P}
std::string build_request_body(uint64_t id, std::string_view method, const json::value& params);

// The checks on a parsed reply to request `id` of `method`: node errors
// (-28, the warm-up, as a connection failure), then the id, then the
// "result" member, which is returned.
[[nodiscard]] Result<json::value> check_reply(json::value reply, std::string_view method,
                                              uint64_t id);

// A block hash in the node's text form (display order) to internal order:
// "non-string value: {}" or "non-hex value: {}".
[[nodiscard]] Result<bitcoin::BlockHash> blockhash_from_value(const json::value& v);

}  // namespace quarvex::daemon
