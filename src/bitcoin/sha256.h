// SHA-256 and double SHA-256 through OpenSSL's EVP interface.
//
// The digest is fetched once per process and each thread keeps its own
// context, so a hash costs no allocation or provider lookup and reaches the
// CPU's SHA extensions. All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "bitcoin/hash.h"

namespace quarvex::bitcoin {

// Single SHA-256 of the bytes, in digest order.
Hash256 sha256(ByteView data);
// SHA-256 of the SHA-256 of the bytes (block hashes, txids, merkle nodes).
Hash256 sha256d(ByteView data);
// Double SHA-256 of the concatenation of the pieces, hashed in place
// without copying them together (a segwit transaction's txid is the hash
// of its version, its inputs and outputs, and its lock time).
Hash256 sha256d_concat(std::initializer_list<ByteView> pieces);

}  // namespace quarvex::bitcoin
