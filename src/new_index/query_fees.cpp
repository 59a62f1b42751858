// Fee estimates and the relay fee, cached from the node.
//
// The estimates of all targets are refreshed together, by one batch of
// "estimatesmartfee" calls, when a caller finds them missing or at least a
// minute old; nothing refreshes them in the background. The relay fee is
// asked once and kept. No lock is held across a node call: two callers
// that find the cache stale both ask, and the later store wins.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <mutex>

#include "config.h"
#include "daemon/daemon.h"
#include "new_index/query.h"

namespace quarvex::new_index {

namespace json = boost::json;

namespace {

// The node states fee rates in BTC per 1000 virtual bytes.
constexpr double kBtcPerKvbToSatPerVb = 100000.0;

// The estimates of one batch, or the error that fails the whole batch.
[[nodiscard]] Result<FeeEstimates> estimate_fee_batch(const daemon::Daemon& daemon) {
  std::vector<json::value> params;
  params.reserve(std::size(kFeeEstimateTargets));
  for (uint16_t target : kFeeEstimateTargets) params.push_back(json::array{target, "ECONOMICAL"});
  auto replies = daemon.requests("estimatesmartfee", params);
  if (!replies) return replies.take_error();

  FeeEstimates estimates;
  for (size_t i = 0; i < replies->size(); ++i) {
    uint16_t target = kFeeEstimateTargets[i];
    const json::value& reply = (*replies)[i];
    const json::object* obj = reply.if_object();
    if (obj != nullptr) {
      if (auto errors = obj->find("errors"); errors != obj->end() && !errors->value().is_null()) {
        spdlog::warn("failed estimating fee for target {}: {}", target,
                     json::serialize(errors->value()));
        continue;
      }
    }
    const json::value* feerate = obj != nullptr ? obj->if_contains("feerate") : nullptr;
    if (feerate == nullptr || !feerate->is_number()) {
      return Error(fmt::format("invalid estimatesmartfee response: {}", json::serialize(reply)));
    }
    double rate = feerate->to_number<double>();
    if (rate == -1.0) {
      spdlog::warn("not enough data to estimate fee for target {}", target);
      continue;
    }
    estimates[target] = rate * kBtcPerKvbToSatPerVb;
  }
  return estimates;
}

}  // namespace

void Query::update_fee_estimates() const {
  auto estimates = estimate_fee_batch(*daemon_);
  if (!estimates) {
    // The old estimates stay, and stay stale: the next caller tries again.
    spdlog::warn("failed estimating feerates: {}", estimates.error().debug());
    return;
  }
  std::unique_lock lock(fees_mu_);
  fees_.estimates = std::move(*estimates);
  fees_.refreshed = clock_();
}

template <class F>
decltype(auto) Query::read_fresh_estimates(F&& f) const {
  auto stale = [&] {
    if (!fees_.refreshed) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(clock_() - *fees_.refreshed) >=
           kFeeEstimatesMaxAge;
  };
  std::shared_lock lock(fees_mu_);
  if (stale()) {
    lock.unlock();
    update_fee_estimates();
    lock.lock();
  }
  return f(static_cast<const FeeEstimates&>(fees_.estimates));
}

std::optional<double> Query::estimate_fee(uint16_t target) const {
  // Regtest nodes have no fee history to estimate from.
  if (config_->network_type == config::Network::Regtest) {
    auto relayfee = get_relayfee();
    if (!relayfee) return std::nullopt;
    return *relayfee;
  }
  return read_fresh_estimates([&](const FeeEstimates& estimates) -> std::optional<double> {
    auto found = estimates.find(target);
    if (found == estimates.end()) return std::nullopt;
    return found->second;
  });
}

FeeEstimates Query::estimate_fee_map() const {
  return read_fresh_estimates([](const FeeEstimates& estimates) { return estimates; });
}

Result<double> Query::get_relayfee() const {
  {
    std::shared_lock lock(relayfee_mu_);
    if (relayfee_) return *relayfee_;
  }
  auto info = daemon_->getnetworkinfo();
  if (!info) return info.take_error();
  double rate = info->relayfee * kBtcPerKvbToSatPerVb;
  std::unique_lock lock(relayfee_mu_);
  relayfee_ = rate;
  return rate;
}

}  // namespace quarvex::new_index
