// The node calls of one request each, the checks start-up runs on the
// node, and the listing of the node's block files.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "daemon/daemon.h"
#include "new_index/fetch.h"

namespace quarvex::daemon {

using namespace std::chrono_literals;

// A failure from retry_request passes on as it is. Only a reply that read_network_info refuses
// gets the "invalid network info" message, so the two cases stay apart in the log.
// getblockchaininfo and submit_package follow the same pattern.
Result<NetworkInfo> Daemon::getnetworkinfo() const {
  auto v = retry_request("getnetworkinfo", json::array());
  if (!v) return v.take_error();
  return wrap(read_network_info(*v), [] { return "invalid network info"; });
}

Result<BlockchainInfo> Daemon::getblockchaininfo() const {
  auto v = retry_request("getblockchaininfo", json::array());
  if (!v) return v.take_error();
  return wrap(read_blockchain_info(*v), [] { return "invalid blockchain info"; });
}

Result<bitcoin::BlockHash> Daemon::getbestblockhash() const {
  auto v = retry_request("getbestblockhash", json::array());
  if (!v) return v.take_error();
  return blockhash_from_value(*v);
}

Result<json::value> Daemon::getblock_raw(const bitcoin::BlockHash& hash,
                                         uint32_t verbosity) const {
  json::array params;
  params.emplace_back(json::string(hash.to_hex()));
  params.emplace_back(verbosity);
  return retry_request("getblock", params);
}

Result<SubmitPackageResult> Daemon::submit_package(const std::vector<std::string>& txs,
                                                   std::optional<double> maxfeerate,
                                                   std::optional<double> maxburnamount) const {
  auto v = retry_request("submitpackage", submit_package_params(txs, maxfeerate, maxburnamount));
  if (!v) return v.take_error();
  return wrap(read_submit_package_result(*v), [] { return "invalid submitpackage reply"; });
}

// An index of one network's chain kept under another network's name would
// hold wrong addresses, so a node on another chain stops start-up before
// anything is written.
Status Daemon::check_chain(std::string_view node_chain) const {
  const std::string_view expected = config::network_node_chain(network_);
  if (node_chain == expected) return ok_status();
  // The hint needs a chain name this program knows. With --network mainnet and a node that reports
  // "test", it reads "; start with --network testnet for it"; an unknown name leaves it empty and
  // the message ends after the node's chain.
  auto theirs = config::network_from_node_chain(node_chain);
  std::string hint = theirs ? fmt::format("; start with --network {} for it",
                                          config::network_cli_name(*theirs))
                            : std::string();
  return Error(fmt::format(
      "network mismatch: --network {} expects the node's chain \"{}\", but the node runs \"{}\"{}",
      config::network_cli_name(network_), expected, node_chain, hint));
}

// Runs the checks that waiting cannot cure first (version, chain, pruning), so a wrong node fails
// at once and not after a long sync. Only then does it poll until the node has caught up.
Status Daemon::check_node() const {
  auto net = getnetworkinfo();
  if (!net) return net.take_error();
  spdlog::info("{}", net->debug());
  // The node packs its version into one integer: 0.16.0 is 160000 and passes, 0.15.1 is 150100 and
  // is refused.
  if (net->version < 160000) {
    return Error(fmt::format("{} is not supported - please use bitcoind 0.16+", net->subversion));
  }
  auto info = getblockchaininfo();
  if (!info) return info.take_error();
  spdlog::info("{}", info->debug());
  if (Status st = check_chain(info->chain); !st) return st;
  if (info->pruned) {
    return Error("pruned node is not supported (use '-prune=0' bitcoind flag)");
  }
  // Each turn asks again, as the earlier reply only served the checks above and its block counts
  // go stale.
  for (;;) {
    auto now = getblockchaininfo();
    if (!now) return now.take_error();
    // Equal counts are not enough, since a node that has just started may know as few headers as
    // blocks; the initialblockdownload flag covers that. A reply without the flag counts as
    // synced, because an empty optional differs from true. Regtest ignores the flag, as a node
    // there can stay in initial download while its last block is old.
    bool synced = now->blocks == now->headers &&
                  (network_ == config::Network::Regtest || now->initialblockdownload != true);
    if (synced) return ok_status();
    spdlog::warn("waiting for bitcoind sync to finish: {}/{} blocks, verification progress: {:.3f}%",
                 now->blocks, now->headers, now->verificationprogress * 100.0f);
    // A failed wait, such as one ended by a stop signal, is the way out of this loop while the
    // node keeps answering but never catches up.
    auto w = signal_.wait(5s, false);
    if (!w) return w.take_error();
  }
}

Result<std::vector<std::filesystem::path>> Daemon::list_blk_files() const {
  return new_index::fetch::list_blk_files(blocks_dir_);
}

}  // namespace quarvex::daemon
