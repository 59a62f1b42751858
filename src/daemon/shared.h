// What a Daemon and every copy made from it share: the request pool and the
// metric families. Seen by the client's own source files only.
#pragma once

#include <memory>

#include "daemon/daemon.h"
#include "metrics.h"
#include "util/pool.h"

namespace quarvex::daemon {

struct Daemon::Shared {
  std::shared_ptr<util::NamedPool> pool;  // "rpc-requests-{i}"
  std::shared_ptr<metrics::HistogramVec> latency;  // "daemon_rpc"
  std::shared_ptr<metrics::HistogramVec> size;     // "daemon_bytes"
};

}  // namespace quarvex::daemon
