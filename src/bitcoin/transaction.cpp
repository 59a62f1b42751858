/*
 * Decodes, walks, hashes and re-encodes Bitcoin transactions. TxView::decode_from() makes one
 * checked pass over the bytes and records only offsets and counts; the iterators and accessors
 * then read the same bytes again without bounds checks, so they depend on that pass having
 * succeeded. The owning Transaction is built by copying out of a view, and its encode(), size()
 * and stripped_size() must agree on the same layout. Transaction ids are double SHA-256 hashes,
 * taken over slices of a view's bytes or over a fresh encoding of an owning transaction.
 */
#include "bitcoin/transaction.h"

#include <fmt/format.h>

#include "bitcoin/sha256.h"

namespace quarvex::bitcoin {

namespace {

// Smallest encodings, used to refuse counts that the remaining bytes could
// never hold before anything is sized from them.
constexpr uint64_t kMinInputSize = 41;   // 32 + 4 + 1 + 4
constexpr uint64_t kMinOutputSize = 9;   // 8 + 1
constexpr uint64_t kMaxTxSize = 0xffffffffULL;

// Reads a CompactSize from structure decoding already checked.
inline uint64_t read_cs(const uint8_t*& p) {
  // Does no bounds check, and moves the caller's pointer past the number. For example, fd 03 02
  // gives 0x0203 = 515 and advances three bytes.
  uint8_t b = *p++;
  if (b < 0xfd) return b;
  uint64_t v;
  if (b == 0xfd) {
    v = static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8;
    p += 2;
  } else if (b == 0xfe) {
    v = load_u32le(p);
    p += 4;
  } else {
    v = load_u64le(p);
    p += 8;
  }
  return v;
}

Error too_many(const char* what, uint64_t n) {
  return Error(fmt::format("{} count {} exceeds the remaining data", what, n));
}

}  // namespace

std::string OutPoint::debug() const {
  return fmt::format("OutPoint {{ txid: {}, vout: {} }}", txid.to_hex(), vout);
}

size_t OutPointHasher::operator()(const OutPoint& p) const noexcept {
  size_t h = Hash256Hasher{}(p.txid);
  // The multiplier is odd, so with a 64-bit size_t different vouts of one txid always give
  // different hashes. A vout of 0 leaves the txid's hash as it is.
  return h ^ (static_cast<size_t>(p.vout) * 0x9E3779B97F4A7C15ULL);
}

// --- TxOut -----------------------------------------------------------------

void TxOut::encode(Bytes& out) const {
  put_u64(out, value);
  put_var_bytes(out, script_pubkey);
}

Bytes TxOut::serialize() const {
  Bytes out;
  // Eight bytes of value plus a one-byte length. A script of 253 bytes or more has a longer length
  // prefix, and the buffer then simply grows.
  out.reserve(9 + script_pubkey.size());
  encode(out);
  return out;
}

Result<TxOutView> TxOutView::decode(ByteView bytes) {
  Reader r(bytes);
  auto value = r.read_u64();
  if (!value) return value.take_error();
  auto script = r.read_var_bytes();
  if (!script) return script.take_error();
  if (!r.at_end()) return Error(fmt::format("{} trailing bytes after output", r.remaining()));
  // Passing the whole input as raw is right only because the check above proved that nothing
  // follows the script.
  return TxOutView{*value, *script, bytes};
}

Result<TxOut> TxOut::decode(ByteView bytes) {
  auto view = TxOutView::decode(bytes);
  if (!view) return view.take_error();
  // The script is copied only here, after every check has passed.
  return view->to_owned();
}

// --- TxView ----------------------------------------------------------------

Result<TxView> TxView::decode(ByteView bytes) {
  Reader r(bytes);
  auto tx = decode_from(r);
  if (!tx) return tx;
  // Only this entry point insists on the end of the input; decode_from() leaves the rest to the
  // reader, so transactions can be read back to back.
  if (!r.at_end()) {
    return Error(fmt::format("{} trailing bytes after transaction", r.remaining()));
  }
  return tx;
}

namespace {

// Why a transaction failed to decode; the Error is built only then.
enum class TxFault { None, Truncated, NonCanonical, TooManyInputs, TooManyOutputs, TooManyItems,
                     BadFlag, Superfluous };

// A bounds-checked cursor over the bytes being decoded. The checks are
// plain pointer comparisons: decoding is the indexer's hot path.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;

