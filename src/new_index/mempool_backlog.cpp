// The backlog summary: recomputed from scratch, at most once per refresh
// interval and only after an add, so readers pay nothing but the copy.
#include "new_index/mempool.h"

namespace quarvex::new_index::mempool {

void Mempool::update_backlog_stats() {
  auto timer = latency->start_timer({"update_backlog_stats"});
  BacklogStats stats;
  stats.count = static_cast<uint32_t>(feeinfo.size());
  std::vector<util::fees::RateSize> records;
  records.reserve(feeinfo.size());
  for (const auto& [txid, info] : feeinfo) {
    stats.vsize += info.vsize;
    stats.total_fee += info.fee;
    records.emplace_back(info.fee_per_vbyte, info.vsize);
  }
  stats.fee_histogram = util::fees::build_fee_histogram(std::move(records));
  backlog_stats = {std::move(stats), clock_()};
}

}  // namespace quarvex::new_index::mempool
