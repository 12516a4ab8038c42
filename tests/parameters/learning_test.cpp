// The objective and metric selectors: objective texts and checks, the alpha lists, and metric
// parsing, printing and validation.
#include "kestrum/parameters/learning.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "fixtures/expect.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

using O = learning::Objective;
using M = EvalMetric;

TEST(Objective, TextsInCodeOrder) {
  // The expected texts follow the variant's alternative order, so reordering, adding or removing
  // an alternative changes this list.
  const char* const expected[] = {
      "reg:squarederror",  "reg:squaredlogerror", "reg:logistic",       "reg:pseudohubererror",
      "reg:absoluteerror", "reg:quantileerror",   "reg:expectileerror", "reg:gamma",
      "reg:tweedie",       "reg:linear",          "count:poisson",      "survival:cox",
      "survival:aft",      "binary:logistic",     "binary:logitraw",    "binary:hinge",
      "multi:softmax",     "multi:softprob",      "rank:pairwise",      "rank:ndcg",
      "rank:map"};
  // The lambda builds one Objective per variant index through in_place_index, so each alternative
  // is default constructed. It collects their texts in declared order, and the list length follows
  // variant_size.
  const auto texts = []<size_t... I>(std::index_sequence<I...>) {
    return std::vector<std::string_view>{O(O::Variant(std::in_place_index<I>)).text()...};
  }
  (std::make_index_sequence<std::variant_size_v<O::Variant>>());
  // ASSERT stops the test before expected is read past its end when the variant's alternative
  // count changes.
  ASSERT_EQ(texts.size(), std::size(expected));
  // The index printed on a mismatch is the variant index of the alternative.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << "code " << i;
  // A default Objective must give the same text as alternative 0.
  EXPECT_EQ(O().text(), "reg:squarederror");
}