  size_t left() const { return static_cast<size_t>(end - p); }
  bool skip(uint64_t n) {
    // Compares lengths instead of computing p + n first: n comes from the input and can be close
    // to 2^64, where the pointer sum would be invalid. A refused skip leaves p where it was.
    if (left() < n) return false;
    p += n;
    return true;
  }
  // A minimal CompactSize; fault set on failure.
  bool compact(uint64_t& v, TxFault& fault) {
    if (p >= end) return fail(fault, TxFault::Truncated);
    uint8_t b = *p;
    if (b < 0xfd) {
      ++p;
      v = b;
      return true;
    }
    // The number of bytes that follow the prefix byte. They must all be present before read_cs()
    // may run, as it does not check.
    size_t width = b == 0xfd ? 2 : b == 0xfe ? 4 : 8;
    if (left() < 1 + width) return fail(fault, TxFault::Truncated);
    const uint8_t* q = p;
    v = read_cs(q);
    p = q;
    // The smallest value that needs this width. fd fc 00 encodes 252, which fits in one byte, so
    // it is refused; otherwise one number could be written in several ways.
    uint64_t min = b == 0xfd ? 0xfd : b == 0xfe ? 0x10000 : 0x100000000ULL;
    if (v < min) return fail(fault, TxFault::NonCanonical);
    return true;
  }
  // Steps over the contents without keeping them. What matters is the proof that the length fits,
  // which lets the iterators trust the same prefix later.
  bool var_bytes(TxFault& fault) {
    uint64_t n;
    if (!compact(n, fault)) return false;
    if (!skip(n)) return fail(fault, TxFault::Truncated);
    return true;
  }
  static bool fail(TxFault& fault, TxFault f) {
    fault = f;
    return false;
  }
};

// count is used only by the three count faults and by BadFlag, where it carries the flag byte.
Error fault_error(TxFault f, uint64_t count) {
  switch (f) {
    case TxFault::Truncated: return Error("unexpected end of transaction data");
    case TxFault::NonCanonical: return Error("non-canonical CompactSize");
    case TxFault::TooManyInputs: return too_many("input", count);
    case TxFault::TooManyOutputs: return too_many("output", count);
    case TxFault::TooManyItems: return too_many("witness item", count);
    case TxFault::BadFlag: return Error(fmt::format("unknown transaction flag {:#04x}", count));
    case TxFault::Superfluous: return Error("superfluous witness record");
    case TxFault::None: break;
  }
  return Error("transaction decoding failed");
}

}  // namespace

