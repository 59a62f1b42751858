// The records the node's replies are read into (network and chain
// information, the submitpackage result) and the submitpackage parameters.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"

namespace quarvex::daemon {

namespace json = boost::json;

struct NetworkInfo {
  uint64_t version = 0;
  std::string subversion;
  double relayfee = 0;  // BTC per 1000 virtual bytes, as the node states it

  // "NetworkInfo { version: 300000, subversion: \"/Satoshi:30.0.0/\", relayfee: 1e-6 }"
  std::string debug() const;
};

struct BlockchainInfo {
  std::string chain;
  uint32_t blocks = 0;
  uint32_t headers = 0;
  std::string bestblockhash;  // as the node sent it
  bool pruned = false;
  float verificationprogress = 0;
  std::optional<bool> initialblockdownload;

  std::string debug() const;
};

struct MempoolFeesSubmitPackage {
  double base = 0;
  std::optional<double> effective_feerate;
  std::optional<std::vector<std::string>> effective_includes;
};

struct TxResult {
  std::string txid;
  std::optional<std::string> other_wtxid;
  std::optional<uint32_t> vsize;
  std::optional<MempoolFeesSubmitPackage> fees;
  std::optional<std::string> error;
};

struct SubmitPackageResult {
  std::string package_msg;
  std::map<std::string, TxResult> tx_results;  // keyed as the node keyed them
  std::optional<std::vector<std::string>> replaced_transactions;
};

// The record readers: the value must be an object; unknown keys are
// ignored; a missing required key, a wrong JSON type, a null optional (no
// value) and integer ranges follow one rule set. The error names the field.
[[nodiscard]] Result<NetworkInfo> read_network_info(const json::value& v);
[[nodiscard]] Result<BlockchainInfo> read_blockchain_info(const json::value& v);
[[nodiscard]] Result<SubmitPackageResult> read_submit_package_result(const json::value& v);

// The submitpackage parameter array: [txs], [txs, fr], [txs, fr, mb] or
// [txs, null, mb], the fee values as strings with exactly eight decimals.
json::value submit_package_params(const std::vector<std::string>& txs,
                                  std::optional<double> maxfeerate,
                                  std::optional<double> maxburnamount);

}  // namespace quarvex::daemon
