// SHA-256 and double SHA-256.
//
// Single messages go through OpenSSL's SHA-256 code (which uses the CPU's
// SHA extensions); batches of messages are hashed two at a time with the
// SHA extensions directly when the CPU has them. No call allocates or keeps
// state: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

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

// A message given as up to three pieces hashed as one (see sha256d_concat).
struct HashPieces {
  ByteView pieces[3];
  uint8_t count = 0;
};

// The single SHA-256 of each message, written to out[i], two at a time
// where the CPU has SHA extensions.
// REQUIRES: out has room for messages.size() hashes.
void sha256_many(std::span<const HashPieces> messages, Hash256* out);

// The double SHA-256 of each message, written to out[i]. Hashes two
// messages at a time where the CPU has SHA extensions, which nearly doubles
// the throughput over hashing them one by one.
// REQUIRES: out has room for messages.size() hashes.
void sha256d_many(std::span<const HashPieces> messages, Hash256* out);

}  // namespace quarvex::bitcoin
