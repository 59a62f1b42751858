/*
 * Turns a text list of scripts into 32-byte hashes, then has a group of threads ask the chain for
 * the statistics of each one and drops the answers. Loading is sequential and strict: a line
 * passes from LineFile through the UTF-8 check to parse_line(), and the first failure discards the
 * hashes gathered so far. The computing step shares one atomic position between its workers, which
 * read the chain and the hash list by reference, so both must stay alive and the list unchanged
 * until precache() returns.
 */
#include "new_index/precache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "bitcoin/address.h"
#include "bitcoin/sha256.h"
#include "new_index/schema_query.h"
#include "util/json.h"
#include "util/mod.h"

namespace quarvex::new_index::precache {

namespace {

constexpr size_t kReadBufferSize = 8192;

// Reads a file line by line through one buffer of kReadBufferSize bytes.
// Owns its descriptor.
class LineFile {
 public:
  explicit LineFile(int fd) : fd_(fd) {}
  // Copying is deleted below because two owners would close the same descriptor twice.
  ~LineFile() { ::close(fd_); }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // The next line without its LF (and a CR before it), or none at the end.
  [[nodiscard]] Result<std::optional<std::string>> next() {
    std::string line;
    // Tells an empty last piece from the end of the file: "a\n" gives "a" and then none, while
    // "a\n\nb" gives "a", "" and "b".
    bool any = false;
    for (;;) {
      // The unread bytes are [pos_, len_); the buffer is refilled only once they are used up, so
      // no byte is overwritten before it is copied out.
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buf_, sizeof(buf_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::foreign(std::strerror(errno));
        if (n == 0) break;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      any = true;
      auto* start = buf_ + pos_;
      auto* lf = static_cast<char*>(std::memchr(start, '\n', len_ - pos_));
      if (lf == nullptr) {
        // No LF in the rest of the buffer: keep this piece and read on, so a line may be longer
        // than the buffer.
        line.append(start, len_ - pos_);
        pos_ = len_;
        continue;
      }
      line.append(start, static_cast<size_t>(lf - start));
      pos_ += static_cast<size_t>(lf - start) + 1;
      // Done on the joined line, since CR and LF can arrive in different reads. A last line
      // without LF does not come through here and keeps its CR.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (!any) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
  }

 private:
  int fd_;
  char buf_[kReadBufferSize];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Hex digits to bytes; the error says why not.
[[nodiscard]] Result<bitcoin::Bytes> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error::foreign(fmt::format("odd number of digits ({})", hex.size()));
  auto bytes = bitcoin::hex_decode(hex);
  if (!bytes) return Error::foreign("invalid hex character");
  return std::move(*bytes);
}

[[nodiscard]] Result<bitcoin::Hash256> parse_line(std::string_view line) {
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) return Error("missing script value");
  std::string_view kind = line.substr(0, comma);
  std::string_view value = line.substr(comma + 1);
  // Without a second comma find() gives npos and the whole rest is kept; "address,X,note" yields
  // "X".
  value = value.substr(0, value.find(','));
  if (kind == "scriptpubkey") {
    auto script = decode_hex(value);
    if (!script) return Error(ErrorKind::msg("invalid hex"), script.take_error());
    return bitcoin::sha256(*script);
  }
  if (kind == "scripthash") {
    auto bytes = decode_hex(value);
    // Valid hex of the wrong length becomes an error here, before from_bytes(): "abcd" reports
    // "expected 32 bytes, got 2" as the cause of "invalid hex".
    if (bytes && bytes->size() != 32) {
      bytes = Error::foreign(fmt::format("expected 32 bytes, got {}", bytes->size()));
    }
    if (!bytes) return Error(ErrorKind::msg("invalid hex"), bytes.take_error());
    return bitcoin::Hash256::from_bytes(*bytes);
  }
  if (kind == "address") {
    auto address = bitcoin::parse_address(value);
    if (!address) return Error(ErrorKind::msg("invalid address"), address.take_error());
    return bitcoin::sha256(address->script_pubkey);
  }
  return Error("Invalid script type");
}

}  // namespace

Result<std::vector<bitcoin::Hash256>> read_scripthash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(ErrorKind::msg("cannot open precache scripthash file"),
                 Error::foreign(std::strerror(errno)));
  }
  LineFile file(fd);
  std::vector<bitcoin::Hash256> out;
  for (;;) {
    auto line = file.next();
    // Three layers: the Result, the optional (none at the end) and the text. Bad UTF-8 replaces
    // the Result, so it leaves through the same branch as a read error.
    if (line && *line && !util::valid_utf8(**line)) {
      line = Error::foreign("stream did not contain valid UTF-8");
    }
    if (!line) return Error(ErrorKind::msg("cannot read scripthash line"), line.take_error());
    if (!*line) return out;
    auto hash = parse_line(**line);
    if (!hash) return hash.take_error();
    out.push_back(*hash);
  }
}

void precache(const schema::ChainQuery& chain, const std::vector<bitcoin::Hash256>& scripthashes) {
  const size_t n = scripthashes.size();
  spdlog::info("Pre-caching stats and utxo set for {} scripthashes", n);
  // Workers take the next position until none is left; joined below.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  workers.reserve(kPrecacheThreads);
  for (size_t i = 0; i < kPrecacheThreads; ++i) {
    workers.push_back(util::spawn_named_thread(fmt::format("precache-{}", i), [&] {
      // The atomic increment hands each position to exactly one worker. With n = 3, positions 0 to
      // 2 are given out, then each of the 16 workers draws one value of 3 or more and stops,
      // leaving next at 19.
      for (size_t pos = next++; pos < n; pos = next++) {
        if (pos % 5 == 0) spdlog::info("running pre-cache for scripthash {}/{}", pos + 1, n);
        (void)chain.stats(scripthashes[pos]);
      }
    }));
  }
  // The lambdas refer to locals of this function, so it must not return before they end;
  // destroying a joinable std::thread would also terminate the process.
  for (auto& t : workers) t.join();
}

}  // namespace quarvex::new_index::precache
