/*
 * Turns chain, mempool and daemon values into JSON text, appended straight to a string the caller
 * owns, with no document tree in between. A small object writer opens the brace, places the commas
 * and closes the brace, and an array helper does the same for lists. Larger values nest by passing
 * the string returned for a key to another append function, so a transaction writes its inputs,
 * each input its previous output, and so on. Since all levels write to one string, an inner value
 * must be complete before the outer object gets its next key.
 */
#include "rest/values.h"

#include <cmath>

#include <fmt/format.h>

#include "bitcoin/script.h"
#include "daemon/daemon.h"
#include "new_index/mempool.h"
#include "util/json.h"
#include "util/script.h"

namespace quarvex::rest {

namespace {

// The members of one JSON object in the order they are added.
class Members {
 public:
  // The opening brace is written here, but there is no destructor to write the closing one:
  // close() has to be called once, after the last member. Copying is deleted because two writers
  // on one object would each keep their own comma state.
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Writes `"name":` (after a comma when needed); the value follows.
  std::string& key(std::string_view name) {
    // The comma belongs to the member that follows it, so none is left dangling before the closing
    // brace. The caller must append exactly one JSON value to the returned string before calling
    // key() again. Names are not checked for duplicates.
    if (!first_) out_.push_back(',');
    first_ = false;
    util::append_json_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, std::string_view value) {
    util::append_json_string(key(name), value);
  }
  void hash(std::string_view name, const bitcoin::Hash256& h) { text(name, h.to_hex()); }
  void hex(std::string_view name, bitcoin::ByteView bytes) { text(name, bitcoin::hex_encode(bytes)); }
  // key(name) runs while the arguments are evaluated, so the name is in place before the digits
  // are formatted. The same order holds for the other one-line writers.
  void number(std::string_view name, uint64_t n) { fmt::format_to(std::back_inserter(key(name)), "{}", n); }
  void real(std::string_view name, double d) { util::append_json_double(key(name), d); }
  void boolean(std::string_view name, bool b) { key(name) += b ? "true" : "false"; }
  void null(std::string_view name) { key(name) += "null"; }
  // The same for optional values: an absent one is written null.
  template <class T, class F>
  void optional(std::string_view name, const std::optional<T>& v, F write) {
    // The key is written in both cases, so readers can rely on it being there. Members that should
    // vanish when they have no value are guarded by an if at the call site instead.
    if (v) {
      (this->*write)(name, *v);
    } else {
      null(name);
    }
  }
  void text_or_null(std::string_view name, const std::optional<std::string>& v) {
    optional(name, v, &Members::text);
  }
  void number_or_null(std::string_view name, const std::optional<uint64_t>& v) {
    optional(name, v, &Members::number);
  }
  void hash_or_null(std::string_view name, const std::optional<bitcoin::Hash256>& v) {
    optional(name, v, &Members::hash);
  }
  void real_or_null(std::string_view name, const std::optional<double>& v) {
    optional(name, v, &Members::real);
  }
  void close() { out_.push_back('}'); }

 private:
  // Borrowed: the string must outlive the writer. Nested writers hold the same string but each has
  // its own first_, so commas are tracked per level.
  std::string& out_;
  bool first_ = true;
};

// append_item must write exactly one value per item, as brackets and commas are handled here. An
// empty range gives "[]".
template <class T, class F>
void append_array(std::string& out, const T& items, F&& append_item) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    append_item(out, item);
  }
  out.push_back(']');
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
  append_array(out, items, [](std::string& o, const std::string& s) { util::append_json_string(o, s); });
}

