// The readers of the node's reply records and the submitpackage parameters.
#include "daemon/records.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "util/json.h"

namespace quarvex::daemon {

using util::to_compact_json;

namespace {

// ---- record reading -------------------------------------------------------

// Reads the fields of one record object; the first failure is kept and
// later reads do nothing.
class RecordReader {
 public:
  // A value that is not an object leaves obj_ null and records the failure, which keeps find()
  // from ever touching the pointer.
  explicit RecordReader(const json::value& v) {
    if (!v.is_object()) {
      fail(fmt::format("expected an object, got {}", to_compact_json(v)));
    } else {
      obj_ = &v.get_object();
    }
  }

  bool ok() const { return !error_.has_value(); }
  // Call only when ok() is false: with no error recorded, this would dereference an empty
  // optional.
  Error take_error() { return std::move(*error_); }

  // nullptr when absent or null; records a failure when required.
  const json::value* find(std::string_view key, bool required) {
    // This test must stay first. It guards the null obj_ of a failed constructor and also makes
    // each read after a failure a no-op.
    if (!ok()) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->value().is_null()) {
      if (required) fail(fmt::format("missing field `{}`", key));
      return nullptr;
    }
    return &it->value();
  }

  // The output is assigned only once the type has been checked, so an absent or ill-typed field
  // leaves the caller's default in place.
  template <class T>
  void text(std::string_view key, T& out, bool required = true) {
    const json::value* v = find(key, required);
    if (v == nullptr) return;
    if (!v->is_string()) return type_error(key, "a string", *v);
    out = std::string(v->get_string());
  }

  template <class T>
  void unsigned_int(std::string_view key, T& out, uint64_t max, bool required = true) {
    const json::value* v = find(key, required);
    if (v == nullptr) return;
    uint64_t n = 0;
    if (v->is_uint64()) {
      n = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      n = static_cast<uint64_t>(v->get_int64());
    } else {
      return type_error(key, "an unsigned integer", *v);
    }
    // The range is checked in 64 bits before the assignment narrows. With a max of UINT32_MAX,
    // 4294967296 is refused here; without the check it would be stored in a uint32_t as 0.
    if (n > max) return type_error(key, fmt::format("an integer of at most {}", max), *v);
    out = n;
  }

  template <class T>
  void number(std::string_view key, T& out, bool required = true) {
    const json::value* v = find(key, required);
    if (v == nullptr) return;
    // A number written without a fraction or exponent, such as 1, parses as an integer kind, so
    // all three kinds are accepted for a double field.
    if (v->is_double()) {
      out = v->get_double();
    } else if (v->is_int64()) {
      out = static_cast<double>(v->get_int64());
    } else if (v->is_uint64()) {
      out = static_cast<double>(v->get_uint64());
    } else {
      return type_error(key, "a number", *v);
    }
  }

  template <class T>
  void boolean(std::string_view key, T& out, bool required = true) {
    const json::value* v = find(key, required);
    if (v == nullptr) return;
    if (!v->is_bool()) return type_error(key, "a boolean", *v);
    out = v->get_bool();
  }

  void text_list(std::string_view key, std::optional<std::vector<std::string>>& out) {
    const json::value* v = find(key, false);
    if (v == nullptr) return;
    if (!v->is_array()) return type_error(key, "an array of strings", *v);
    // The list is built aside so that a bad element leaves the output without a value. An empty
    // array still sets it, to an empty list, which stays distinct from an absent field.
    std::vector<std::string> list;
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) return type_error(key, "an array of strings", *v);
      list.emplace_back(e.get_string());
    }
    out = std::move(list);
  }

  void fail(std::string text) {
    if (ok()) error_.emplace(Error::foreign(std::move(text)));
  }
  // Takes a ready-made Error, so a nested reader's failure keeps its own chain and context instead
  // of being flattened to text. Like fail(), it does not replace an earlier error.
  void fail_with(Error e) {
    if (ok()) error_.emplace(std::move(e));
  }

 private:
  void type_error(std::string_view key, std::string_view want, const json::value& got) {
    fail(fmt::format("invalid type for field `{}`: {}, expected {}", key, to_compact_json(got),
                     want));
  }

  const json::object* obj_ = nullptr;
  std::optional<Error> error_;
};

std::string quoted_opt(const std::optional<bool>& b) {
  if (!b) return "None";
  return fmt::format("Some({})", *b ? "true" : "false");
}

Result<MempoolFeesSubmitPackage> read_fees(const json::value& v) {
  MempoolFeesSubmitPackage f;
  RecordReader r(v);
  r.number("base", f.base);
  std::optional<double> eff;
  {
    double d = 0;
    // Presence is tested before the read, so an absent or null rate stays without a value and is
    // not mistaken for a rate of 0. If the type is wrong, the value set here is discarded with the
    // record, because the reader has failed.
    if (r.find("effective-feerate", false) != nullptr) {
      r.number("effective-feerate", d, false);
      eff = d;
    }
  }
  f.effective_feerate = eff;
  r.text_list("effective-includes", f.effective_includes);
  // One check at the end is enough: the reads after a failure did nothing, and the error kept is
  // that of the first bad field.
  if (!r.ok()) return r.take_error();
  return f;
}

