// Transactions: owning types with their consensus encoding, and zero-copy
// views for the hot path.
//
// Encoding (BIP 144): version i32; when the transaction carries witness
// data, the marker 00 and the flag 01; the inputs (CompactSize count, then
// each: previous txid 32, previous index u32, CompactSize script length and
// script, sequence u32); the outputs (CompactSize count, then each: value
// u64, CompactSize script length and script); when flagged, one witness
// stack per input (CompactSize item count, each item a CompactSize length
// and bytes); lock time u32. Integers are little-endian.
//
// Decoding is outside input: a truncation, trailing bytes, a count larger
// than the remaining bytes could hold, a flag other than 01, or a flag with
// no witness item at all gives an Error; nothing is allocated from an
// unchecked count.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bitcoin/encode.h"
#include "bitcoin/hash.h"
#include "bitcoin/sha256.h"
#include "errors.h"

namespace quarvex::bitcoin {

// A reference to one output of a transaction.
struct OutPoint {
  Txid txid;
  uint32_t vout = 0;

  // The previous output of a coinbase input: all-zero txid, index 0xffffffff.
  static OutPoint null() { return OutPoint{Txid{}, 0xffffffff}; }
  bool is_null() const { return vout == 0xffffffff && txid.is_zero(); }
  // "OutPoint { txid: <display hex>, vout: <n> }"
  std::string debug() const;

  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

// Salted, like Hash256Hasher: txids of unconfirmed transactions are cheap
// to grind.
struct OutPointHasher {
  size_t operator()(const OutPoint& p) const noexcept;
};

struct TxOut {
  uint64_t value = 0;
  Bytes script_pubkey;

  // value u64, CompactSize script length, script.
  void encode(Bytes& out) const;
  Bytes serialize() const;
  // Decodes exactly one output from the bytes (the 'O' row form).
  [[nodiscard]] static Result<TxOut> decode(ByteView bytes);

  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct TxIn {
  OutPoint previous_output;
  Bytes script_sig;
  uint32_t sequence = 0xffffffff;
  std::vector<Bytes> witness;  // the input's witness stack; empty when none

  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct Transaction {
  int32_t version = 1;
  uint32_t lock_time = 0;
  std::vector<TxIn> input;
  std::vector<TxOut> output;

  // Decodes exactly one transaction; trailing bytes are an Error.
  [[nodiscard]] static Result<Transaction> decode(ByteView bytes);
  // Decodes one transaction from the reader's position and advances past it.
  [[nodiscard]] static Result<Transaction> decode_from(Reader& r);

  // True when the encoding carries the marker and flag: some input has a
  // witness item, or there is no input at all (a zero input count would
  // otherwise read as the marker).
  bool uses_segwit_encoding() const;
  // Appends the encoding with witness data (when uses_segwit_encoding()) or
  // without it (with_witness false) to out.
  void encode(Bytes& out, bool with_witness = true) const;
  Bytes serialize(bool with_witness = true) const;

  Txid txid() const;    // double SHA-256 of the encoding without witness
  Wtxid wtxid() const;  // double SHA-256 of the full encoding
  size_t size() const;           // bytes of the full encoding
  size_t stripped_size() const;  // bytes of the encoding without witness
  uint64_t weight() const;       // 3 * stripped_size + size (BIP 141)
  uint64_t vsize() const;        // weight / 4, rounded up
  // One input whose previous output is null.
  bool is_coinbase() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// ---------------------------------------------------------------------------
// Views. A view borrows the bytes it was decoded from: they must outlive the
// view and everything taken from it (scripts, witness items). Views are
// small values, copied freely. A view's accessors never fail: decoding
// checked the whole structure.

// One input's witness stack, as a range of items.
class WitnessView {
 public:
  WitnessView() = default;
  WitnessView(const uint8_t* items, uint64_t count) : items_(items), count_(count) {}

  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  class iterator {
   public:
    using value_type = ByteView;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const uint8_t* p, uint64_t left) : p_(p), left_(left) {}
    ByteView operator*() const;
    iterator& operator++();
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator& o) const { return left_ == o.left_; }

   private:
    const uint8_t* p_ = nullptr;
    uint64_t left_ = 0;
  };
  iterator begin() const { return iterator(items_, count_); }
  iterator end() const { return iterator(nullptr, 0); }
  // A copy of the items.
  std::vector<Bytes> to_owned() const;

 private:
  const uint8_t* items_ = nullptr;  // the first item's length prefix
  uint64_t count_ = 0;
};

struct TxInView {
  OutPoint previous_output;
  ByteView script_sig;
  uint32_t sequence = 0;
  WitnessView witness;  // empty when the transaction has no witness data
};

struct TxOutView {
  uint64_t value = 0;
  ByteView script_pubkey;
  ByteView raw;  // the output's whole encoding (value, length, script)
  // Decodes exactly one output from the bytes (the 'O' row form).
  [[nodiscard]] static Result<TxOutView> decode(ByteView bytes);
  TxOut to_owned() const;
};

class TxView {
 public:
  TxView() = default;

