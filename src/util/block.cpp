/*
 * Condenses a block of either type into its metadata record, clamping each figure to 4294967295 so
 * that a larger one cannot wrap round to a small, plausible number.
 */
#include "util/block.h"

#include <algorithm>

namespace quarvex::util {

namespace {
uint32_t saturate(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xffffffffULL)); }
}  // namespace

chain::BlockMeta block_meta(const bitcoin::BlockView& block) {
  return chain::BlockMeta{saturate(block.txs().size()), saturate(block.size()),
                          saturate(block.weight())};
}

chain::BlockMeta block_meta(const bitcoin::Block& block) {
  return chain::BlockMeta{saturate(block.txdata.size()), saturate(block.size()),
                          saturate(block.weight())};
}

}  // namespace quarvex::util
