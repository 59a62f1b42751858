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

// A block hash in the node's text form (display order) to internal order:
// "non-string value: {}" or "non-hex value: {}".
[[nodiscard]] Result<bitcoin::BlockHash> blockhash_from_value(const json::value& v);

}  // namespace quarvex::daemon