Result<TxView> TxView::decode_from(Reader& r) {
  // Starts at the reader's position, so every stored offset is relative to the transaction and not
  // to the reader's buffer.
  ByteView data = r.data().subspan(r.position());
  // Offsets are kept in 32 bits: a transaction past 4 GiB reads as cut off.
  if (data.size() > kMaxTxSize) data = data.first(kMaxTxSize);
  const uint8_t* const base = data.data();
  Cursor c{base, base + data.size()};
  TxView tx;
  TxFault fault = TxFault::None;
  uint64_t count = 0;  // the count a fault names
  // The cast cannot lose bits, because data was cut to at most 0xffffffff bytes above.
  auto rel = [&] { return static_cast<uint32_t>(c.p - base); };
  // Returns false at the first failed check, with fault set. The half-filled tx is then dropped.
  auto parse = [&]() -> bool {
    if (!c.skip(4)) return Cursor::fail(fault, TxFault::Truncated);  // version
    uint64_t n_in;
    if (!c.compact(n_in, fault)) return false;
    bool segwit = false;
    if (n_in == 0) {
      // A zero input count is either the segwit marker (followed by a
      // flag) or a transaction without inputs, whose next byte is its
      // output count.
      if (c.p >= c.end) return Cursor::fail(fault, TxFault::Truncated);
      const uint8_t flag = *c.p;
      if (flag == 0) {
        // No inputs and no outputs: this zero byte is the output count, so outputs_begin_ is
        // recorded before stepping over it. Both counts keep their initial 0, and only the lock
        // time is left to check.
        tx.inputs_begin_ = rel();
        tx.outputs_begin_ = rel();
        ++c.p;
        return c.skip(4) || Cursor::fail(fault, TxFault::Truncated);
      }
      ++c.p;
      if (flag != 1) {
        count = flag;
        return Cursor::fail(fault, TxFault::BadFlag);
      }
      segwit = true;
      // The real input count follows the flag. It may be zero here, which is how
      // Transaction::encode() writes a transaction without inputs.
      if (!c.compact(n_in, fault)) return false;
    }
    // Dividing avoids the overflow that n_in * 41 could have. With 100 bytes left, 100 / 41 = 2,
    // so a count of 3 is refused. The check also bounds the loop below and the later reserve() in
    // to_owned().
    if (n_in > c.left() / kMinInputSize) {
      count = n_in;
      return Cursor::fail(fault, TxFault::TooManyInputs);
    }
    tx.n_in_ = n_in;
    tx.inputs_begin_ = rel();
    for (uint64_t i = 0; i < n_in; ++i) {
      if (!c.skip(36)) return Cursor::fail(fault, TxFault::Truncated);
      if (!c.var_bytes(fault)) return false;
      if (!c.skip(4)) return Cursor::fail(fault, TxFault::Truncated);
    }
    // Points at the output count, unlike inputs_begin_, which points past its count. outputs()
    // skips the count, and the txid pieces need it included.
    tx.outputs_begin_ = rel();
    uint64_t n_out;
    if (!c.compact(n_out, fault)) return false;
    if (n_out > c.left() / kMinOutputSize) {
      count = n_out;
      return Cursor::fail(fault, TxFault::TooManyOutputs);
    }
    tx.n_out_ = n_out;
    for (uint64_t i = 0; i < n_out; ++i) {
      if (!c.skip(8)) return Cursor::fail(fault, TxFault::Truncated);
      if (!c.var_bytes(fault)) return false;
    }
    if (segwit) {
      // At least 8 by now (version 4, marker and flag 2, two counts of at least 1 each), so 0 is
      // free to mean that there is no witness.
      tx.witness_begin_ = rel();
      bool any_item = false;
      for (uint64_t i = 0; i < n_in; ++i) {
        uint64_t items;
        if (!c.compact(items, fault)) return false;
        // Even an empty item takes one byte for its length, so there cannot be more items than
        // bytes left.
        if (items > c.left()) {
          count = items;
          return Cursor::fail(fault, TxFault::TooManyItems);
        }
        // One item in any stack is enough; single inputs may have empty stacks. A transaction
        // without inputs is exempt below, since its flag is needed to encode it at all.
        any_item = any_item || items > 0;
        for (uint64_t j = 0; j < items; ++j) {
          if (!c.var_bytes(fault)) return false;
        }
      }
      // A flag with nothing behind it would not re-encode to the same
      // bytes; consensus decoding refuses it as well.
      if (!any_item && n_in > 0) return Cursor::fail(fault, TxFault::Superfluous);
    }
    return c.skip(4) || Cursor::fail(fault, TxFault::Truncated);  // lock time
  };
  // The reader is advanced only after success, so a failed decode leaves its position unchanged.
  if (!parse()) return fault_error(fault, count);
  const size_t len = static_cast<size_t>(c.p - base);
  // Cut to exactly this transaction: lock_time() and the txid slices take the last four bytes of
  // raw_.
  tx.raw_ = data.first(len);
  (void)r.skip(len);
  return tx;
}

// Like lock_time(), needs a decoded view; a default-constructed one has no bytes to read.
int32_t TxView::version() const { return static_cast<int32_t>(load_u32le(raw_.data())); }

uint32_t TxView::lock_time() const { return load_u32le(raw_.data() + raw_.size() - 4); }

TxView::Range<TxView::input_iterator> TxView::inputs() const {
  const uint8_t* wit = has_witness() ? raw_.data() + witness_begin_ : nullptr;
  // The end iterator carries no position, because iterators compare only the number of elements
  // left.
  return {input_iterator(raw_.data() + inputs_begin_, wit, n_in_), input_iterator()};
}

TxView::Range<TxView::output_iterator> TxView::outputs() const {
  const uint8_t* p = raw_.data() + outputs_begin_;
  // Steps over the output count to the first output. With no outputs the pointer is never read,
  // and the test also keeps an empty default view from being dereferenced.
  if (n_out_ > 0) read_cs(p);
  return {output_iterator(p, n_out_), output_iterator()};
}

// Decodes the current input without moving the iterator. The script and the witness point into the
// transaction's bytes; only the outpoint and sequence are copied.
TxInView TxView::input_iterator::operator*() const {
  TxInView in;
  const uint8_t* p = in_;
  std::memcpy(in.previous_output.txid.data.data(), p, 32);
  in.previous_output.vout = load_u32le(p + 32);
  p += 36;
  uint64_t len = read_cs(p);
  in.script_sig = ByteView(p, len);
  in.sequence = load_u32le(p + len);
  if (wit_ != nullptr) {
    const uint8_t* w = wit_;
    uint64_t count = read_cs(w);
    // w is now past the item count, at the first item's length prefix, where WitnessView expects
    // to start.
    in.witness = WitnessView(w, count);
  }
  return in;
}

