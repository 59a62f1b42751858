// The block fetchers: they deliver the blocks of a list of header entries
// to the indexer, in batches, from a thread of their own.
//
// Two sources deliver through the same FetchHandle: the node's RPC
// ("getblock" in parallel batches of at most 100) and the node's raw block
// files (blk*.dat, de-obfuscated with xor.dat, one batch per file), the
// latter only for the first import.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <array>
#include <thread>
#include <vector>

#include "bitcoin/block.h"
#include "chain.h"
#include "daemon/daemon.h"
#include "errors.h"
#include "util/channel.h"

namespace quarvex::new_index::fetch {

enum class FetchFrom { Bitcoind, BlkFiles };

// "Bitcoind" or "BlkFiles".
std::string_view debug_name(FetchFrom from);

// One fetched block, decoded in place (a block file's blocks share the
// file's bytes).
struct BlockEntry {
  bitcoin::SharedBlock block;
  chain::HeaderEntry entry;  // the entry the block was fetched for
  uint32_t size = 0;         // serialized size in bytes
};

// The consuming side of one fetcher stage: a channel that holds one item
// and the thread that fills it. Move-only; consume it once with map().
template <class T>
class FetchHandle {
 public:
  FetchHandle(util::Receiver<T> rx, std::thread thread, std::shared_ptr<std::optional<Error>> end)
      : rx_(std::move(rx)), thread_(std::move(thread)), end_(std::move(end)) {}
  FetchHandle(FetchHandle&&) noexcept = default;
  FetchHandle& operator=(FetchHandle&&) noexcept = default;
  ~FetchHandle() { stop_and_join(); }

  // Calls f on every item in arrival order until the producer closes the
  // channel, joins the producer and returns the error it ended with. When f
  // returns a Status, its first failure stops the consumption: the channel
  // is dropped (the producer's next send fails), the producer joined, and
  // f's error returned.
  template <class F>
  [[nodiscard]] Status map(F&& f) {
    while (auto item = rx_->recv()) {
      if constexpr (std::is_same_v<std::invoke_result_t<F, T&&>, Status>) {
        Status st = f(std::move(*item));
        if (!st) {
          stop_and_join();
          return st;
        }
      } else {
        f(std::move(*item));
      }
    }
    if (thread_.joinable()) thread_.join();
    if (*end_) return std::move(**end_);
    return ok_status();
  }

  // map() for a stage that passes items on through `out`, with f
  // returning a Status: the next item is taken only once `out` has room for
  // what f makes of it, so that neither this stage nor its producer holds
  // an item made too early. Once `out` has no receiver it sets
  // `consumer_gone` and ends as on f's failure, with "consumer is gone".
  template <class U, class F>
  [[nodiscard]] Status map_paced(const util::Sender<U>& out, bool& consumer_gone, F&& f) {
    for (;;) {
      if (!out.wait_ready()) {
        consumer_gone = true;
        stop_and_join();
        return Error("consumer is gone");
      }
      auto item = rx_->recv();
      if (!item) break;
      Status st = f(std::move(*item));
      if (!st) {
        stop_and_join();
        return st;
      }
    }
    if (thread_.joinable()) thread_.join();
    if (*end_) return std::move(**end_);
    return ok_status();
  }

