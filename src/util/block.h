// Block helpers: the metadata record of a decoded block.
#pragma once

#include "bitcoin/block.h"
#include "chain.h"

namespace quarvex::util {

// tx_count, size (witness included) and weight of the block. Values past
// 2^32-1 cannot occur in a valid block; they saturate.
chain::BlockMeta block_meta(const bitcoin::BlockView& block);
chain::BlockMeta block_meta(const bitcoin::Block& block);

}  // namespace quarvex::util
