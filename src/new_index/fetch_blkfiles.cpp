// The block-file fetcher: the node's blk*.dat files read whole and
// de-obfuscated (reader), cut into block records and decoded in parallel
// (parser), and filtered down to the wanted blocks (matcher), each stage on
// its own thread, joined by channels that hold one item.
//
// Layout of a de-obfuscated file: records of [magic (4)] [size S, u32 LE]
// [S bytes: one block], possibly with runs of other bytes (the zeros of a
// pre-allocated tail) between them, skipped one byte at a time.
//
// A stage whose consumer has gone (it stopped on an error of its own) ends
// quietly: the consumer reports its own error.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <mutex>
#include <unordered_map>

#include "bitcoin/network.h"
#include "new_index/fetch.h"
#include "util/mod.h"
#include "util/socket.h"

namespace quarvex::new_index::fetch {

namespace {

namespace fs = std::filesystem;
using bitcoin::ByteView;
using bitcoin::SharedBlock;
using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 4> network_magic(config::Network n) {
  return bitcoin::chain_params(static_cast<bitcoin::Network>(static_cast<uint8_t>(n))).magic;
}

bool has_pattern_chars(const std::string& s) {
  return s.find_first_of("*?[") != std::string::npos;
}

// The position of a '[' with no closing ']' in a pattern component, if any.
// A ']' right after the '[' (or after "[!") is a member, not the end.
std::optional<size_t> unclosed_bracket(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '[') continue;
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
    if (j < s.size() && s[j] == ']') ++j;
    size_t close = s.find(']', j);
    if (close == std::string::npos) return i;
    i = close;
  }
  return std::nullopt;
}

Result<Bytes> read_whole(const fs::path& path, Bytes buf = Bytes()) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::foreign(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::foreign(std::strerror(errno));
  buf.resize(static_cast<size_t>(st.st_size));
  size_t off = 0;
  uint8_t extra[65536];
  for (;;) {
    // Into the buffer while it has room; past its end (a file that grew
    // since fstat) through a small buffer, never by re-growing the large
    // one just to see the end of the file.
    const bool room = off < buf.size();
    ssize_t n = room ? ::read(fd.get(), buf.data() + off, buf.size() - off)
                     : ::read(fd.get(), extra, sizeof(extra));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::foreign(std::strerror(errno));
    }
    if (n == 0) break;
    if (!room) buf.insert(buf.end(), extra, extra + n);
    off += static_cast<size_t>(n);
  }
  buf.resize(off);
  return buf;
}

// XORs the `n` bytes at `p`, which sit at `offset` in the file, with the
// file's repeating 8-byte key.
void deobfuscate_at(uint8_t* p, size_t n, size_t offset, const std::array<uint8_t, 8>& key) {
  size_t i = 0;
  for (; i < n && (offset + i) % 8 != 0; ++i) p[i] ^= key[(offset + i) % 8];
  uint64_t k;
  std::memcpy(&k, key.data(), 8);
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= key[(offset + i) % 8];
}