Result<TxResult> read_tx_result(const json::value& v) {
  TxResult t;
  RecordReader r(v);
  r.text("txid", t.txid);
  if (r.find("other-wtxid", false) != nullptr) {
    std::string s;
    r.text("other-wtxid", s, false);
    t.other_wtxid = std::move(s);
  }
  if (r.find("vsize", false) != nullptr) {
    uint32_t n = 0;
    r.unsigned_int("vsize", n, UINT32_MAX, false);
    t.vsize = n;
  }
  // The nested object gets a reader of its own, whose error is carried into this one with the
  // field name added. An absent or null "fees" leaves the optional empty.
  if (const json::value* f = r.find("fees", false); f != nullptr) {
    auto fees = read_fees(*f);
    if (!fees) {
      r.fail_with(std::move(fees.take_error()).context("invalid field `fees`"));
    } else {
      t.fees = std::move(*fees);
    }
  }
  if (r.find("error", false) != nullptr) {
    std::string s;
    r.text("error", s, false);
    t.error = std::move(s);
  }
  if (!r.ok()) return r.take_error();
  return t;
}

}  // namespace

std::string NetworkInfo::debug() const {
  return fmt::format("NetworkInfo {{ version: {}, subversion: {}, relayfee: {} }}", version,
                     debug_quote(subversion), relayfee);
}

std::string BlockchainInfo::debug() const {
  return fmt::format(
      "BlockchainInfo {{ chain: {}, blocks: {}, headers: {}, bestblockhash: {}, pruned: {}, "
      "verificationprogress: {}, initialblockdownload: {} }}",
      debug_quote(chain), blocks, headers, debug_quote(bestblockhash), pruned,
      verificationprogress, quoted_opt(initialblockdownload));
}

Result<NetworkInfo> read_network_info(const json::value& v) {
  NetworkInfo info;
  RecordReader r(v);
  // The bound is the full range of the type, so only negative numbers and values that are not
  // integers are refused.
  r.unsigned_int("version", info.version, UINT64_MAX);
  r.text("subversion", info.subversion);
  r.number("relayfee", info.relayfee);
  if (!r.ok()) return r.take_error();
  return info;
}

Result<BlockchainInfo> read_blockchain_info(const json::value& v) {
  BlockchainInfo info;
  RecordReader r(v);
  r.text("chain", info.chain);
  r.unsigned_int("blocks", info.blocks, UINT32_MAX);
  r.unsigned_int("headers", info.headers, UINT32_MAX);
  r.text("bestblockhash", info.bestblockhash);
  r.boolean("pruned", info.pruned);
  // Read at double precision and then narrowed, since the record keeps a float; the 0 is never
  // returned, as a missing field fails the whole read.
  double progress = 0;
  r.number("verificationprogress", progress);
  info.verificationprogress = static_cast<float>(progress);
  if (r.find("initialblockdownload", false) != nullptr) {
    bool ibd = false;
    r.boolean("initialblockdownload", ibd, false);
    info.initialblockdownload = ibd;
  }
  if (!r.ok()) return r.take_error();
  return info;
}

Result<SubmitPackageResult> read_submit_package_result(const json::value& v) {
  SubmitPackageResult res;
  RecordReader r(v);
  r.text("package_msg", res.package_msg);
  // Required, so absent or null is an error, while an empty object gives an empty map. If
  // "package_msg" has already failed, find() returns nullptr and the entries are not walked.
  if (const json::value* m = r.find("tx-results", true); m != nullptr) {
    if (!m->is_object()) {
      r.fail(fmt::format("invalid type for field `tx-results`: {}, expected an object",
                         to_compact_json(*m)));
    } else {
      for (const auto& kv : m->get_object()) {
        auto t = read_tx_result(kv.value());
        if (!t) {
          r.fail_with(std::move(t.take_error())
                          .context(fmt::format("invalid tx-results entry {}",
                                               debug_quote(kv.key()))));
          // The first bad entry ends the walk. Entries already stored are dropped with the result,
          // so a caller never sees a partial map.
          break;
        }
        res.tx_results.emplace(std::string(kv.key()), std::move(*t));
      }
    }
  }
  r.text_list("replaced-transactions", res.replaced_transactions);
  if (!r.ok()) return r.take_error();
  return res;
}

json::value submit_package_params(const std::vector<std::string>& txs,
                                  std::optional<double> maxfeerate,
                                  std::optional<double> maxburnamount) {
  json::array list;
  for (const auto& t : txs) list.emplace_back(json::string(t));
  json::array params;
  // The transactions form one nested array as the first parameter; they are not spread over the
  // outer array.
  params.emplace_back(std::move(list));
  // Fixed notation avoids an exponent: 0.00000001 becomes "0.00000001", where the shortest form
  // would be 1e-08. Digits past the eighth decimal are rounded away.
  auto fixed8 = [](double d) { return json::string(fmt::format("{:.8f}", d)); };
  if (maxfeerate) {
    params.emplace_back(fixed8(*maxfeerate));
  } else if (maxburnamount) {
    // The parameters are positional, so null holds the second place. Without it, a burn amount of
    // 0.5 given alone would be sent as the fee rate instead of as [txs, null, "0.50000000"].
    params.emplace_back(nullptr);
  }
  if (maxburnamount) params.emplace_back(fixed8(*maxburnamount));
  return params;
}

}  // namespace quarvex::daemon