// prevout is null when the spent output is unknown or does not exist, as for a coinbase input. The
// input is still written, with "prevout" null and without the inner scripts, because recognising
// those needs the spent script.
void append_txin_value(std::string& out, const bitcoin::TxIn& in, const bitcoin::TxOut* prevout,
                       bitcoin::Network network) {
  Members m(out);
  m.hash("txid", in.previous_output.txid);
  m.number("vout", in.previous_output.vout);
  if (prevout != nullptr) {
    append_txout_value(m.key("prevout"), *prevout, network);
  } else {
    m.null("prevout");
  }
  m.hex("scriptsig", in.script_sig);
  m.text("scriptsig_asm", util::ScriptToAsm::to_asm(in.script_sig));
  // An input without witness data has no "witness" key at all, rather than an empty array.
  if (!in.witness.empty()) {
    append_array(m.key("witness"), in.witness, [](std::string& o, const bitcoin::Bytes& item) {
      util::append_json_string(o, bitcoin::hex_encode(item));
    });
  }
  // Decided by the null outpoint and not by the absent prevout, so an input whose spent output was
  // merely not found is not reported as coinbase.
  m.boolean("is_coinbase", in.previous_output.is_null());
  m.number("sequence", in.sequence);
  // A P2SH spend's redeem script is the last push of its scriptSig; a
  // witness script (P2WSH, or P2WSH inside P2SH) is the last witness item.
  std::optional<bitcoin::ByteView> redeem;
  if (prevout != nullptr && bitcoin::is_p2sh(prevout->script_pubkey)) {
    redeem = bitcoin::last_push(in.script_sig);
  }
  if (redeem) m.text("inner_redeemscript_asm", util::ScriptToAsm::to_asm(*redeem));
  // Covers both forms of P2WSH. For the nested one the spent script is P2SH and the redeem script
  // is itself the witness program: with a witness of [signature, script], the last item is the
  // script that gets disassembled below.
  const bool wsh = prevout != nullptr && (bitcoin::is_v0_p2wsh(prevout->script_pubkey) ||
                                          (redeem && bitcoin::is_v0_p2wsh(*redeem)));
  // The emptiness check must come first, since back() on an empty witness is undefined behaviour.
  if (wsh && !in.witness.empty()) {
    m.text("inner_witnessscript_asm", util::ScriptToAsm::to_asm(in.witness.back()));
  }
  m.close();
}

}  // namespace

// An unconfirmed transaction gives just {"confirmed":false}. For a confirmed one the three block
// members are always written, with zero or a default hash standing in for an absent field.
void append_tx_status(std::string& out, const chain::TransactionStatus& status) {
  Members m(out);
  m.boolean("confirmed", status.confirmed);
  if (status.confirmed) {
    m.number("block_height", status.block_height.value_or(0));
    m.hash("block_hash", status.block_hash.value_or(bitcoin::Hash256{}));
    m.number("block_time", status.block_time.value_or(0));
  }
  m.close();
}

void append_txout_value(std::string& out, const bitcoin::TxOut& txout, bitcoin::Network network) {
  const bitcoin::ByteView script = txout.script_pubkey;
  Members m(out);
  m.hex("scriptpubkey", script);
  m.text("scriptpubkey_asm", util::ScriptToAsm::to_asm(script));
  m.text("scriptpubkey_type", bitcoin::script_type_word(bitcoin::classify_script(script)));
  // Scripts with no address form on this network, such as data carriers, get no
  // "scriptpubkey_address" key.
  if (auto address = util::ScriptToAddr::to_address_str(script, network)) {
    m.text("scriptpubkey_address", *address);
  }
  m.number("value", txout.value);
  m.close();
}

// Inputs minus outputs, in the unit of TxOut::value. Spent outputs of 50000 and 30000 against
// outputs totalling 79000 give 1000. A prevout missing from the map adds nothing, so the input sum
// can fall below the output sum; the final comparison then yields 0 instead of letting the
// unsigned subtraction wrap.
uint64_t transaction_fee(const bitcoin::Transaction& tx, const util::PrevoutMap& prevouts) {
  if (tx.input.size() == 1 && tx.input[0].previous_output.is_null()) return 0;
  uint64_t in = 0;
  for (const auto& [index, txout] : prevouts) in += txout->value;
  uint64_t out = 0;
  for (const auto& txout : tx.output) out += txout.value;
  return in > out ? in - out : 0;
}

