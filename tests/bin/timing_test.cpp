// The timing loop and group loop on a stand-in fit that records its calls: repeats, the metric
// of the last repeat, the filter, the ratio column and the stop on a failed fit.
#include "bin/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/expect.h"

namespace kestrum::bench {
namespace {

// Answers each call with a one-row history whose first value counts the calls, after checking
// that it was handed the data set the case should train on.
struct RecordingFit {
  // Appended only after the zero-round check passes, so a failed call leaves no entry.
  std::vector<std::string> calls;  // the name of the data set of each call
  // Compared by address with the matrix each call receives. While it is null no matrix matches, so
  // every call records "own".
  const DMatrix* shared = nullptr;

  // The returned function captures this recorder by pointer, so the recorder must outlive it. A
  // zero-round call fails before recording. Otherwise the first history value is the call count
  // including this call, so the third call reports 3.0 while the second entry stays -1.
  Fit fit() {
    return [this](const TrainingParameters& params, const DMatrix& data) -> Result<History> {
      if (params.num_boost_round == 0) return fail(Error::invalid("num_boost_round", "zero"));
      calls.push_back(&data == shared ? "shared" : "own");
      const double value = static_cast<double>(calls.size());
      return History{{}, {{"train-rmse", value}, {"train-mae", -1.0}}};
    };
  }
};

// Each case gets the base parameters built from the options and std::nullopt in its last field.
// Such a case runs on the shared matrix until with_data replaces that field.
Group group_of(std::string_view name, std::vector<std::string> case_names,
               const BenchOptions& options) {
  Group g{{}, name};
  for (auto& case_name : case_names) {
    g.cases.push_back(Case{base_params({}, options), std::move(case_name), std::nullopt});
  }
  return g;
}

// Concatenates every piece the sink receives, in order; the sink captures this object by pointer.
struct Output {
  std::string text;
  Sink sink() {
    return [this](std::string_view piece) { text += piece; };
  }
};

TEST(TimeCase, BestOfTheRepeatsAndTheLastMetric) {
  const DMatrix data;
  RecordingFit recorder;
  const auto timing = time_case(base_params({}, {}), data, 3, recorder.fit());
  ASSERT_TRUE(fixtures::Succeeds(timing));
  EXPECT_EQ(recorder.calls.size(), 3u);
  // The three calls report 1.0, 2.0 and 3.0, so 3.0 shows the metric comes from the last repeat.
  EXPECT_EQ(timing->metric, 3.0);
  EXPECT_TRUE(std::isfinite(timing->best_seconds));
  EXPECT_GE(timing->best_seconds, 0.0);
}

TEST(TimeCase, NoRepeatRunsNoFit) {
  const DMatrix data;
  RecordingFit recorder;
  const auto timing = time_case(base_params({}, {}), data, 0, recorder.fit());
  ASSERT_TRUE(timing);
  EXPECT_TRUE(recorder.calls.empty());
  // With no repeat the best time stays at infinity and the metric is NaN, yet the result still
  // succeeds.
  EXPECT_EQ(timing->best_seconds, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(timing->metric));
}

TEST(RunGroups, FilterSelectsGroupsByCaseSensitiveSubstring) {
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> headings;
  };
  // Unset and empty filters keep every group. "MAX" matching nothing shows the match is
  // case-sensitive, and "ea" matches only inside "nthread".
  const Case cases[] = {
      {std::nullopt, {"max_bin", "max_depth", "dart", "nthread"}},
      {"", {"max_bin", "max_depth", "dart", "nthread"}},
      {"max", {"max_bin", "max_depth"}},
      {"MAX", {}},
      {"ea", {"nthread"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    BenchOptions options;
    options.filter = c.filter;
    options.repeats = 1;
    std::vector<Group> table;
    for (const char* name : {"max_bin", "max_depth", "dart", "nthread"}) {
      table.push_back(group_of(name, {"only"}, options));
    }
    const DMatrix shared;
    RecordingFit recorder;
    Output out;
    ASSERT_TRUE(run_groups(std::move(table), shared, options, recorder.fit(), out.sink()));
    std::vector<std::string> headings;
    size_t pos = 0;
    // Each heading has the form "== name ==\n". For "== dart ==\n" the name starts three
    // characters after "== " and ends where " ==\n" begins, giving "dart"; the search then resumes
    // four characters past that marker.
    while ((pos = out.text.find("== ", pos)) != std::string::npos) {
      const size_t end = out.text.find(" ==\n", pos);
      headings.push_back(out.text.substr(pos + 3, end - pos - 3));
      pos = end + 4;
    }
    EXPECT_EQ(headings, c.headings);
    // Each group has one case and one repeat, so the fit runs once per printed heading.
    EXPECT_EQ(recorder.calls.size(), c.headings.size());
  }
}

TEST(RunGroups, RowsOfAGroupAndItsOwnData) {
  BenchOptions options;
  options.repeats = 2;
  std::vector<Group> table{group_of("g", {"first", "second"}, options)};
  table[0].cases[1] = std::move(table[0].cases[1]).with_data(DMatrix{});
  const DMatrix shared;
  RecordingFit recorder;
  recorder.shared = &shared;
  Output out;
  ASSERT_TRUE(run_groups(std::move(table), shared, options, recorder.fit(), out.sink()));
  // Two repeats per case: the first case runs on the shared matrix, the second on the matrix given
  // by with_data.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"shared", "shared", "own", "own"}));
  // Heading, header, two rows, the closing empty line; the first row is its own reference, and
  // each row shows the metric of its last repeat.
  const std::string text = out.text;
  ASSERT_EQ(text.substr(0, 7), "== g ==");
  const size_t first = text.find("\nfirst ");
  const size_t second = text.find("\nsecond ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // The first row's metric comes from call 2, its last repeat, and its ratio against itself is
  // 1.00x. The second row's metric comes from call 4.
  EXPECT_NE(text.find("    1.00x   2.000000\n", first), std::string::npos);
  // The search starts past the newline before "second", so it finds the end of that row. What
  // remains is that newline and the closing empty line.
  EXPECT_EQ(text.substr(text.find('\n', second + 1)), "\n\n");
  EXPECT_NE(text.find("x   4.000000\n", second), std::string::npos);
}

TEST(RunGroups, NoRepeatsPrintsNonFiniteRows) {
  BenchOptions options;
  options.repeats = 0;
  std::vector<Group> table{group_of("g", {"a", "b"}, options)};
  const DMatrix shared;
  RecordingFit recorder;
  Output out;
  ASSERT_TRUE(run_groups(std::move(table), shared, options, recorder.fit(), out.sink()));
  EXPECT_TRUE(recorder.calls.empty());
  // Both times are infinite, so even the first row's ratio against itself is NaN, as inf divided
  // by inf is.
  const std::string row_a = fmt::format("{:<28}       inf       inf     NaNx   NaN\n", "a");
  const std::string row_b = fmt::format("{:<28}       inf       inf     NaNx   NaN\n", "b");
  EXPECT_EQ(out.text, "== g ==\n" +
                          fmt::format("{:<28} {:>9} {:>9} {:>8}   train-metric\n", "case", "s/fit",
                                      "ms/round", "rel") +
                          row_a + row_b + "\n");
}

TEST(RunGroups, FailedFitStopsAfterTheHeader) {
  BenchOptions options;
  options.rounds = 0;
  options.repeats = 1;
  std::vector<Group> table{group_of("first", {"a", "b"}, options),
                           group_of("second", {"c"}, options)};
  const DMatrix shared;
  RecordingFit recorder;
  Output out;
  const auto run = run_groups(std::move(table), shared, options, recorder.fit(), out.sink());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            "case `a` of group `first` failed: "
            "InvalidParameter { name: \"num_boost_round\", reason: \"zero\" }");
  // The first fit fails on zero rounds, so the output holds only the heading and the column
  // header. Neither case b nor the second group runs.
  EXPECT_EQ(out.text.find("== first ==\ncase "), 0u);
  EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n'), 2);
}

}  // namespace
}  // namespace kestrum::bench