// Reads a block file into `buf` and de-obfuscates it in the same pass: the
// file is read in pieces of 1 MiB, each XORed while it is still in the
// processor's cache, so the bytes cross memory once. Reading through a
// mapping of the whole file would also count the file's cached pages in
// the process's resident memory while it is mapped.
Result<Bytes> read_block_file(const fs::path& path, const std::optional<std::array<uint8_t, 8>>& key,
                              Bytes buf) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::foreign(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::foreign(std::strerror(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr size_t kPiece = size_t{1} << 20;
  buf.resize(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  size_t off = 0;
  for (;;) {
    // Past the size fstat gave (a file that grew since), in small steps:
    // never by re-growing the large buffer just to see the end of the file.
    if (off == buf.size()) buf.resize(off + 65536);
    ssize_t n = ::read(fd.get(), buf.data() + off, std::min(kPiece, buf.size() - off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::foreign(std::strerror(errno));
    }
    if (n == 0) break;
    if (key) deobfuscate_at(buf.data() + off, static_cast<size_t>(n), off, *key);
    off += static_cast<size_t>(n);
  }
  buf.resize(off);
  return buf;
}

// File buffers handed back once the last block of their file is gone, for
// the reader to fill again: a
// fresh 128 MiB buffer per file costs more in page faults than reading
// the file itself. Holds at most a few buffers (the pipeline's depth).
class BufferPool {
 public:
  Bytes take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return Bytes();
    Bytes b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(Bytes b) {
    b.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kMax) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMax = 3;
  std::mutex mu_;
  std::vector<Bytes> free_;  // protected by mu_
};

BlockBatches start_matcher(FetchHandle<ParsedBlocks> parser,
                           std::vector<chain::HeaderEntry> new_headers) {
  auto parser_ptr = std::make_shared<FetchHandle<ParsedBlocks>>(std::move(parser));
  return spawn_stage<std::vector<BlockEntry>>(
      "blkfiles_fetcher",
      [parser_ptr, headers = std::move(new_headers)](
          const util::Sender<std::vector<BlockEntry>>& tx) mutable -> Status {
        std::unordered_map<bitcoin::BlockHash, chain::HeaderEntry, bitcoin::Hash256Hasher> wanted;
        wanted.reserve(headers.size());
        for (auto& h : headers) wanted.emplace(h.hash(), std::move(h));
        headers.clear();
        bool consumer_gone = false;
        Status st = parser_ptr->map_paced(tx, consumer_gone, [&](ParsedBlocks blocks) -> Status {
          const size_t n = blocks.size();
          std::vector<BlockEntry> batch;
          size_t k = 0;
          for (auto& [block, size] : blocks) {
            ++k;
            spdlog::debug("fetch block {}/{} {:.2f}%", k, n,
                          100.0 * static_cast<double>(k) / static_cast<double>(n));
            bitcoin::BlockHash hash = block.block_hash();
            auto it = wanted.find(hash);
            if (it == wanted.end()) {
              spdlog::trace("skipping block {}", hash.to_hex());
              continue;
            }
            batch.push_back(BlockEntry{std::move(block), std::move(it->second), size});
            wanted.erase(it);
          }
          spdlog::trace("fetched {} blocks", batch.size());
          if (!tx.send(std::move(batch))) {
            consumer_gone = true;
            return Error("consumer of blocks entries from blk*.dat files is gone");
          }
          return ok_status();
        });
        if (!st) {
          if (consumer_gone) return ok_status();
          return st;
        }
        if (!wanted.empty()) {
          return Error(fmt::format("failed to index {} blocks from blk*.dat files", wanted.size()));
        }
        return ok_status();
      });
}

}  // namespace

Result<std::optional<std::array<uint8_t, 8>>> read_xor_key(const fs::path& blocks_dir) {
  const fs::path path = blocks_dir / "xor.dat";
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::array<uint8_t, 8>>();
    return Error(ErrorKind::msg("failed to read daemon xor.dat file"),
                 Error::foreign(std::strerror(errno)));
  }
  fd.reset();
  auto content = read_whole(path);
  if (!content) {
    return Error(ErrorKind::msg("failed to read daemon xor.dat file"), content.take_error());
  }
  if (content->size() != 8) {
    return Error(fmt::format("xor.dat unexpected length: actual: {}, expected: 8", content->size()));
  }
  std::array<uint8_t, 8> key{};
  std::copy(content->begin(), content->end(), key.begin());
  return std::optional<std::array<uint8_t, 8>>(key);
}

Result<std::vector<fs::path>> list_blk_files(const fs::path& blocks_dir) {
  const fs::path pattern = blocks_dir / "blk*.dat";
  spdlog::debug("listing block files at {}", debug_quote(pattern.string()));
  std::vector<std::string> parts;
  for (const auto& c : pattern.relative_path()) parts.push_back(c.string());
  size_t offset = pattern.root_path().string().size();
  for (const auto& p : parts) {
    if (auto pos = unclosed_bracket(p)) {
      return Error(ErrorKind::msg("failed to list blk*.dat files"),
                   Error::foreign(fmt::format("Pattern syntax error near position {}: invalid "
                                              "range pattern",
                                              offset + *pos)));
    }
    offset += p.size() + 1;
  }
  std::vector<fs::path> current{pattern.has_root_path() ? pattern.root_path() : fs::path()};
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    std::vector<fs::path> next;
    for (const auto& base : current) {
      if (!has_pattern_chars(part)) {
        fs::path p = base / part;
        std::error_code ec;
        if (last ? fs::exists(fs::symlink_status(p, ec)) : fs::is_directory(p, ec)) {
          next.push_back(p);
        }
        continue;
      }
      std::error_code ec;
      fs::directory_iterator it(base.empty() ? fs::path(".") : base, ec);
      if (ec) continue;  // an unreadable directory matches nothing
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (::fnmatch(part.c_str(), name.c_str(), 0) != 0) continue;
        if (!last) {
          std::error_code ec2;
          if (!it->is_directory(ec2)) continue;
        }
        next.push_back(base / name);
      }
    }
    current = std::move(next);
  }
  std::sort(current.begin(), current.end());
  return current;
}

