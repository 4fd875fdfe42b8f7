// Counters, gauges and histograms, and the registry that shows them in the
// Prometheus text exposition format (version 0.0.4).
//
//   metrics::Counter handled;                  // owned by whoever counts
//   metrics::Histogram latency(metrics::kLatencyBuckets);
//   metrics::Registry registry;
//   registry.Add("app_handled_total", "Requests handled.", {{"kind", "get"}}, handled);
//   registry.Add("app_latency_seconds", "Time to handle a request.", {}, latency);
//   registry.AddGauge("app_up", "1 while up.", {}, [] { return 1.0; });
//   handled.Add();                             // on any thread
//   latency.Observe(0.012);
//   std::string text = registry.Render();      // on the scraping thread
//
// The metrics are kept by the code that updates them, so they cost the same
// whether anything reads them or not: one relaxed atomic operation per
// update (two, plus a short search, for a histogram), no lock. A registry
// only refers to them: what it is given must outlive it.
//
// Rendering groups the series of one name under one HELP and one TYPE line,
// in the order of their first registration; label values are escaped as the
// format requires. Names and label names must be valid Prometheus names
// ([a-zA-Z_:][a-zA-Z0-9_:]*, no ":" in label names) and one name is given
// one help text and one type; these are the caller's to keep (the tests
// check the programs' output with promtool). A series read while it is
// updated shows either value; the buckets of a histogram add up to its
// count in every rendering.
//
// Thread-safety: updates and reads of a metric from any thread at once.
// Registration and Render may run on any thread; they are serialised by the
// registry's own lock, which the metrics never take.
#ifndef COMMON_METRICS_METRICS_H_
#define COMMON_METRICS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::metrics {

// A value that only goes up.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Seconds, from 1 ms to 10 s: statement and request latencies.
inline constexpr double kLatencyBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10};
// Sizes, from 1 to 4096 in powers of two: rows in one statement.
inline constexpr double kSizeBuckets[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};

// Observations counted in buckets by upper bound, with their sum.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending; the +Inf bucket is
  // added. Kept by reference: a static array such as kLatencyBuckets.
  explicit Histogram(std::span<const double> bounds);

  // Counts `value` in the first bucket whose bound is at least `value`.
  void Observe(double value);

  std::span<const double> bounds() const { return bounds_; }
  // The count of each bucket alone (not cumulative), +Inf last.
  std::vector<std::uint64_t> counts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Label names and values of one series, in the order shown.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Shows `metric` as the series `name` with `labels`.
  void Add(std::string_view name, std::string_view help, Labels labels, const Counter& metric);
  void Add(std::string_view name, std::string_view help, Labels labels, const Gauge& metric);
  void Add(std::string_view name, std::string_view help, Labels labels, const Histogram& metric);
  // A series whose value `read` gives at each rendering; `read` runs on the
  // rendering thread and must not block.
  void AddGauge(std::string_view name, std::string_view help, Labels labels,
                std::function<double()> read);
  void AddCounter(std::string_view name, std::string_view help, Labels labels,
                  std::function<double()> read);

  // Every series, in the text exposition format.
  std::string Render() const;

 private:
  struct Family;
  Family& FamilyOf(std::string_view name, std::string_view help, std::string_view type);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;  // guarded by mu_, in order
};

// The content type of Render's text, for an HTTP response.
inline constexpr char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// `value` as the format writes a sample value: integers without a point,
// others in the shortest form that reads back the same, and "+Inf", "-Inf",
// "NaN".
std::string FormatValue(double value);

// `value` escaped for a label value: backslash, double quote and line feed
// as \\, \" and \n.
std::string EscapeLabelValue(std::string_view value);

}  // namespace common::metrics

#endif  // COMMON_METRICS_METRICS_H_
