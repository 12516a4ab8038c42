// Errors: the debug form of every alternative with its texts escaped, the index as the code,
// the early return, and the stop for broken invariants.
#include "kestrum/error.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Each alternative prints its type name and then its fields in declared order, with strings
// quoted; the last case checks that the largest uint64 prints as its full unsigned decimal.
TEST(ErrorDebug, EveryAlternativePrintsItsFieldsInOrder) {
  struct Case {
    Error error;
    std::string_view debug;
  };
  const Case cases[] = {
      {errors::MatrixShape{3, 4}, "MatrixShape { expected: 3, got: 4 }"},
      {errors::InvalidCuts{7}, "InvalidCuts { got: 7 }"},
      {errors::GpairCount{10, 9}, "GpairCount { expected: 10, got: 9 }"},
      {errors::HistogramLen{5, 6}, "HistogramLen { parent: 5, built: 6 }"},
      {errors::HistogramBins{256, 255}, "HistogramBins { expected: 256, got: 255 }"},
      {errors::Sync{"lost"}, R"(Sync("lost"))"},
      {Error::invalid("eta", "must be >= 0, got -1"),
       R"(InvalidParameter { name: "eta", reason: "must be >= 0, got -1" })"},
      {Error::parse("eval_metric", "rsme", "unknown"),
       R"(ParseParameter { name: "eval_metric", value: "rsme", reason: "unknown" })"},
      {Error::data_shape(6, 5), "DataShape { expected: 6, got: 5 }"},
      {errors::FeatureIndex{40, 40}, "FeatureIndex { index: 40, num_col: 40 }"},
      {errors::LibsvmParse{2, "1:x"}, R"(LibsvmParse { line: 2, token: "1:x" })"},
      {errors::ModelFormat{"bad"}, R"(ModelFormat("bad"))"},
      {errors::DataShape{18446744073709551615ull, 0},
       "DataShape { expected: 18446744073709551615, got: 0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The error code prints as ErrorCode with the category std::errc codes carry. Only the start and
// end are checked, so the code's value and message text are not pinned.
TEST(ErrorDebug, IoPrintsPathThenTheErrorCode) {
  const Error error =
      errors::Io{"/tmp/x", std::make_error_code(std::errc::no_such_file_or_directory)};
  const std::string debug = error.debug();
  EXPECT_TRUE(
      debug.starts_with(R"(Io { path: "/tmp/x", source: ErrorCode { category: "generic", )"))
      << debug;
  EXPECT_TRUE(debug.ends_with(" } }")) << debug;
}

// The quote and the newline inside the reason must come out as the escape sequences \" and \n, so
// one debug string stays on one line.
TEST(ErrorDebug, TextsAreEscapedNeverRaw) {
  const Error error = Error::invalid("objective", "a \"quoted\"\nline");
  EXPECT_EQ(error.debug(),
            R"(InvalidParameter { name: "objective", reason: "a \"quoted\"\nline" })");
}

// The variant index is the error's code, so these values fix the order of the alternatives: adding
// or reordering one changes every code after it. get_if returns null when asked for a different
// alternative.
TEST(ErrorVariant, IndexIsTheCode) {
  EXPECT_EQ(Error(errors::MatrixShape{}).value().index(), 0u);
  EXPECT_EQ(Error::invalid("x", "y").value().index(), 6u);
  EXPECT_EQ(Error::data_shape(1, 2).value().index(), 8u);
  EXPECT_EQ(Error(errors::ModelFormat{}).value().index(), 12u);
  ASSERT_NE(Error::invalid("eta", "r").get_if<errors::InvalidParameter>(), nullptr);
  EXPECT_EQ(Error::invalid("eta", "r").get_if<errors::DataShape>(), nullptr);
}

// Stores the step before KESTRUM_TRY, so after an early return `reached` shows which step failed.
// With a fail_at outside 0–2 all three steps pass.
Status first_failure(int fail_at, int& reached) {
  for (int i = 0; i < 3; ++i) {
    reached = i;
    KESTRUM_TRY(i == fail_at ? Status(fail(Error::invalid("step", "failed"))) : Status());
  }
  return {};
}

// With fail_at 1: step 0 passes, step 1 fails and returns its error, and step 2 never runs, so
// reached stays 1. With -1 the loop finishes at 2 and returns success.
TEST(ErrorTry, ReturnsTheFirstErrorAndStops) {
  int reached = -1;
  const Status status = first_failure(1, reached);
  ASSERT_FALSE(status);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(status.error().get_if<errors::InvalidParameter>()->name, "step");
  EXPECT_TRUE(first_failure(-1, reached));
  EXPECT_EQ(reached, 2);
}

// The anchored pattern requires stderr to hold the message followed by a newline, and nothing
// else.
TEST(Fatal, PrintsTheMessageAndAborts) {
  EXPECT_DEATH(fatal("the pool registry is never poisoned"),
               "^the pool registry is never poisoned\n$");
}

}  // namespace
}  // namespace kestrum