TEST(Objective, ParameterChecks) {
  // Builds RankingParameters with only the pair count and bias norm changed. Passing nullopt
  // leaves the pair count unset, which the "map" cases accept.
  const auto ranking = [](std::optional<uint32_t> pairs, double bias_norm) {
    RankingParameters r;
    r.lambdarank_num_pair_per_sample = pairs;
    r.lambdarank_bias_norm = bias_norm;
    return r;
  };
  struct Case {
    const char* label;
    O objective;
    const char* name;
    // Matches ignores name when reason is null, so passing cases use an empty name.
    const char* reason;  // null: passes
  };
  // A case with two bad fields shows which check comes first: for ndcg the pair count 0 is
  // reported before the bias norm -1. The bias norm is a double, so -0.1 is printed with the
  // shortest digits of an f64.
  const Case cases[] = {
      {"squared error", O::SquaredError{}, "", nullptr},
      {"huber slope 0", O::PseudoHuberError{0.0f}, "huber_slope", "must be > 0, got 0"},
      {"huber slope NaN", O::PseudoHuberError{kNaN}, "huber_slope",
       "must be a finite number, got NaN"},
      {"huber slope", O::PseudoHuberError{0.5f}, "", nullptr},
      {"quantile empty", O::QuantileError{{}}, "quantile_alpha", "at least one value is required"},
      {"quantile", O::QuantileError{{0.1f, 0.5f, 0.9f}}, "", nullptr},
      {"expectile unsorted", O::ExpectileError{{0.9f, 0.1f}}, "expectile_alpha",
       "values must be sorted in ascending order"},
      {"tweedie 1", O::Tweedie{1.0f}, "", nullptr},
      {"tweedie 2", O::Tweedie{2.0f}, "tweedie_variance_power", "must be in [1, 2), got 2"},
      {"tweedie 0.5", O::Tweedie{0.5f}, "tweedie_variance_power", "must be in [1, 2), got 0.5"},
      {"poisson", O::Poisson{-0.7f}, "max_delta_step", "must be >= 0, got -0.7"},
      {"poisson 0", O::Poisson{0.0f}, "", nullptr},
      {"aft scale 0", O::Aft{AftDistribution::Logistic, 0.0f}, "aft_loss_distribution_scale",
       "must be > 0, got 0"},
      {"aft scale inf", O::Aft{AftDistribution::Normal, std::numeric_limits<float>::infinity()},
       "aft_loss_distribution_scale", "must be a finite number, got inf"},
      {"softmax 0", O::Softmax{0}, "num_class", "must be >= 1, got 0"},
      {"softprob 0", O::Softprob{0}, "num_class", "must be >= 1, got 0"},
      {"softprob 1", O::Softprob{1}, "", nullptr},
      {"pairwise pairs 0", O::RankPairwise{ranking(0, 1.0)}, "lambdarank_num_pair_per_sample",
       "must be >= 1, got 0"},
      {"ndcg pairs before bias norm", O::RankNdcg{ranking(0, -1.0)},
       "lambdarank_num_pair_per_sample", "must be >= 1, got 0"},
      {"map bias norm", O::RankMap{ranking(std::nullopt, -0.5)}, "lambdarank_bias_norm",
       "must be >= 0, got -0.5"},
      {"ndcg bias norm NaN", O::RankNdcg{ranking(8, std::numeric_limits<double>::quiet_NaN())},
       "lambdarank_bias_norm", "must be a finite number, got NaN"},
      {"ndcg bias norm digits of f64", O::RankNdcg{ranking(8, -0.1)}, "lambdarank_bias_norm",
       "must be >= 0, got -0.1"},
      {"map defaults", O::RankMap{ranking(std::nullopt, 0.0)}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // validate sees only the objective selector, so each case's other fields stay at their
    // defaults.
    EXPECT_TRUE(Matches(c.objective.validate(), c.name, c.reason));
  }
}

// The cases fix the check order. Emptiness comes first, then each value's finiteness and [0, 1]
// range, then ascending order. {1.2, 0.5} is unsorted but reports the range. Equal neighbours
// {0.5, 0.5} pass, so the order need not be strict, and both ends 0 and 1 are accepted.
TEST(AlphaList, NonEmptyInRangeThenAscending) {
  struct Case {
    std::vector<float> values;
    const char* reason;  // null: passes
  };
  const Case cases[] = {
      {{}, "at least one value is required"},
      {{0.9f, 0.1f}, "values must be sorted in ascending order"},
      {{0.5f, 1.2f}, "must be in [0, 1], got 1.2"},
      {{1.2f, 0.5f}, "must be in [0, 1], got 1.2"},
      {{0.1f, kNaN}, "must be a finite number, got NaN"},
      {{0.1f, 0.5f, 0.3f}, "values must be sorted in ascending order"},
      {{0.5f, 0.5f}, nullptr},
      {{0.0f, 1.0f}, nullptr},
  };
  for (const auto& c : cases) {
    // The values differ in kind, so the trace names the list only by its length.
    SCOPED_TRACE(fmt::format("{}", c.values.size()));
    EXPECT_TRUE(
        Matches(validate_alpha_list("quantile_alpha", c.values), "quantile_alpha", c.reason));
  }
}

// Every alternative, its printed form, and the code parsing that form gives back.
TEST(EvalMetric, PrintsAndReparsesEveryParsableAlternative) {
  // Each metric must print the same way through to_string and fmt. Its printed text must also
  // parse back to the same alternative and print the same again. An argument follows "@", a
  // trailing "-" sets the minus flag on ndcg and map, and a whole float prints without fraction
  // digits, as in "error@0".
  struct Case {
    M metric;
    const char* printed;
  };
  const Case cases[] = {
      {M::Rmse{}, "rmse"},
      {M::Rmsle{}, "rmsle"},
      {M::Mae{}, "mae"},
      {M::Mape{}, "mape"},
      {M::Mphe{}, "mphe"},
      {M::LogLoss{}, "logloss"},
      {M::ErrorRate{}, "error"},
      {M::ErrorAt{0.5f}, "error@0.5"},
      {M::ErrorAt{0.0f}, "error@0"},
      {M::MultiError{}, "merror"},
      {M::MultiLogLoss{}, "mlogloss"},
      {M::Auc{}, "auc"},
      {M::AucPr{}, "aucpr"},
      {M::Pre{}, "pre"},
      {M::Pre{3}, "pre@3"},
      {M::Ndcg{}, "ndcg"},
      {M::Ndcg{10, false}, "ndcg@10"},
      {M::Ndcg{std::nullopt, true}, "ndcg-"},
      {M::Ndcg{5, true}, "ndcg@5-"},
      {M::Map{}, "map"},
      {M::Map{std::nullopt, true}, "map-"},
      {M::Map{4294967295u, true}, "map@4294967295-"},
      {M::PoissonNLogLik{}, "poisson-nloglik"},
      {M::GammaNLogLik{}, "gamma-nloglik"},
      {M::CoxNLogLik{}, "cox-nloglik"},
      {M::GammaDeviance{}, "gamma-deviance"},
      {M::TweedieNLogLik{1.5f}, "tweedie-nloglik@1.5"},
      {M::AftNLogLik{}, "aft-nloglik"},
      {M::IntervalRegressionAccuracy{}, "interval-regression-accuracy"},
      {M::Quantile{}, "quantile"},
      {M::Expectile{}, "expectile"},
      {M::Ams{0.15f}, "ams@0.15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(c.metric.to_string(), c.printed);
    EXPECT_EQ(fmt::format("{}", c.metric), c.printed);
    const auto parsed = M::from_str(c.printed);
    ASSERT_TRUE(Succeeds(parsed));
    // Only the alternative index is compared here. The field values are checked through the
    // reprinted text below.
    EXPECT_EQ(parsed->value.index(), c.metric.value.index());
    EXPECT_EQ(parsed->to_string(), c.printed);
  }
}

TEST(EvalMetric, ParsesArgumentsAndFlags) {
  const std::pair<const char*, const char*> cases[] = {
      {"ndcg@+2", "ndcg@2"},
      {"ndcg@007", "ndcg@7"},
      {"pre@4294967295", "pre@4294967295"},
      {"error@0.7", "error@0.7"},
      {"error@1.", "error@1"},
      {"error@.5", "error@0.5"},
      {"error@+0.25", "error@0.25"},
      {"error@5e-1", "error@0.5"},
      {"error@5E-1", "error@0.5"},
      {"error@0.05e+1", "error@0.5"},
      {"error@-0", "error@-0"},
      // Halfway between 1 and the next f32 rounds to even; just above it rounds up.
      {"tweedie-nloglik@1.000000059604644775390625", "tweedie-nloglik@1"},
      {"tweedie-nloglik@1.00000006", "tweedie-nloglik@1.0000001"},
      // Below the smallest subnormal the nearest f32 is zero, keeping the sign.
      {"ams@1e-50", "ams@0"},
      {"ams@-1e-50", "ams@-0"},
      {"ams@1e-45", "ams@0.000000000000000000000000000000000000000000001"},
  };
  for (const auto& [text, printed] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = M::from_str(text);
    ASSERT_TRUE(Succeeds(parsed));
    EXPECT_EQ(parsed->to_string(), printed);
  }
  // The minus flag and cut are read into separate fields: "ndcg@5-" gives cut 5 and minus true.
  const auto ndcg = M::from_str("ndcg@5-");
  ASSERT_TRUE(Succeeds(ndcg));
  const auto& value = std::get<M::Ndcg>(ndcg->value);
  EXPECT_EQ(value.cut, 5u);
  EXPECT_TRUE(value.minus);
  // 0.1 parses to the float nearest 0.1, the same value as the literal 0.1f.
  EXPECT_EQ(std::get<M::ErrorAt>(M::from_str("error@0.1")->value).threshold, 0.1f);
}

// Every failure keeps the whole input as the error's value, while the reason quotes only the part
// at fault. Names match exactly, with no trimming and no case folding. "ndcg-@3" reports the name
// "ndcg-", so the minus flag is taken only at the end of the text. For pre, "3-" is kept whole as
// its argument.
TEST(EvalMetric, ParseErrorsKeepTheWholeInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"pre@3-", "`3-` is not a positive integer"},
      {"rmse-", "unknown metric `rmse-`; use EvalMetric::Custom for plugin metrics"},
      {"map--", "unknown metric `map--`; use EvalMetric::Custom for plugin metrics"},
      {"ndcg-@3", "unknown metric `ndcg-`; use EvalMetric::Custom for plugin metrics"},
      {" rmse", "unknown metric ` rmse`; use EvalMetric::Custom for plugin metrics"},
      {"RMSE", "unknown metric `RMSE`; use EvalMetric::Custom for plugin metrics"},
      {"", "unknown metric ``; use EvalMetric::Custom for plugin metrics"},
      {"bogus@1", "unknown metric `bogus`; use EvalMetric::Custom for plugin metrics"},
      {"ndcg@", "`` is not a positive integer"},
      {"ndcg@-", "`` is not a positive integer"},
      {"ndcg@+", "`+` is not a positive integer"},
      {"ndcg@5@6", "`5@6` is not a positive integer"},
      {"pre@-1", "`-1` is not a positive integer"},
      {"pre@1.0", "`1.0` is not a positive integer"},
      {"pre@ 1", "` 1` is not a positive integer"},
      {"pre@4294967296", "`4294967296` is not a positive integer"},
      {"auc@2", "`auc` takes no argument, got `@2`"},
      {"auc@", "`auc` takes no argument, got `@`"},
      {"aucpr-", "unknown metric `aucpr-`; use EvalMetric::Custom for plugin metrics"},
      {"ams", "`ams` needs an `@<value>` argument"},
      {"tweedie-nloglik", "`tweedie-nloglik` needs an `@<value>` argument"},
      {"error@", "`` is not a number"},
      {"error@abc", "`abc` is not a number"},
      {"error@.", "`.` is not a number"},
      {"error@1e", "`1e` is not a number"},
      {"error@1e+", "`1e+` is not a number"},
      {"error@+-1", "`+-1` is not a number"},
      {"error@ 0.5", "` 0.5` is not a number"},
      {"error@0.5 ", "`0.5 ` is not a number"},
      {"error@0x1p-1", "`0x1p-1` is not a number"},
      {"error@inff", "`inff` is not a number"},
      {"error@0.5-", "`0.5-` is not a number"},
      {"error@1,5", "`1,5` is not a number"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    // FailsToParse requires a ParseParameter error named eval_metric whose value is the full input
    // text.
    EXPECT_TRUE(FailsToParse(M::from_str(text), "eval_metric", text, reason));
  }
}

// These texts parse but fail a range or finiteness check, so they come back as InvalidParameter
// rather than ParseParameter. NaN and infinity spellings parse in any case and with a sign.
// Decimals beyond the f32 range round to infinity, so 3.4028236e38 becomes inf.
TEST(EvalMetric, ParsedValuesAreValidated) {
  const std::pair<const char*, const char*> cases[] = {
      {"ndcg@0", "must be >= 1, got 0"},
      {"pre@+0", "must be >= 1, got 0"},
      {"map@0-", "must be >= 1, got 0"},
      {"error@1.5", "must be in [0, 1], got 1.5"},
      {"error@nan", "must be a finite number, got NaN"},
      {"error@-NaN", "must be a finite number, got NaN"},
      {"tweedie-nloglik@2", "must be in [1, 2), got 2"},
      {"tweedie-nloglik@0.99", "must be in [1, 2), got 0.99"},
      {"ams@-1", "must be >= 0, got -1"},
      {"ams@Infinity", "must be a finite number, got inf"},
      {"ams@-INF", "must be a finite number, got -inf"},
      {"ams@+iNfInItY", "must be a finite number, got inf"},
      // Beyond the f32 range the nearest value is infinite.
      {"ams@1e50", "must be a finite number, got inf"},
      {"ams@0.00001e45", "must be a finite number, got inf"},
      {"ams@3.4028236e38", "must be a finite number, got inf"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(FailsWith(M::from_str(text), "eval_metric", reason));
  }
  // 3.4028235e38 rounds to the largest finite float, so it stays finite and passes the ams check.
  const auto largest = M::from_str("ams@3.4028235e38");
  ASSERT_TRUE(Succeeds(largest));
  EXPECT_EQ(std::get<M::Ams>(largest->value).ratio, std::numeric_limits<float>::max());
}

// Custom names are refused when they hold ASCII blanks or the Unicode white-space characters
// listed. U+200B and U+180E are not treated as white space. A byte sequence that does not decode
// to a blank, such as the overlong form or a truncated sequence, is accepted.
TEST(EvalMetric, CustomNamesMustBeNonEmptyWithoutWhiteSpace) {
  struct Case {
    const char* label;
    std::string name;
    bool spaced;
  };
  const Case cases[] = {
      {"blank", "my metric", true},
      {"tab", "metric\t", true},
      {"line feed", "\nmetric", true},
      {"next line U+0085", "a\u0085b", true},
      {"no-break space U+00A0", "a\u00a0b", true},
      {"ogham space U+1680", "a\u1680b", true},
      {"thin space U+2009", "a\u2009b", true},
      {"hair space U+200A", "a\u200ab", true},
      {"paragraph separator U+2029", "a\u2029b", true},
      {"ideographic space U+3000", "a\u3000b", true},
      {"plain", "my_metric@3", false},
      {"zero-width space U+200B is not white space", "a\u200bb", false},
      {"vowel separator U+180E is not white space", "a\u180eb", false},
      {"overlong blank is not a blank", "a\xc0\xa0z", false},
      {"truncated sequence", "a\xc2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const M metric = M::Custom{c.name};
    // to_string prints a custom name exactly as given, even one that validate refuses.
    EXPECT_EQ(metric.to_string(), c.name);
    if (c.spaced) {
      EXPECT_TRUE(FailsWith(metric.validate(), "eval_metric",
                            fmt::format("custom metric `{}` must not contain whitespace", c.name)));
    } else {
      EXPECT_TRUE(Succeeds(metric.validate()));
    }
  }
  // An empty name has its own message, separate from the white-space one.
  EXPECT_TRUE(FailsWith(M(M::Custom{""}).validate(), "eval_metric", "custom metric name is empty"));
}

// The debug form names the error kind and its three fields, each as a quoted string.
TEST(EvalMetric, ParseErrorDebugForm) {
  const auto unknown = M::from_str("rsme");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().debug(),
            "ParseParameter { name: \"eval_metric\", value: \"rsme\", reason: \"unknown metric "
            "`rsme`; use EvalMetric::Custom for plugin metrics\" }");
  // A quote and a line feed in the input are escaped as \" and \n both in the value and in the
  // reason that repeats it.
  const auto quoted = M::from_str("a\"\n");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().debug(),
            "ParseParameter { name: \"eval_metric\", value: \"a\\\"\\n\", reason: \"unknown "
            "metric `a\\\"\\n`; use EvalMetric::Custom for plugin metrics\" }");
}

}  // namespace
}  // namespace kestrum