void append_transaction_value(std::string& out, const bitcoin::Transaction& tx,
                              const std::optional<chain::BlockId>& block,
                              const util::TxOutMap& txos, bitcoin::Network network) {
  // Spent outputs not found in txos are left out of the map instead of failing the whole answer.
  // The map is keyed by input index and serves both the "vin" entries and the fee.
  const util::PrevoutMap prevouts = util::extract_tx_prevouts(tx, txos, /*allow_missing=*/true);
  Members m(out);
  m.hash("txid", tx.txid());
  // The cast keeps a negative version within 32 bits: -1 is written as 4294967295, where widening
  // it directly to 64 bits would give a far larger number.
  m.number("version", static_cast<uint32_t>(tx.version));
  m.number("locktime", tx.lock_time);
  std::string& vin = m.key("vin");
  vin.push_back('[');
  // Written out by hand because each input needs its index to look up its prevout, which
  // append_array does not pass on.
  for (size_t i = 0; i < tx.input.size(); ++i) {
    if (i > 0) vin.push_back(',');
    auto found = prevouts.find(static_cast<uint32_t>(i));
    append_txin_value(vin, tx.input[i], found == prevouts.end() ? nullptr : found->second, network);
  }
  vin.push_back(']');
  append_array(m.key("vout"), tx.output, [&](std::string& o, const bitcoin::TxOut& txout) {
    append_txout_value(o, txout, network);
  });
  m.number("size", tx.size());
  m.number("weight", tx.weight());
  m.number("fee", transaction_fee(tx, prevouts));
  append_tx_status(m.key("status"), chain::TransactionStatus::from(block));
  m.close();
}

// Expands the compact target, mantissa * 256^(e - 3), and divides a constant by it. For bits
// 0x1d00ffff, e is 29 and the mantissa 65535, so the shift is 208, the target about 2.696e67 and
// the result about 1. Returns NaN when no positive target remains.
double difficulty(uint32_t bits) {
  const uint32_t e = bits >> 24;
  uint64_t mantissa = bits & 0xffffff;
  uint32_t shift = 0;
  if (e <= 3) {
    // A small exponent shifts the mantissa down and drops its low bytes: 0x02123456 leaves 0x1234,
    // and an exponent of 0 leaves nothing.
    mantissa >>= 8 * (3 - e);
  } else {
    shift = 8 * (e - 3);
  }
  // The sign bit of the compact form: a negative target, shown as none.
  if (mantissa > 0x7fffff) return NAN;
  // The target is a 256-bit number: the shift wraps at 256 and the bits
  // shifted past the top are lost.
  shift %= 256;
  // Up to a shift of 232 all 24 mantissa bits fit. Beyond that just the low 256 - shift bits stay:
  // at a shift of 248 the mask is 0xff, so 0x00ffff becomes 0xff.
  if (shift > 256 - 24) mantissa &= (uint64_t{1} << (256 - shift)) - 1;
  // Catches a mantissa that was zero from the start or became zero through the shift or the mask,
  // before it is used as a divisor.
  if (mantissa == 0) return NAN;
  // Exact: 24 bits fit a double's significand, and ldexp changes just the exponent, which stays
  // far below the double's limit.
  const double target = std::ldexp(static_cast<double>(mantissa), static_cast<int>(shift));
  return 2.695953529101131e67 / target;
}

void append_block_value(std::string& out, const chain::BlockHeaderMeta& block) {
  const bitcoin::BlockHeader& h = block.header_entry.header();
  Members m(out);
  m.hash("id", h.block_hash());
  m.number("height", block.header_entry.height());
  m.number("version", static_cast<uint32_t>(h.version));
  m.number("timestamp", h.time);
  m.number("tx_count", block.meta.tx_count);
  m.number("size", block.meta.size);
  m.number("weight", block.meta.weight);
  m.hash("merkle_root", h.merkle_root);
  // A header whose parent is DEFAULT_BLOCKHASH has no previous block, and its key is written as
  // null rather than as that hash.
  m.hash_or_null("previousblockhash", h.prev_blockhash == chain::DEFAULT_BLOCKHASH
                                          ? std::nullopt
                                          : std::optional(h.prev_blockhash));
  m.number("mediantime", block.mtp);
  m.number("nonce", h.nonce);
  m.number("bits", h.bits);
  m.real("difficulty", difficulty(h.bits));
  m.close();
}

void append_block_status(std::string& out, const chain::BlockStatus& status) {
  Members m(out);
  m.boolean("in_best_chain", status.in_best_chain);
  m.number_or_null("height", status.height);
  m.hash_or_null("next_best", status.next_best);
  m.close();
}