TxView::input_iterator& TxView::input_iterator::operator++() {
  const uint8_t* p = in_ + 36;
  uint64_t len = read_cs(p);
  // An input with a 107-byte script spans 36 + 1 + 107 + 4 = 148 bytes.
  in_ = p + len + 4;
  if (wit_ != nullptr) {
    const uint8_t* w = wit_;
    uint64_t count = read_cs(w);
    // Inputs and witness stacks lie in separate areas and must advance together. A stack has no
    // total byte length, so finding the next one means stepping over each item.
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t n = read_cs(w);
      w += n;
    }
    wit_ = w;
  }
  --left_;
  return *this;
}

TxOutView TxView::output_iterator::operator*() const {
  TxOutView out;
  const uint8_t* p = p_;
  out.value = load_u64le(p);
  p += 8;
  uint64_t len = read_cs(p);
  out.script_pubkey = ByteView(p, len);
  // Covers value, length prefix and script: 8 + 1 + 25 = 34 bytes for a 25-byte script.
  out.raw = ByteView(p_, static_cast<size_t>(p + len - p_));
  return out;
}

TxView::output_iterator& TxView::output_iterator::operator++() {
  const uint8_t* p = p_ + 8;
  uint64_t len = read_cs(p);
  p_ = p + len;
  --left_;
  return *this;
}

ByteView WitnessView::iterator::operator*() const {
  const uint8_t* p = p_;
  uint64_t len = read_cs(p);
  return ByteView(p, len);
}

WitnessView::iterator& WitnessView::iterator::operator++() {
  const uint8_t* p = p_;
  uint64_t len = read_cs(p);
  // An empty item still moves the pointer by its one length byte.
  p_ = p + len;
  --left_;
  return *this;
}

std::vector<Bytes> WitnessView::to_owned() const {
  std::vector<Bytes> out;
  // For a decoded view this count was checked against the remaining bytes, so the reservation is
  // bounded by the input size.
  out.reserve(count_);
  for (ByteView item : *this) out.emplace_back(item.begin(), item.end());
  return out;
}

TxOut TxOutView::to_owned() const {
  return TxOut{value, Bytes(script_pubkey.begin(), script_pubkey.end())};
}

Txid TxView::txid() const {
  if (!has_witness()) return sha256d(raw_);
  // Leaves out the marker and flag (bytes 4 and 5) and the witness stacks. The middle piece runs
  // from the input count to the end of the outputs: with witness_begin_ = 100 it is 94 bytes, and
  // 4 + 94 + 4 = 102 bytes are hashed.
  return sha256d_concat({raw_.first(4), raw_.subspan(6, witness_begin_ - 6), raw_.last(4)});
}

// Must split the bytes exactly as txid() does, so that batch hashing gives the same ids. The
// pieces borrow from the view's bytes.
HashPieces TxView::txid_pieces() const {
  HashPieces p;
  if (!has_witness()) {
    p.pieces[0] = raw_;
    p.count = 1;
  } else {
    p.pieces[0] = raw_.first(4);
    p.pieces[1] = raw_.subspan(6, witness_begin_ - 6);
    p.pieces[2] = raw_.last(4);
    p.count = 3;
  }
  return p;
}

// Without witness data this hashes the same bytes as txid(), so the two ids are equal.
Wtxid TxView::wtxid() const { return sha256d(raw_); }

size_t TxView::stripped_size() const {
  // Everything before the witness, less 2 for marker and flag, plus 4 for the lock time.
  return has_witness() ? static_cast<size_t>(witness_begin_) + 2 : raw_.size();
}

bool TxView::is_coinbase() const {
  // Also guards the next line, since begin() of an empty range must not be dereferenced.
  if (n_in_ != 1) return false;
  return (*inputs().begin()).previous_output.is_null();
}

Transaction TxView::to_owned() const {
  Transaction tx;
  tx.version = version();
  tx.lock_time = lock_time();
  tx.input.reserve(n_in_);
  for (const TxInView& in : inputs()) {
    tx.input.push_back(TxIn{in.previous_output, Bytes(in.script_sig.begin(), in.script_sig.end()),
                            in.sequence, in.witness.to_owned()});
  }
  tx.output.reserve(n_out_);
  for (const TxOutView& out : outputs()) tx.output.push_back(out.to_owned());
  return tx;
}

