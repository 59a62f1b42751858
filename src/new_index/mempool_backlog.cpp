// The backlog summary: recomputed from scratch, at most once per refresh
// interval and only after an add, so readers pay nothing but the copy.
#include "new_index/mempool.h"

namespace quarvex::new_index::mempool {

void Mempool::update_backlog_stats() {
  auto timer = latency->start_timer({"update_backlog_stats"});
  BacklogStats stats;
  stats.count = static_cast<uint32_t>(feeinfo_.size());
  // fee_slots_ holds the records of `feeinfo`, contiguous.
  std::vector<util::fees::RateSize> records;
  records.reserve(fee_slots_.size());
  for (const FeeSlot& slot : fee_slots_) {
    stats.vsize += slot.vsize;
    stats.total_fee += slot.fee;
    records.emplace_back(slot.rate, slot.vsize);
  }
  stats.fee_histogram = util::fees::build_fee_histogram(records);
  backlog_stats_ = {std::move(stats), clock_()};
}

}  // namespace quarvex::new_index::mempool