Result<std::vector<BlockRecord>> scan_records(ByteView data, std::array<uint8_t, 4> magic) {
  std::vector<BlockRecord> records;
  const size_t len = data.size();
  size_t p = 0;
  while (len - p >= 4) {
    if (std::memcmp(data.data() + p, magic.data(), 4) != 0) {
      ++p;
      continue;
    }
    if (len - (p + 4) < 4) return Error("no block size");
    uint32_t size = bitcoin::load_u32le(data.data() + p + 4);
    p += 8;
    if (len - p < 4) break;
    if (std::memcmp(data.data() + p, magic.data(), 4) == 0) continue;  // an empty record
    // A size past the end of the file (a record cut short while the node
    // wrote it) ends the scan: the bytes are not there to read.
    if (size > len - p) break;
    records.push_back(BlockRecord{p, size});
    p += size;
  }
  return records;
}

Result<ParsedBlocks> parse_blocks(ByteView data, std::array<uint8_t, 4> magic, size_t threads) {
  return parse_blocks(std::make_shared<const Bytes>(data.begin(), data.end()), magic, threads);
}

Result<ParsedBlocks> parse_blocks(std::shared_ptr<const Bytes> buffer, std::array<uint8_t, 4> magic,
                                  size_t threads) {
  const ByteView data(*buffer);
  auto records = scan_records(data, magic);
  if (!records) return records.take_error();
  const size_t n = records->size();
  if (threads == 0) threads = util::processors();
  std::vector<std::optional<SharedBlock>> blocks(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n || failed.load(std::memory_order_relaxed)) return;
      const auto& rec = (*records)[i];
      auto b = SharedBlock::decode(buffer, data.subspan(rec.offset, rec.size));
      if (!b) {
        errors[i] = b.take_error();
        failed = true;
        return;
      }
      blocks[i] = std::move(*b);
    }
  };
  // A pool for this file only: its threads end with it. When the process
  // has fewer threads to spare, this thread decodes too.
  std::vector<std::thread> pool;
  const size_t pool_size = std::min(threads, std::max<size_t>(n, 1));
  for (size_t t = 0; t < pool_size; ++t) {
    auto thread = util::start_named_thread(fmt::format("parse-blocks-{}", t), work);
    if (!thread) break;
    pool.push_back(std::move(*thread));
  }
  if (pool.size() < pool_size) work();
  for (auto& t : pool) t.join();
  ParsedBlocks out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) return Error(ErrorKind::msg("failed to parse Block"), std::move(*errors[i]));
  }
  for (size_t i = 0; i < n; ++i) {
    if (!blocks[i]) return Error("failed to parse Block");  // not reached: every record ran
    out.emplace_back(std::move(*blocks[i]), (*records)[i].size);
  }
  return out;
}