void append_txid_list(std::string& out, std::span<const bitcoin::Txid> txids) {
  append_array(out, txids, [](std::string& o, const bitcoin::Txid& txid) {
    util::append_json_string(o, txid.to_hex());
  });
}

// An unspent output gives just {"spent":false}; the spender's id, input index and status appear
// when there is one.
void append_spending_value(std::string& out,
                           const std::optional<new_index::SpendingInput>& spend) {
  Members m(out);
  m.boolean("spent", spend.has_value());
  if (spend) {
    m.hash("txid", spend->txid);
    m.number("vin", spend->vin);
    append_tx_status(m.key("status"), chain::TransactionStatus::from(spend->confirmed));
  }
  m.close();
}

// Unspent entries stay in the array as objects, so positions match those of the spends vector.
void append_spending_list(std::string& out,
                          const std::vector<std::optional<new_index::SpendingInput>>& spends) {
  append_array(out, spends, [](std::string& o, const std::optional<new_index::SpendingInput>& s) {
    append_spending_value(o, s);
  });
}

void append_utxo_list(std::string& out, const std::vector<new_index::Utxo>& utxos) {
  append_array(out, utxos, [](std::string& o, const new_index::Utxo& u) {
    Members m(o);
    m.hash("txid", u.txid);
    m.number("vout", u.vout);
    append_tx_status(m.key("status"), chain::TransactionStatus::from(u.confirmed));
    m.number("value", u.value);
    m.close();
  });
}

void append_backlog_stats(std::string& out, const new_index::mempool::BacklogStats& stats) {
  Members m(out);
  m.number("count", stats.count);
  m.number("vsize", stats.vsize);
  m.number("total_fee", stats.total_fee);
  append_array(m.key("fee_histogram"), stats.fee_histogram,
               [](std::string& o, const new_index::mempool::FeeHistogramRow& row) {
                 // A histogram row is a two-element array, not an object: the double first, then
                 // the integer, whose format string also writes the closing bracket.
                 o.push_back('[');
                 util::append_json_double(o, row.first);
                 fmt::format_to(std::back_inserter(o), ",{}]", row.second);
               });
  m.close();
}

void append_tx_overview_list(std::string& out,
                             std::span<const new_index::mempool::TxOverview> entries) {
  append_array(out, entries, [](std::string& o, const new_index::mempool::TxOverview& e) {
    Members m(o);
    m.hash("txid", e.txid);
    m.number("fee", e.fee);
    m.number("vsize", e.vsize);
    m.number("value", e.value);
    m.close();
  });
}

void append_fee_map(std::string& out, const std::map<uint16_t, double>& estimates) {
  Members m(out);
  // JSON keys must be strings, hence the conversion. The map iterates by number, so 2 comes before
  // 10, which text order would reverse.
  for (const auto& [target, rate] : estimates) m.real(std::to_string(target), rate);
  m.close();
}

void append_package_result(std::string& out, const daemon::SubmitPackageResult& result) {
  Members m(out);
  m.text("package_msg", result.package_msg);
  {
    // Three writers nest here on one string: the results object, one object per transaction, and
    // its fees. Each is closed before its parent writes another key, and the block ends the scope
    // of the results writer once it is closed.
    Members results(m.key("tx-results"));
    for (const auto& [name, tx] : result.tx_results) {
      Members r(results.key(name));
      r.text("txid", tx.txid);
      r.text_or_null("other-wtxid", tx.other_wtxid);
      r.number_or_null("vsize", tx.vsize);
      if (tx.fees) {
        Members f(r.key("fees"));
        f.real("base", tx.fees->base);
        f.real_or_null("effective-feerate", tx.fees->effective_feerate);
        if (tx.fees->effective_includes) {
          append_strings(f.key("effective-includes"), *tx.fees->effective_includes);
        } else {
          f.null("effective-includes");
        }
        f.close();
      } else {
        r.null("fees");
      }
      r.text_or_null("error", tx.error);
      r.close();
    }
    results.close();
  }
  // Absent and empty differ: no list is written as null, an empty list as [].
  if (result.replaced_transactions) {
    append_strings(m.key("replaced-transactions"), *result.replaced_transactions);
  } else {
    m.null("replaced-transactions");
  }
  m.close();
}

}  // namespace quarvex::rest