 private:
  void stop_and_join() {
    rx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<util::Receiver<T>> rx_;
  std::thread thread_;
  std::shared_ptr<std::optional<Error>> end_;  // set by the thread before it ends
};

// Starts `name` running body(sender) and returns the handle over its
// channel of capacity one. The thread records body's error, if any, and
// closes the channel when it ends. An exception escaping body is a fatal
// fault ("fetcher thread panicked"). A thread the system cannot start
// gives a handle that delivers nothing and ends with the transient error
// of util::start_named_thread: the update that needed it fails, and may be
// tried again.
//
// The receiving end is made before the thread starts: a channel with no
// receiver refuses sends, so a body whose first send came before the
// handle existed would see its consumer as gone and stop early.
template <class T, class Body>
FetchHandle<T> spawn_stage(std::string name, Body body) {
  auto ch = util::Channel<T>::bounded(1);
  util::Receiver<T> rx = ch.receiver();
  auto end = std::make_shared<std::optional<Error>>();
  auto tx = std::make_shared<std::optional<util::Sender<T>>>(ch.sender());
  auto t = util::start_named_thread(
      std::move(name), [end, tx, body = std::move(body)]() mutable {
        Status st = [&]() -> Status {
          try {
            return body(**tx);
          } catch (const std::exception& e) {
            fatal(std::string("fetcher thread panicked: ") + e.what());
          }
        }();
        if (!st) *end = st.take_error();
        tx->reset();  // closes the channel after the error is in place
      });
  if (!t) {
    *end = t.take_error();
    tx->reset();
    return FetchHandle<T>(std::move(rx), std::thread(), std::move(end));
  }
  return FetchHandle<T>(std::move(rx), std::move(*t), std::move(end));
}

using BlockBatches = FetchHandle<std::vector<BlockEntry>>;

// The fetcher of the source `from`.
[[nodiscard]] Result<BlockBatches> start_fetcher(FetchFrom from, const Daemon& daemon,
                                                 std::vector<chain::HeaderEntry> new_headers);

// Blocks over RPC, batches of at most 100 in the given order, on a node
// client of its own (Daemon::reconnect, whose error is returned).
[[nodiscard]] Result<BlockBatches> bitcoind_fetcher(const Daemon& daemon,
                                                    std::vector<chain::HeaderEntry> new_headers);

// Blocks from the node's blk*.dat files (daemon's blocks_dir and network),
// one batch per file in file order, the wanted ones only. Fails before any
// thread starts on a listing error or a bad xor.dat.
[[nodiscard]] Result<BlockBatches> blkfiles_fetcher(const Daemon& daemon,
                                                    std::vector<chain::HeaderEntry> new_headers);

// The same over explicit inputs (also for tests and benchmarks).
[[nodiscard]] Result<BlockBatches> blkfiles_fetcher_at(const std::filesystem::path& blocks_dir,
                                                       config::Network network,
                                                       std::vector<chain::HeaderEntry> new_headers);

// The 8-byte obfuscation key of `blocks_dir`/xor.dat, nothing when the file
// does not exist.
[[nodiscard]] Result<std::optional<std::array<uint8_t, 8>>> read_xor_key(
    const std::filesystem::path& blocks_dir);

// The sorted paths matching `blocks_dir`/blk*.dat (the directory part is a
// pattern too): "failed to list blk*.dat files" when the pattern is invalid.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_blk_files(
    const std::filesystem::path& blocks_dir);

// The reader stage: starts "blkfiles_reader", which reads each file whole,
// de-obfuscates it with the key and sends it on; "failed to read {path}:
// {error}" ends it.
FetchHandle<std::vector<uint8_t>> blkfiles_reader(std::vector<std::filesystem::path> files,
                                                  std::optional<std::array<uint8_t, 8>> key);

// A file's blocks in order with their record sizes.
using ParsedBlocks = std::vector<std::pair<bitcoin::SharedBlock, uint32_t>>;

// The parser stage: starts "blkfiles_parser", which sends each file's blocks
// with their record sizes; "failed to parse blk*.dat file" ends it.
FetchHandle<ParsedBlocks> blkfiles_parser(
    FetchHandle<std::vector<uint8_t>> reader, std::array<uint8_t, 4> magic);

// One record found by the scan of a file: offset and size of its block.
struct BlockRecord {
  size_t offset = 0;
  uint32_t size = 0;
};

// The record scan of one de-obfuscated file: "no block size" when a magic
// is followed by fewer than 4 bytes. A record whose size runs past the end
// of the buffer ends the scan (it is not returned).
[[nodiscard]] Result<std::vector<BlockRecord>> scan_records(bitcoin::ByteView data,
                                                            std::array<uint8_t, 4> magic);

// The blocks of one file in order with their record sizes, decoded in
// place over the file's bytes, which they share: the scan's error, or
// "failed to parse Block" with the decoder's error as the cause. Decodes
// on a pool of `threads` (0: one per processor the process may run on).
[[nodiscard]] Result<ParsedBlocks> parse_blocks(std::shared_ptr<const bitcoin::Bytes> data,
                                                std::array<uint8_t, 4> magic, size_t threads = 0);
// The same over a copy of `data`.
[[nodiscard]] Result<ParsedBlocks> parse_blocks(bitcoin::ByteView data,
                                                std::array<uint8_t, 4> magic, size_t threads = 0);

}  // namespace quarvex::new_index::fetch