namespace {

FetchHandle<Bytes> start_reader(std::vector<fs::path> files,
                                std::optional<std::array<uint8_t, 8>> key,
                                std::shared_ptr<BufferPool> pool) {
  return spawn_stage<Bytes>(
      "blkfiles_reader",
      [files = std::move(files), key, pool](const util::Sender<Bytes>& tx) -> Status {
        const size_t n = files.size();
        for (size_t i = 0; i < n; ++i) {
          // A file is read only once the parser can take it.
          if (!tx.wait_ready()) return ok_status();  // the parser stopped
          spdlog::info("block file reading {}/{} {:.2f}%", i, n,
                       100.0 * static_cast<double>(i) / static_cast<double>(n));
          spdlog::trace("reading {}", debug_quote(files[i].string()));
          auto content = read_block_file(files[i], key, pool ? pool->take() : Bytes());
          if (!content) {
            return Error(fmt::format("failed to read {}: {}", debug_quote(files[i].string()),
                                     debug_quote(content.error().display())));
          }
          if (!tx.send(std::move(*content))) return ok_status();  // the parser stopped
        }
        return ok_status();
      });
}

FetchHandle<ParsedBlocks> start_parser(FetchHandle<Bytes> reader, std::array<uint8_t, 4> magic,
                                       std::shared_ptr<BufferPool> pool) {
  auto reader_ptr = std::make_shared<FetchHandle<Bytes>>(std::move(reader));
  return spawn_stage<ParsedBlocks>(
      "blkfiles_parser",
      [reader_ptr, magic, pool](const util::Sender<ParsedBlocks>& tx) -> Status {
        bool consumer_gone = false;
        Status st = reader_ptr->map_paced(tx, consumer_gone, [&](Bytes blob) -> Status {
          spdlog::trace("parsing {} bytes", blob.size());
          // The blocks hold the file's bytes; the last of them to go hands
          // the buffer back to the reader.
          std::shared_ptr<const Bytes> bytes;
          if (pool) {
            bytes = std::shared_ptr<const Bytes>(new Bytes(std::move(blob)), [pool](const Bytes* b) {
              std::unique_ptr<Bytes> owned(const_cast<Bytes*>(b));
              pool->give(std::move(*owned));
            });
          } else {
            bytes = std::make_shared<const Bytes>(std::move(blob));
          }
          auto blocks = parse_blocks(std::move(bytes), magic);
          if (!blocks) {
            return Error(ErrorKind::msg("failed to parse blk*.dat file"), blocks.take_error());
          }
          if (!tx.send(std::move(*blocks))) {
            consumer_gone = true;
            return Error("consumer of blocks from blk*.dat file is gone");
          }
          return ok_status();
        });
        if (!st && consumer_gone) return ok_status();
        return st;
      });
}

}  // namespace

FetchHandle<Bytes> blkfiles_reader(std::vector<fs::path> files,
                                   std::optional<std::array<uint8_t, 8>> key) {
  return start_reader(std::move(files), key, nullptr);
}

FetchHandle<ParsedBlocks> blkfiles_parser(FetchHandle<Bytes> reader, std::array<uint8_t, 4> magic) {
  return start_parser(std::move(reader), magic, nullptr);
}

Result<BlockBatches> blkfiles_fetcher_at(const fs::path& blocks_dir, config::Network network,
                                         std::vector<chain::HeaderEntry> new_headers) {
  const std::array<uint8_t, 4> magic = network_magic(network);
  auto files = list_blk_files(blocks_dir);
  if (!files) return files.take_error();
  auto key = read_xor_key(blocks_dir);
  if (!key) return key.take_error();

  auto pool = std::make_shared<BufferPool>();
  auto reader = start_reader(std::move(*files), *key, pool);
  auto parser = start_parser(std::move(reader), magic, pool);
  return start_matcher(std::move(parser), std::move(new_headers));
}

Result<BlockBatches> blkfiles_fetcher(const Daemon& daemon,
                                      std::vector<chain::HeaderEntry> new_headers) {
  return blkfiles_fetcher_at(daemon.blocks_dir(), daemon.network(), std::move(new_headers));
}

}  // namespace quarvex::new_index::fetch
