// The choice of block source and the RPC block fetcher.
#include "new_index/fetch.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quarvex::new_index::fetch {

namespace {
// Turns a list of new headers into a stream of block batches, taken either over the daemon's RPC
// or from block files. The RPC route opens its own daemon connection, then spawns a stage that
// requests blocks by hash in header order and sends each batch on before asking for the next. With
// 250 headers the batches hold 100, 100 and 50 blocks.
constexpr size_t kRpcBatch = 100;
}  // namespace

std::string_view debug_name(FetchFrom from) {
  return from == FetchFrom::Bitcoind ? "Bitcoind" : "BlkFiles";
}

Result<BlockBatches> start_fetcher(FetchFrom from, const Daemon& daemon,
                                   std::vector<chain::HeaderEntry> new_headers) {
  if (from == FetchFrom::Bitcoind) return bitcoind_fetcher(daemon, std::move(new_headers));
  return blkfiles_fetcher(daemon, std::move(new_headers));
}

Result<BlockBatches> bitcoind_fetcher(const Daemon& daemon,
                                      std::vector<chain::HeaderEntry> new_headers) {
  if (!new_headers.empty()) {
    spdlog::debug("{} ({} left to index)", new_headers.back().debug(), new_headers.size());
  }
  // A failed reconnect is returned here, before any stage exists; later failures surface through
  // the stage's Status.
  auto own = daemon.reconnect();
  if (!own) return own.take_error();
  // The closure shares ownership, so the connection outlives this function.
  std::shared_ptr<Daemon> client(std::move(*own));
  return spawn_stage<std::vector<BlockEntry>>(
      "bitcoind_fetcher",
      [client, headers = std::move(new_headers)](
          const util::Sender<std::vector<BlockEntry>>& tx) -> Status {
        const size_t total = headers.size();
        size_t done = 0;
        uint32_t batch_no = 0;
        for (size_t start = 0; start < total; start += kRpcBatch) {
          const size_t end = std::min(total, start + kRpcBatch);
          // Logs every 50th batch, that is every 5000 blocks, starting at 0, because done still
          // excludes the current batch.
          if (batch_no % 50 == 0 && total >= 50) {
            spdlog::info("fetching blocks {}/{} ({:.1f}%)", done, total,
                         static_cast<float>(done) / static_cast<float>(total) * 100.0f);
          }
          ++batch_no;
          done += end - start;
          std::vector<bitcoin::BlockHash> hashes;
          hashes.reserve(end - start);
          for (size_t i = start; i < end; ++i) hashes.push_back(headers[i].hash());
          auto blocks = client->getblocks(hashes);
          if (!blocks) {
            return Error(ErrorKind::msg("failed to get blocks from bitcoind"),
                         blocks.take_error());
          }
          // Blocks are paired with headers by position below, so a differing count would mislabel
          // them or read past the headers.
          if (blocks->size() != hashes.size()) fatal("getblocks returned a wrong number of blocks");
          std::vector<BlockEntry> batch;
          batch.reserve(blocks->size());
          for (size_t i = 0; i < blocks->size(); ++i) {
            // Read the size before the move below empties the block.
            auto size = static_cast<uint32_t>((*blocks)[i].size());
            batch.push_back(BlockEntry{std::move((*blocks)[i]), headers[start + i], size});
          }
          // The consumer drops its end only when it stopped on an error of
          // its own, which it reports; there is nobody left to deliver to.
          if (!tx.send(std::move(batch))) return Error("failed to send fetched blocks");
          spdlog::debug("last fetch Some({})", headers[end - 1].debug());
        }
        return ok_status();
      });
}

}  // namespace quarvex::new_index::fetch
