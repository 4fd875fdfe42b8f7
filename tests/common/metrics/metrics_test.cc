/*
 * Checks the metrics library through its public calls, mostly by comparing rendered text character
 * for character. Values go into counters, gauges and histograms, a Registry is given those objects
 * or callbacks, and Render turns them into the page the tests compare or search. The threaded test
 * reads the objects directly instead, and the process test parses numbers back out of the page,
 * since they differ from run to run.
 */
#include "common/metrics/metrics.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cmath>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics/process.h"

namespace common::metrics {
namespace {

TEST(FormatValueTest, WritesWhatPrometheusReadsBack) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-7, "-7"},
      {0.25, "0.25"},
      {1e-3, "0.001"},
      {1234567890123.0, "1234567890123"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Comparing text lets the NaN row work like the others, as NaN never equals itself as a number.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
}

// Tabs and UTF-8 bytes must pass through unchanged. In the raw strings a backslash is literal, so
// the line feed in the fourth row becomes a backslash and the letter n.
TEST(EscapeLabelValueTest, EscapesBackslashQuoteAndLineFeedOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tand ünïcode", "tab\tand ünïcode"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
}

// Each case registers on a fresh registry and checks the whole rendering.
TEST(RegistryTest, RendersTheTextExpositionFormat) {
  static constexpr double kBounds[] = {1, 2, 5};
  Counter counter;
  counter.Add(2);
  counter.Add();
  Counter other;
  other.Add(5);
  Gauge gauge;
  // 4 - 6 leaves -2, so the table also covers a gauge below zero.
  gauge.Add(4);
  gauge.Sub(6);
  Histogram histogram(kBounds);
  // Single buckets get 2, 1, 1 and 1 values, which render cumulatively as 2, 3, 4 and 5. The sum
  // is exactly 15, since each value has an exact binary form.
  for (double v : {0.5, 1.0, 2.0, 2.5, 9.0}) histogram.Observe(v);

  const struct {
    const char* name;
    std::function<void(Registry&)> add;
    std::string text;
  } cases[] = {
      {"counter without labels",
       [&](Registry& r) { r.Add("jobs_total", "Jobs done.", {}, counter); },
       "# HELP jobs_total Jobs done.\n# TYPE jobs_total counter\njobs_total 3\n"},
      {"series of one name share HELP and TYPE, in order of registration",
       [&](Registry& r) {
         r.Add("jobs_total", "Jobs done.", {{"kind", "a"}}, counter);
         // Registered between the two jobs_total series to show that the later one still joins the
         // first block.
         r.Add("up", "Up.", {}, gauge);
         r.Add("jobs_total", "Jobs done.", {{"kind", "b"}}, other);
       },
       "# HELP jobs_total Jobs done.\n# TYPE jobs_total counter\n"
       "jobs_total{kind=\"a\"} 3\njobs_total{kind=\"b\"} 5\n"
       "# HELP up Up.\n# TYPE up gauge\nup -2\n"},
      {"label values and help escaped",
       [&](Registry& r) {
         r.Add("jobs_total", "Jobs \\ done\nhere.", {{"a", "x\"y"}, {"b", "1\\2\n3"}}, counter);
       },
       "# HELP jobs_total Jobs \\\\ done\\nhere.\n# TYPE jobs_total counter\n"
       "jobs_total{a=\"x\\\"y\",b=\"1\\\\2\\n3\"} 3\n"},
      {"histogram: cumulative buckets, a value on a bound in that bucket",
       [&](Registry& r) {
         r.Add("size", "Sizes.", {{"of", "rows"}}, histogram);
       },
       "# HELP size Sizes.\n# TYPE size histogram\n"
       "size_bucket{of=\"rows\",le=\"1\"} 2\n"
       "size_bucket{of=\"rows\",le=\"2\"} 3\n"
       "size_bucket{of=\"rows\",le=\"5\"} 4\n"
       "size_bucket{of=\"rows\",le=\"+Inf\"} 5\n"
       "size_sum{of=\"rows\"} 15\nsize_count{of=\"rows\"} 5\n"},
      {"values read at rendering",
       [&](Registry& r) {
         r.AddGauge("ratio", "A ratio.", {}, [] { return 0.5; });
         r.AddCounter("seconds_total", "Time.", {}, [] { return 1.5; });
       },
       "# HELP ratio A ratio.\n# TYPE ratio gauge\nratio 0.5\n"
       "# HELP seconds_total Time.\n# TYPE seconds_total counter\nseconds_total 1.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    c.add(registry);
    EXPECT_EQ(registry.Render(), c.text);
  }
}

TEST(RegistryTest, ShowsUpdatesMadeAfterRegistration) {
  Counter counter;
  Registry registry;
  // Registered while still zero, so finding 42 proves that rendering reads the live counter.
  registry.Add("n_total", "N.", {}, counter);
  counter.Add(41);
  counter.Add();
  EXPECT_NE(registry.Render().find("\nn_total 42\n"), std::string::npos) << registry.Render();
}

// Updates from many threads at once are all counted.
TEST(HistogramTest, CountsEveryObservationFromManyThreads) {
  Histogram histogram(kLatencyBuckets);
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        histogram.Observe(0.002);
        counter.Add();
      }
    });
  }
  // All writers must finish before the totals are read, or the exact counts below would not hold.
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  // counts() holds each bucket's own count, unlike the cumulative rendering, so adding them up
  // gives the number of observations.
  for (std::uint64_t n : histogram.counts()) total += n;
  EXPECT_EQ(total, 40000u);
  EXPECT_EQ(histogram.counts()[1], 40000u);  // 0.001 < 0.002 <= 0.0025
  // 40000 * 0.002 is 80, but 0.002 has no exact binary form and the additions round, hence the
  // tolerance.
  EXPECT_NEAR(histogram.sum(), 80.0, 1e-6);
  EXPECT_EQ(counter.value(), 40000u);
}

// The value of one process_* series in `text`, NaN when it is absent.
double Sample(const std::string& text, const std::string& name) {
  // The line feed and the space pin the whole name at the start of a line, so HELP and TYPE lines
  // or longer names do not match.
  const auto at = text.find("\n" + name + " ");
  // Ordered comparisons with NaN are false, so a missing series fails the expectations that use
  // it.
  if (at == std::string::npos) return NAN;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(ProcessMetricsTest, ReadsThisProcess) {
  Registry registry;
  AddProcessMetrics(registry);
  const std::string before = registry.Render();
  EXPECT_GT(Sample(before, "process_resident_memory_bytes"), 1 << 20) << before;
  EXPECT_GE(Sample(before, "process_virtual_memory_bytes"),
            Sample(before, "process_resident_memory_bytes"));
  EXPECT_GE(Sample(before, "process_cpu_seconds_total"), 0);
  EXPECT_GT(Sample(before, "process_max_fds"), 0);
  const double start = Sample(before, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, so a start time that keeps it could lie slightly ahead
  // of now.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "this test started within the hour";

  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Rendered while the extra descriptor is still open; closing it first would remove the
  // difference of one.
  const std::string after = registry.Render();
  ::close(fd);
  EXPECT_EQ(Sample(after, "process_open_fds"), Sample(before, "process_open_fds") + 1);
}

}  // namespace
}  // namespace common::metrics
