// libFuzzer target over the walk of a de-obfuscated blk*.dat file: the
// record scan (magic, size, block bytes) and the decoding of every record
// found. Records must lie inside the file, in order and apart, each right
// after its magic and size; every block taken re-encodes to its record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bitcoin/block.h"
#include "bitcoin/network.h"
#include "new_index/fetch.h"

using namespace quarvex;
using namespace quarvex::new_index;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<uint8_t, 4> magic = bitcoin::chain_params(bitcoin::Network::Regtest).magic;
  const bitcoin::ByteView file(data, size);

  auto records = fetch::scan_records(file, magic);
  if (records) {
    size_t end = 0;
    for (const fetch::BlockRecord& r : *records) {
      check(r.offset >= end + 8 && r.offset <= size && r.size <= size - r.offset);
      check(std::memcmp(data + r.offset - 8, magic.data(), 4) == 0);
      check(bitcoin::load_u32le(data + r.offset - 4) == r.size);
      end = r.offset + r.size;
    }
  }

  auto blocks = fetch::parse_blocks(file, magic, 1);
  check(blocks.ok() || !records || !records->empty());
  if (blocks) {
    check(records && blocks->size() == records->size());
    for (size_t i = 0; i < blocks->size(); ++i) {
      const auto& [block, record_size] = (*blocks)[i];
      const fetch::BlockRecord& r = (*records)[i];
      check(record_size == r.size);
      const bitcoin::Bytes again = block.to_owned().serialize();
      check(again.size() == r.size && std::memcmp(again.data(), data + r.offset, r.size) == 0);
    }
  }
  return 0;
}
