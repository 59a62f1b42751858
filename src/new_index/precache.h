// The start-up pre-cache: the confirmed statistics of the scripts listed in
// a file, computed before the servers start so that their cache rows are
// written where the statistics' own rule writes them.
//
// The file is UTF-8 text, one entry per line: a kind, a comma, a value;
// further fields after another comma are ignored and nothing is trimmed.
//   scriptpubkey,<output script in hex>   SHA-256 of the script
//   scripthash,<64 hex digits>            the 32 bytes as written (digest order)
//   address,<address of any network>      SHA-256 of its output script
// Lines end with LF, a CR before it is dropped, and the last line may lack
// its LF.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "bitcoin/hash.h"
#include "errors.h"

namespace quarvex::new_index::schema {
class ChainQuery;
}

namespace quarvex::new_index::precache {

// Workers of the pre-cache, named "precache-{i}".
inline constexpr size_t kPrecacheThreads = 16;

// The script hashes of the file in file order, duplicates kept; the first
// error ends the load: "cannot open precache scripthash file" or "cannot
// read scripthash line" (cause: the I/O error, or invalid UTF-8), "invalid
// hex", "invalid address" (cause: the decoder's error), "Invalid script
// type", "missing script value" (a line without a comma, an empty one too).
[[nodiscard]] Result<std::vector<bitcoin::Hash256>> read_scripthash_file(
    const std::filesystem::path& path);

// Computes ChainQuery::stats of every entry on kPrecacheThreads threads and
// returns when all are done (the threads have ended). Logs the count first
// and every fifth position as it starts.
void precache(const schema::ChainQuery& chain, const std::vector<bitcoin::Hash256>& scripthashes);

}  // namespace quarvex::new_index::precache