// --- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::decode(ByteView bytes) {
  auto view = TxView::decode(bytes);
  if (!view) return view.take_error();
  return view->to_owned();
}

Result<Transaction> Transaction::decode_from(Reader& r) {
  auto view = TxView::decode_from(r);
  if (!view) return view.take_error();
  return view->to_owned();
}

bool Transaction::uses_segwit_encoding() const {
  if (input.empty()) return true;
  for (const TxIn& in : input) {
    if (!in.witness.empty()) return true;
  }
  return false;
}

void Transaction::encode(Bytes& out, bool with_witness) const {
  // One decision controls both the marker and flag here and the stacks below; writing one without
  // the other could not be decoded.
  const bool segwit = with_witness && uses_segwit_encoding();
  put_u32(out, static_cast<uint32_t>(version));
  if (segwit) {
    put_u8(out, 0x00);
    put_u8(out, 0x01);
  }
  put_compact_size(out, input.size());
  for (const TxIn& in : input) {
    put_bytes(out, in.previous_output.txid.bytes());
    put_u32(out, in.previous_output.vout);
    put_var_bytes(out, in.script_sig);
    put_u32(out, in.sequence);
  }
  put_compact_size(out, output.size());
  for (const TxOut& o : output) o.encode(out);
  if (segwit) {
    // Each input gets a stack, an empty one as a single 0 count, because the decoder expects
    // exactly one per input and no overall count.
    for (const TxIn& in : input) {
      put_compact_size(out, in.witness.size());
      for (const Bytes& item : in.witness) put_var_bytes(out, item);
    }
  }
  put_u32(out, lock_time);
}

Bytes Transaction::serialize(bool with_witness) const {
  Bytes out;
  // The full size, so it is merely more than needed when the witness is left out.
  out.reserve(size());
  encode(out, with_witness);
  return out;
}

namespace {
// Hashes the encoding through a per-thread buffer that keeps its capacity,
// so computing ids of many transactions allocates nothing after the first.
Hash256 hash_encoding(const Transaction& tx, bool with_witness) {
  thread_local Bytes buf;
  // encode() appends, so the previous transaction's bytes must go first; clear() keeps the
  // capacity.
  buf.clear();
  tx.encode(buf, with_witness);
  Hash256 h = sha256d(buf);
  // A huge transaction's buffer is not kept for the thread's life.
  if (buf.capacity() > (4u << 20)) Bytes().swap(buf);
  return h;
}
}  // namespace

Txid Transaction::txid() const { return hash_encoding(*this, false); }

Wtxid Transaction::wtxid() const { return hash_encoding(*this, true); }

size_t Transaction::stripped_size() const {
  // Version and lock time make the 8; each input adds 40 fixed bytes (32 + 4 + 4). One input and
  // one output with empty scripts give 8 + 1 + 1 + 41 + 9 = 60. Must follow any change to
  // encode().
  size_t n = 8 + compact_size_len(input.size()) + compact_size_len(output.size());
  for (const TxIn& in : input) {
    n += 40 + compact_size_len(in.script_sig.size()) + in.script_sig.size();
  }
  for (const TxOut& o : output) {
    n += 8 + compact_size_len(o.script_pubkey.size()) + o.script_pubkey.size();
  }
  return n;
}

size_t Transaction::size() const {
  size_t n = stripped_size();
  if (!uses_segwit_encoding()) return n;
  // The marker and flag; the loop then counts a stack for each input, including empty ones.
  n += 2;
  for (const TxIn& in : input) {
    n += compact_size_len(in.witness.size());
    for (const Bytes& item : in.witness) n += compact_size_len(item.size()) + item.size();
  }
  return n;
}

// size() already includes the stripped bytes once, so these weigh 4 each and the marker, flag and
// witness bytes 1 each. Stripped 100 and full 150 give 3 * 100 + 150 = 450.
uint64_t Transaction::weight() const { return 3 * stripped_size() + size(); }

// Adding 3 before dividing rounds up: a weight of 450 gives 453 / 4 = 113.
uint64_t Transaction::vsize() const { return (weight() + 3) / 4; }

bool Transaction::is_coinbase() const {
  // The size test comes first so that input[0] is read only when it exists.
  return input.size() == 1 && input[0].previous_output.is_null();
}

}  // namespace quarvex::bitcoin
