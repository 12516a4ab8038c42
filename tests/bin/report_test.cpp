// The report's lines byte for byte on given timings, including non-finite figures and names
// longer than the first column.
#include "bin/report.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrum::bench {
namespace {

// Non-finite inputs for the rows that must print inf and NaN.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The thread count is a separate argument (8 here), not `options.threads`. Features keep their
// default of 40.
TEST(Report, SettingsHeadingAndHeader) {
  BenchOptions options;
  options.rows = 2000;
  options.repeats = 1;
  options.rounds = 2;
  EXPECT_EQ(settings_line(options, 8), "rows=2000 features=40 rounds=2 repeats=1 threads=8\n");
  EXPECT_EQ(group_heading("max_bin"), "== max_bin ==\n");
  EXPECT_EQ(header_line(),
            "case                             s/fit  ms/round      rel   train-metric\n");
}

TEST(Report, Rows) {
  struct Case {
    const char* name;
    RowFigures figures;
    const char* line;
  };
  // Figures are seconds per fit, a reference time, the metric and the rounds. For example {0.5,
  // 0.5, 1.234567891, 10} gives 0.500 s/fit, 0.5 / 10 × 1000 = 50.0 ms/round, 0.5 / 0.5 = 1.00x
  // and a metric of 1.234568. Wide values and long names are not cut; they push the later columns
  // right. inf / inf gives NaNx, and a negative NaN prints without its sign.
  const Case cases[] = {
      {"max_bin=16",
       {0.5, 0.5, 1.234567891, 10},
       "max_bin=16                       0.500      50.0    1.00x   1.234568\n"},
      {"max_bin=512",
       {1.23456, 0.5, 0.0000004, 10},
       "max_bin=512                      1.235     123.5    2.47x   0.000000\n"},
      // Correctly rounded: 0.0625 has an exact binary form, so 0.06 (ties to even).
      {"a",
       {0.0625, 1.0, -2.5, 1},
       "a                                0.062      62.5    0.06x   -2.500000\n"},
      {"wide figures",
       {12345.6789, 0.001, 1e7, 3},
       "wide figures                 12345.679 4115226.3 12345678.90x   10000000.000000\n"},
      {"=0.2 17/40 sparse 12.5MiB name longer",
       {2.0, 1.0, 0.5, 10},
       "=0.2 17/40 sparse 12.5MiB name longer     2.000     200.0    2.00x   0.500000\n"},
      // --repeats 0: no fit ran.
      {"no fit",
       {kInf, kInf, kNaN, 10},
       "no fit                             inf       inf     NaNx   NaN\n"},
      {"negative nan",
       {1.0, 1.0, -kNaN, 10},
       "negative nan                     1.000     100.0    1.00x   NaN\n"},
      {"metric -inf",
       {1.0, 1.0, -kInf, 10},
       "metric -inf                      1.000     100.0    1.00x   -inf\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines are compared byte for byte, including padding and the trailing newline.
    EXPECT_EQ(row_line(c.name, c.figures), c.line);
  }
}

}  // namespace
}  // namespace kestrum::bench
