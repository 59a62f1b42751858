// The registry and the Prometheus text exposition (format 0.0.4):
//
//   # HELP <name> <help, with \ and newline escaped>
//   # TYPE <name> gauge|histogram
//   <name>{<label>="<value>",...} <value>
//   <name>_bucket{...,le="<bound>"} <cumulative count>   (then le="+Inf")
//   <name>_sum{...} <sum>
//   <name>_count{...} <count>
//
// Families in ascending order of name, members in ascending order of their
// label values; a family without members is left out.
#include "metrics.h"

#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include <fmt/format.h>

#include "errors.h"

namespace quarvex::metrics {

namespace detail {

// Says which of FamilyImpl's two maps is in use; the other stays empty.
enum class Kind { FloatGauges, Histograms };

// A labelled family. Members are never removed, so references handed out
// stay valid for the life of the family.
struct FamilyImpl {
  FamilyImpl(Kind k, std::vector<std::string> labels, std::vector<double> bounds)
      : kind(k), label_names(std::move(labels)), buckets(std::move(bounds)) {}

  // Constant after construction.
  const Kind kind;
  // The order matters: each member's key lists its label values in this same order, and
  // labels_text pairs the two by index.
  const std::vector<std::string> label_names;
  const std::vector<double> buckets;  // histograms only

  // Protected by mu.
  mutable std::shared_mutex mu;
  // Keyed by label values, so plain iteration yields the ascending order of the output. Each
  // member sits behind its own pointer, so adding others does not move it.
  std::map<std::vector<std::string>, std::unique_ptr<FloatGauge>> gauges;
  std::map<std::vector<std::string>, std::unique_ptr<Histogram>> histograms;

  // Copies the label values into an owned key. A wrong number of values is a programming error and
  // aborts, which is what lets labels_text index names and values together.
  template <class Values>
  std::vector<std::string> key(const Values& values) const {
    if (values.size() != label_names.size()) {
      fatal(fmt::format("metric family with {} label(s) given {} label value(s)",
                        label_names.size(), values.size()));
    }
    std::vector<std::string> k;
    k.reserve(values.size());
    for (const auto& v : values) k.emplace_back(v);
    return k;
  }

