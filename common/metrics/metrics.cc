/*
 * Turns metrics that other code updates into text a scraper can read. An update touches only the
 * atomics of its own metric, while registration stores a pointer or a callback in the family that
 * bears the series' name. Rendering then walks the families in order, reads each source at that
 * moment and formats it. The registry's mutex covers both registration and rendering, but not
 * updates, so the values in one text are read one after another and not at a single instant.
 */
#include "common/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

namespace common::metrics {
namespace {

// HELP text escaped: backslash and line feed.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// `{a="x",b="y"}`, with `extra` (already escaped) last; empty without any.
std::string LabelText(const Labels& labels, std::string_view extra = {}) {
  // A series without labels gets no braces at all, so its line is just the name and the value.
  if (labels.empty() && extra.empty()) return {};
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    // A size above 1 means a pair already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += name;
    out += "=\"";
    out += EscapeLabelValue(value);
    out += '"';
  }
  if (!extra.empty()) {
    if (out.size() > 1) out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below this limit the cast to an integer is exact and in range: 5.0 gives "5". Larger whole
  // numbers and fractions such as 0.25 are formatted as doubles.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {  // 2^53
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  const std::size_t bucket =
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  // Bucket and sum are separate atomics, so a reader between the two updates sees the observation
  // counted but not yet summed.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

// The series that share one name, and so one HELP and one TYPE line.
struct Registry::Family {
  std::string name;
  std::string help;
  std::string type;
  struct Series {
    Labels labels;
    // The pointers do not own their metrics. The callback serves gauges and counters alike; only
    // the family's type tells them apart.
    std::variant<const Counter*, const Gauge*, const Histogram*, std::function<double()>> source;
  };
  std::vector<Series> series;
};

Registry::Registry() = default;
// Defined here because deleting the families needs the complete Family type, which the header only
// declares.
Registry::~Registry() = default;

// Finds the family by a linear search or appends a new one; the caller must hold mu_. Help and
// type are taken from the first registration of a name and ignored on later ones.
Registry::Family& Registry::FamilyOf(std::string_view name, std::string_view help,
                                     std::string_view type) {
  for (auto& f : families_) {
    if (f->name == name) return *f;
  }
  auto f = std::make_unique<Family>();
  f->name = name;
  f->help = help;
  f->type = type;
  families_.push_back(std::move(f));
  return *families_.back();
}

void Registry::Add(std::string_view name, std::string_view help, Labels labels,
                   const Counter& metric) {
  std::lock_guard lock(mu_);
  FamilyOf(name, help, "counter").series.push_back({std::move(labels), &metric});
}

void Registry::Add(std::string_view name, std::string_view help, Labels labels,
                   const Gauge& metric) {
  std::lock_guard lock(mu_);
  FamilyOf(name, help, "gauge").series.push_back({std::move(labels), &metric});
}

void Registry::Add(std::string_view name, std::string_view help, Labels labels,
                   const Histogram& metric) {
  std::lock_guard lock(mu_);
  FamilyOf(name, help, "histogram").series.push_back({std::move(labels), &metric});
}

void Registry::AddGauge(std::string_view name, std::string_view help, Labels labels,
                        std::function<double()> read) {
  std::lock_guard lock(mu_);
  FamilyOf(name, help, "gauge").series.push_back({std::move(labels), std::move(read)});
}

void Registry::AddCounter(std::string_view name, std::string_view help, Labels labels,
                          std::function<double()> read) {
  std::lock_guard lock(mu_);
  FamilyOf(name, help, "counter").series.push_back({std::move(labels), std::move(read)});
}

// Holds mu_ throughout, callbacks included, so a callback that registers a metric or renders this
// same registry would deadlock.
std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", f->name,
                   EscapeHelp(f->help), f->name, f->type);
    for (const Family::Series& s : f->series) {
      if (const auto* h = std::get_if<const Histogram*>(&s.source)) {
        // Buckets and count are both derived from this one copy, so they agree even while
        // observations continue.
        const std::vector<std::uint64_t> counts = (*h)->counts();
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
          // The format wants each bucket to include all lower ones: separate counts 3, 0, 2 are
          // written as 3, 3, 5.
          cumulative += counts[i];
          const std::string le =
              fmt::format("le=\"{}\"", i < (*h)->bounds().size() ? FormatValue((*h)->bounds()[i])
                                                                 : std::string("+Inf"));
          fmt::format_to(std::back_inserter(out), "{}_bucket{} {}\n", f->name,
                         LabelText(s.labels, le), cumulative);
        }
        const std::string labels = LabelText(s.labels);
        // The running total now equals the +Inf bucket, so it serves as the count.
        fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", f->name, labels,
                       FormatValue((*h)->sum()), f->name, labels, cumulative);
        continue;
      }
      double value = 0;
      if (const auto* c = std::get_if<const Counter*>(&s.source)) {
        value = static_cast<double>((*c)->value());
      } else if (const auto* g = std::get_if<const Gauge*>(&s.source)) {
        value = static_cast<double>((*g)->value());
      } else {
        value = std::get<std::function<double()>>(s.source)();
      }
      fmt::format_to(std::back_inserter(out), "{}{} {}\n", f->name, LabelText(s.labels),
                     FormatValue(value));
    }
  }
  return out;
}

}  // namespace common::metrics
