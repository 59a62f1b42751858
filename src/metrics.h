// The process's one registry of named metrics and its monitoring endpoint.
//
// Components register their metrics at start-up, on the main thread, and
// keep the returned handles; values are then updated with atomic operations
// from any thread. Every HTTP request to the monitoring address is answered
// with the Prometheus text exposition (0.0.4) of everything registered:
// families by name, members by label values, a family without members left
// out (integer gauges always have their one member).
//
// Registering an invalid name or label, or a name twice, is a fatal fault:
// register once at start-up, never per connection or request.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/mod.h"

namespace quarvex::metrics {

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10 ("+Inf" is added
// by the exposition). Every histogram family of the system uses them.
const std::vector<double>& default_buckets();

struct MetricOpts {
  std::string name;
  std::string help;
};

struct HistogramOpts {
  std::string name;
  std::string help;
  std::vector<double> buckets = default_buckets();  // ascending, finite
};

// A signed 64-bit gauge.
class Gauge {
 public:
  void set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void inc() { add(1); }
  void dec() { sub(1); }
  void add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void sub(int64_t d) { v_.fetch_sub(d, std::memory_order_relaxed); }
  int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// A 64-bit floating-point gauge (a member of a GaugeVec).
class FloatGauge {
 public:
  void set(double v) { v_.store(v, std::memory_order_relaxed); }
  void inc() { add(1.0); }
  void dec() { add(-1.0); }
  void add(double d);
  double get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0.0};
};

class Histogram;

// Observes the seconds elapsed since it was started, once: at
// observe_duration() or else at destruction.
class HistogramTimer {
 public:
  explicit HistogramTimer(Histogram& h);
  HistogramTimer(HistogramTimer&& o) noexcept;
  HistogramTimer(const HistogramTimer&) = delete;
  HistogramTimer& operator=(const HistogramTimer&) = delete;
  HistogramTimer& operator=(HistogramTimer&&) = delete;
  ~HistogramTimer();

  // Records now and returns the seconds recorded; later calls do nothing.
  double observe_duration();
  // Drops the timer without recording.
  void stop_and_discard() { h_ = nullptr; }

 private:
  Histogram* h_;
  std::chrono::steady_clock::time_point start_;
};

// One histogram: cumulative-on-output buckets, sum and count.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double v);
  HistogramTimer start_timer() { return HistogramTimer(*this); }

  // A consistent-enough view for the exposition: per-bucket counts (not
  // cumulative; the last one is +Inf), sum and count.
  struct Snapshot {
    std::vector<uint64_t> buckets;
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0.0};
  std::atomic<uint64_t> count_{0};
};

namespace detail {
struct FamilyImpl;
}

// A family of float gauges with one label. Members are created on first
// use and live as long as the family; the returned reference stays valid.
class GaugeVec {
 public:
  explicit GaugeVec(std::shared_ptr<detail::FamilyImpl> impl) : impl_(std::move(impl)) {}
  FloatGauge& with_label_values(std::initializer_list<std::string_view> values) const;
  FloatGauge& with_label_values(const std::vector<std::string>& values) const;

 private:
  std::shared_ptr<detail::FamilyImpl> impl_;
};

// A family of histograms with one or more labels.
class HistogramVec {
 public:
  explicit HistogramVec(std::shared_ptr<detail::FamilyImpl> impl) : impl_(std::move(impl)) {}
  // A wrong number of values is a fatal fault.
  Histogram& with_label_values(std::initializer_list<std::string_view> values) const;
  Histogram& with_label_values(const std::vector<std::string>& values) const;

  void observe(std::initializer_list<std::string_view> values, double v) const {
    with_label_values(values).observe(v);
  }
  HistogramTimer start_timer(std::initializer_list<std::string_view> values) const {
    return with_label_values(values).start_timer();
  }

 private:
  std::shared_ptr<detail::FamilyImpl> impl_;
};

// Members of one histogram family kept by slot: each is asked of the
// family at its first use (so a slot never used shows no series) and held
// from then on, since asking per event builds a key and takes the
// family's lock. Safe from any thread; members live as long as their
// family.
template <size_t N>
class KeptHistograms {
 public:
  Histogram& get(const HistogramVec& family, size_t slot, std::string_view label) const {
    std::atomic<Histogram*>& kept = kept_.at(slot);
    Histogram* h = kept.load(std::memory_order_acquire);
    if (h == nullptr) {
      // Threads that race here are handed the same member.
      h = &family.with_label_values({label});
      kept.store(h, std::memory_order_release);
    }
    return *h;
  }

 private:
  mutable std::array<std::atomic<Histogram*>, N> kept_{};
};

namespace detail {
struct Registry;
}

// The registry and the monitoring address. Copies refer to the same
// registry. Registration methods may be called from any thread; the
// endpoint gathers under the registry's own lock.
class Metrics {
 public:
  // An empty registry; nothing listens yet.
  explicit Metrics(util::SocketAddr addr);

  // Binds the monitoring endpoint (on failure: "failed to start monitoring
  // HTTP server at {addr}" on standard error, exit status 1), registers the
  // process metrics and starts the detached threads "exporter" and
  // "metrics". Call once.
  void start() const;

  std::shared_ptr<Gauge> gauge(const MetricOpts& opts) const;
  std::shared_ptr<GaugeVec> gauge_vec(const MetricOpts& opts, std::string_view label) const;
  std::shared_ptr<HistogramVec> histogram_vec(const HistogramOpts& opts,
                                              const std::vector<std::string>& labels) const;

  // The exposition text every request is answered with.
  std::string gather() const;

  const util::SocketAddr& addr() const { return addr_; }

 private:
  std::shared_ptr<detail::Registry> registry_;
  util::SocketAddr addr_;
};

// Registers process_memory_rss, process_cpu_usage{type="utime"} and
// process_fs_fds, and starts the thread "exporter" that refreshes them every
// 5 seconds from /proc.
void start_process_exporter(const Metrics& metrics);

}  // namespace quarvex::metrics

namespace quarvex {
using metrics::Metrics;
}  // namespace quarvex