  // Finds the member for a key or creates it. The usual case, an existing member, needs only the
  // shared lock, so threads updating metrics do not hold each other up.
  template <class Map, class Make>
  auto& member(Map& map, std::vector<std::string> k, Make make) {
    {
      std::shared_lock<std::shared_mutex> lock(mu);
      auto it = map.find(k);
      if (it != map.end()) return *it->second;
    }
    std::unique_lock<std::shared_mutex> lock(mu);
    // Another thread may have added the same key between the two locks, so try_emplace looks again
    // and make runs only for a new entry. The empty pointer is filled before the lock is released,
    // so readers do not meet it.
    auto [it, inserted] = map.try_emplace(std::move(k));
    if (inserted) it->second = make();
    return *it->second;
  }
};

// Shares ownership with the handle given to the caller: gather reads the very object the caller
// updates, and the metric outlives the caller's handle.
struct Entry {
  std::string help;
  std::variant<std::shared_ptr<Gauge>, std::shared_ptr<FamilyImpl>> metric;
};

struct Registry {
  // Protected by mu: registration on the main thread, gathering on the
  // endpoint's threads.
  mutable std::shared_mutex mu;
  std::map<std::string, Entry> entries;
};

}  // namespace detail

namespace {

// Letters, underscore and colon may stand anywhere, digits anywhere but first: "a9" passes, "9a"
// does not.
bool valid_metric_name(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool valid_label_name(std::string_view s) {
  // Prometheus reserves names that begin with two underscores for its own use. Unlike metric
  // names, label names may not contain a colon.
  if (s.empty() || s.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Prometheus number syntax: Go-style floats with +Inf, -Inf and NaN.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Help text runs to the end of its line, so only the backslash and the newline need escaping;
// quotes stay as they are.
std::string escape_help(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// Label values stand between double quotes, so the quote is escaped here as well; otherwise it
// would end the value early.
std::string escape_label_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// {a="x",b="y"} with an optional extra pair (the bucket's "le") at the end.
std::string labels_text(const std::vector<std::string>& names, const std::vector<std::string>& values,
                        std::string_view extra_name = {}, std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += fmt::format("{}=\"{}\"", names[i], escape_label_value(values[i]));
  }
  // The extra value is inserted without escaping, which suits a bucket bound made by number_text.
  // One label plus the bound gives {a="x",le="0.5"}.
  if (!extra_name.empty()) {
    if (!names.empty()) out += ",";
    out += fmt::format("{}=\"{}\"", extra_name, extra_value);
  }
  out += "}";
  return out;
}

void check_opts(std::string_view name, std::string_view help) {
  if (!valid_metric_name(name)) fatal(fmt::format("invalid metric name {}", debug_quote(name)));
  if (help.empty()) fatal(fmt::format("metric {} has no help text", name));
}

}  // namespace

const std::vector<double>& default_buckets() {
  static const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                               0.5,   1.0,  2.5,   5.0,  10.0};
  return kBuckets;
}

void FloatGauge::add(double d) {
  double cur = v_.load(std::memory_order_relaxed);
  // A failed exchange reloads cur with the present value, so the next round adds d to that and no
  // concurrent addition is lost.
  while (!v_.compare_exchange_weak(cur, cur + d, std::memory_order_relaxed)) {
  }
}

// There is one counter more than there are bounds; the last takes values above the highest bound.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Counts the value in exactly one slot; the running totals Prometheus expects are formed in
// gather. With default_buckets, 0.03 goes past 0.005, 0.01 and 0.025 and lands in slot 3, whose
// bound is 0.05.
void Histogram::observe(double v) {
  size_t i = 0;
  // Bucket bounds are inclusive upper bounds ("le"); a NaN lands in +Inf.
  while (i < bounds_.size() && !(v <= bounds_[i])) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  double cur = sum_.load(std::memory_order_relaxed);
  while (!sum_.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Takes no lock, so observations may go on meanwhile. The sum can therefore include a value that
// the copied buckets do not yet show, or the reverse.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.buckets.resize(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) s.buckets[i] = counts_[i].load(std::memory_order_relaxed);
  s.sum = sum_.load(std::memory_order_relaxed);
  // The count is the buckets' total, so that "+Inf" and "_count" agree even
  // when an observation lands between the two reads.
  s.count = 0;
  for (uint64_t c : s.buckets) s.count += c;
  return s;
}

HistogramTimer::HistogramTimer(Histogram& h) : h_(&h), start_(std::chrono::steady_clock::now()) {}

HistogramTimer::HistogramTimer(HistogramTimer&& o) noexcept : h_(o.h_), start_(o.start_) {
  // Disarms the source, so that its destructor does not record the same interval a second time.
  o.h_ = nullptr;
}

HistogramTimer::~HistogramTimer() { observe_duration(); }

// Records the elapsed seconds once. Clearing h_ makes a later call return 0 without observing, so
// code may stop the timer early and still let the destructor run.
double HistogramTimer::observe_duration() {
  if (h_ == nullptr) return 0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  h_->observe(secs);
  h_ = nullptr;
  return secs;
}

FloatGauge& GaugeVec::with_label_values(std::initializer_list<std::string_view> values) const {
  return impl_->member(impl_->gauges, impl_->key(values), [] { return std::make_unique<FloatGauge>(); });
}

FloatGauge& GaugeVec::with_label_values(const std::vector<std::string>& values) const {
  return impl_->member(impl_->gauges, impl_->key(values), [] { return std::make_unique<FloatGauge>(); });
}

// The first use of a set of label values creates its histogram with the family's bounds. The
// returned reference may be kept as long as the family lives, which saves the lookup on later
// observations.
Histogram& HistogramVec::with_label_values(std::initializer_list<std::string_view> values) const {
  return impl_->member(impl_->histograms, impl_->key(values),
                       [&] { return std::make_unique<Histogram>(impl_->buckets); });
}

Histogram& HistogramVec::with_label_values(const std::vector<std::string>& values) const {
  return impl_->member(impl_->histograms, impl_->key(values),
                       [&] { return std::make_unique<Histogram>(impl_->buckets); });
}

Metrics::Metrics(util::SocketAddr addr)
    : registry_(std::make_shared<detail::Registry>()), addr_(std::move(addr)) {}

namespace {

// emplace leaves an existing entry untouched and reports it, so a name used twice aborts the
// process instead of replacing the first metric.
void insert(detail::Registry& r, const std::string& name, detail::Entry entry) {
  std::unique_lock<std::shared_mutex> lock(r.mu);
  if (!r.entries.emplace(name, std::move(entry)).second) {
    fatal(fmt::format("metric {} registered twice", name));
  }
}

}  // namespace

// A plain gauge is in the output from registration on, even while nobody has set it; a labelled
// family shows up only with its first member.
std::shared_ptr<Gauge> Metrics::gauge(const MetricOpts& opts) const {
  check_opts(opts.name, opts.help);
  auto g = std::make_shared<Gauge>();
  insert(*registry_, opts.name, detail::Entry{opts.help, g});
  return g;
}

std::shared_ptr<GaugeVec> Metrics::gauge_vec(const MetricOpts& opts, std::string_view label) const {
  check_opts(opts.name, opts.help);
  if (!valid_label_name(label)) fatal(fmt::format("invalid label name {}", debug_quote(label)));
  auto impl = std::make_shared<detail::FamilyImpl>(detail::Kind::FloatGauges,
                                                   std::vector<std::string>{std::string(label)},
                                                   std::vector<double>{});
  insert(*registry_, opts.name, detail::Entry{opts.help, impl});
  return std::make_shared<GaugeVec>(impl);
}

std::shared_ptr<HistogramVec> Metrics::histogram_vec(const HistogramOpts& opts,
                                                     const std::vector<std::string>& labels) const {
  check_opts(opts.name, opts.help);
  if (labels.empty()) fatal(fmt::format("histogram family {} has no label", opts.name));
  for (const auto& l : labels) {
    // "le" is refused because gather adds a label of that name to every bucket line, and the two
    // would clash.
    if (!valid_label_name(l) || l == "le") fatal(fmt::format("invalid label name {}", debug_quote(l)));
  }
  for (size_t i = 0; i < opts.buckets.size(); ++i) {
    // Bounds must rise strictly, since observe stops at the first bound that holds the value and
    // gather sums the slots in order. The negated comparison also refuses equal neighbours.
    // Infinity is not allowed because the +Inf bucket is added implicitly; an empty list leaves
    // just that one.
    if (!std::isfinite(opts.buckets[i]) || (i > 0 && !(opts.buckets[i - 1] < opts.buckets[i]))) {
      fatal(fmt::format("histogram family {} has invalid buckets", opts.name));
    }
  }
  auto impl = std::make_shared<detail::FamilyImpl>(detail::Kind::Histograms, labels, opts.buckets);
  insert(*registry_, opts.name, detail::Entry{opts.help, impl});
  return std::make_shared<HistogramVec>(impl);
}

// Holds the registry lock throughout and takes each family's lock inside it, both shared. Updates
// to existing members carry on, while registering a metric or creating a member of the family
// being printed waits.
std::string Metrics::gather() const {
  std::string out;
  std::shared_lock<std::shared_mutex> lock(registry_->mu);
  for (const auto& item : registry_->entries) {
    // Named, not bound: a lambda may not capture a structured binding in
    // every compiler we build with.
    const auto& name = item.first;
    const auto& entry = item.second;
    // Called only once a family is known to have members, so no HELP and TYPE lines appear without
    // samples below them.
    auto header = [&](std::string_view type) {
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(entry.help), name, type);
    };
    if (const auto* g = std::get_if<std::shared_ptr<Gauge>>(&entry.metric)) {
      header("gauge");
      out += fmt::format("{} {}\n", name, (*g)->get());
      continue;
    }
    const detail::FamilyImpl& f = *std::get<std::shared_ptr<detail::FamilyImpl>>(entry.metric);
    std::shared_lock<std::shared_mutex> flock(f.mu);
    if (f.kind == detail::Kind::FloatGauges) {
      if (f.gauges.empty()) continue;
      header("gauge");
      for (const auto& [values, g] : f.gauges) {
        out += fmt::format("{}{} {}\n", name, labels_text(f.label_names, values), number_text(g->get()));
      }
      continue;
    }
    if (f.histograms.empty()) continue;
    header("histogram");
    for (const auto& [values, h] : f.histograms) {
      // One snapshot serves all the lines of this member, which keeps its buckets and count
      // consistent with each other.
      Histogram::Snapshot s = h->snapshot();
      uint64_t cumulative = 0;
      for (size_t i = 0; i < s.buckets.size(); ++i) {
        // Slots of 2, 1, 0 and 4 are printed as 2, 3, 3 and 7; the last, +Inf, equals the count
        // printed below.
        cumulative += s.buckets[i];
        std::string le = i < f.buckets.size() ? number_text(f.buckets[i]) : "+Inf";
        out += fmt::format("{}_bucket{} {}\n", name, labels_text(f.label_names, values, "le", le),
                           cumulative);
      }
      out += fmt::format("{}_sum{} {}\n", name, labels_text(f.label_names, values), number_text(s.sum));
      out += fmt::format("{}_count{} {}\n", name, labels_text(f.label_names, values), s.count);
    }
  }
  return out;
}

}  // namespace quarvex::metrics