  // Decodes exactly one transaction; trailing bytes are an Error.
  [[nodiscard]] static Result<TxView> decode(ByteView bytes);
  // Decodes one transaction at the reader's position and advances past it.
  [[nodiscard]] static Result<TxView> decode_from(Reader& r);

  ByteView raw() const { return raw_; }  // the full encoding
  int32_t version() const;
  uint32_t lock_time() const;
  bool has_witness() const { return witness_begin_ != 0; }
  uint64_t input_count() const { return n_in_; }
  uint64_t output_count() const { return n_out_; }

  class input_iterator {
   public:
    using value_type = TxInView;
    using difference_type = std::ptrdiff_t;
    input_iterator() = default;
    input_iterator(const uint8_t* in, const uint8_t* wit, uint64_t left)
        : in_(in), wit_(wit), left_(left) {}
    TxInView operator*() const;
    input_iterator& operator++();
    input_iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const input_iterator& o) const { return left_ == o.left_; }

   private:
    const uint8_t* in_ = nullptr;
    const uint8_t* wit_ = nullptr;  // this input's witness stack, or nullptr
    uint64_t left_ = 0;
  };
  class output_iterator {
   public:
    using value_type = TxOutView;
    using difference_type = std::ptrdiff_t;
    output_iterator() = default;
    output_iterator(const uint8_t* p, uint64_t left) : p_(p), left_(left) {}
    TxOutView operator*() const;
    output_iterator& operator++();
    output_iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const output_iterator& o) const { return left_ == o.left_; }

   private:
    const uint8_t* p_ = nullptr;
    uint64_t left_ = 0;
  };
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  // Ranges that decode each input or output as they go (in order).
  Range<input_iterator> inputs() const;
  Range<output_iterator> outputs() const;

  // Each computes its hash on every call. For many transactions at once,
  // BlockView::txids() is about twice as fast.
  Txid txid() const;
  Wtxid wtxid() const;
  size_t size() const { return raw_.size(); }
  size_t stripped_size() const;
  uint64_t weight() const { return 3 * stripped_size() + size(); }
  uint64_t vsize() const { return (weight() + 3) / 4; }
  bool is_coinbase() const;

  Transaction to_owned() const;
  // The pieces of the encoding the txid hashes (all of it, or for a segwit
  // transaction its version, inputs and outputs, and lock time).
  HashPieces txid_pieces() const;

 private:
  ByteView raw_;
  uint32_t inputs_begin_ = 0;   // offset of the first input
  uint32_t outputs_begin_ = 0;  // offset of the output count
  uint32_t witness_begin_ = 0;  // offset of the first witness stack; 0: none
  uint64_t n_in_ = 0;
  uint64_t n_out_ = 0;
};

}  // namespace quarvex::bitcoin
