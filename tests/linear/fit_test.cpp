// Repeated boosting rounds on squared error reach the least-squares, ridge and elastic-net
// solutions of small well-conditioned problems, checked against a plain solver and the
// optimality conditions; updaters agree where they must; thread counts never change a bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrum/linear/coordinate.h"
#include "kestrum/linear/gblinear.h"
#include "kestrum/threading.h"
#include "linear_fixture.h"

namespace kestrum {
namespace {

// Rows of uniform values in [-1, 1), a cell missing (a zero of the linear model) with
// probability `missing_rate`, and per group the labels X b_g + c_g + small noise.
struct Problem {
  uint64_t rows, cols;
  size_t groups;
  std::vector<float> cells;   // row-major, NaN = missing
  std::vector<float> labels;  // row-major, one per group

  // The truth for each group holds cols weights followed by that group's bias. The cells are drawn
  // first and the labels second, from one stream. For example, with kTruth at cols 4, group 0 gets
  // bias 0.7.
  Problem(uint64_t rows_, uint64_t cols_, const std::vector<std::vector<double>>& truth,
          double missing_rate, uint32_t seed)
      : rows(rows_), cols(cols_), groups(truth.size()) {
    Mt19937 rng(seed);
    cells.resize(rows * cols);
    for (float& v : cells) {
      v = static_cast<float>(2.0 * rng.next_f64() - 1.0);
      // Every cell takes exactly two draws, whether or not it becomes missing. This keeps the rest
      // of the stream in the same place for any missing_rate.
      if (rng.next_f64() < missing_rate) v = kMissing;
    }
    labels.resize(rows * groups);
    for (uint64_t r = 0; r < rows; ++r) {
      for (size_t g = 0; g < groups; ++g) {
        // The noise lies in [-0.05, 0.05). The label is drawn before the row's terms are added, so
        // each row and group uses one draw, in row-major order.
        double y = truth[g][cols] + 0.1 * (rng.next_f64() - 0.5);
        // This reads through x(), so a missing cell adds nothing to the label, just as it adds
        // nothing to the model's margin.
        for (uint64_t f = 0; f < cols; ++f) y += truth[g][f] * x(r, f);
        labels[r * groups + g] = static_cast<float>(y);
      }
    }
  }
  // NaN cells read as 0.0, the same zero the linear model gives a missing entry, so ridge() and
  // residuals() see what the booster sees.
  double x(uint64_t r, uint64_t f) const {
    const float v = cells[r * cols + f];
    return std::isnan(v) ? 0.0 : v;
  }
  DMatrix matrix() const { return fixtures::dense_matrix(cells, cols); }

  // Weights then bias of group g minimising ½|y - Xw - b|² + ½ lambda_n |w|², by Gaussian
  // elimination on the normal equations.
  std::vector<double> ridge(size_t g, double lambda_n) const {
    // There are n = cols + 1 unknowns; the last one is the bias, fed by a constant column of 1s.
    // The array a is the augmented system: column n holds Xᵀy.
    const size_t n = cols + 1;
    std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
    for (uint64_t r = 0; r < rows; ++r) {
      for (size_t i = 0; i < n; ++i) {
        const double xi = i < cols ? x(r, i) : 1.0;
        for (size_t j = 0; j < n; ++j) a[i][j] += xi * (j < cols ? x(r, j) : 1.0);
        a[i][n] += xi * labels[r * groups + g];
      }
    }
    // Only the cols weight rows get lambda_n on the diagonal. The bias row is left unpenalised,
    // which matches the objective above.
    for (size_t i = 0; i < cols; ++i) a[i][i] += lambda_n;
    // Gauss-Jordan elimination with partial pivoting. Column i is cleared from every other row,
    // not only the rows below, so a ends up diagonal.
    for (size_t i = 0; i < n; ++i) {
      size_t pivot = i;
      for (size_t k = i + 1; k < n; ++k) {
        if (std::abs(a[k][i]) > std::abs(a[pivot][i])) pivot = k;
      }
      std::swap(a[i], a[pivot]);
      // Rows i and pivot were swapped, but the pivot came from rows at or after i. Columns before
      // i are therefore already zero in row i, so the inner loop can start at j = i.
      for (size_t k = 0; k < n; ++k) {
        if (k == i) continue;
        const double factor = a[k][i] / a[i][i];
        for (size_t j = i; j <= n; ++j) a[k][j] -= factor * a[i][j];
      }
    }
    std::vector<double> out(n);
    // After elimination only the diagonal and the right-hand side are nonzero, so each unknown is
    // a single division.
    for (size_t i = 0; i < n; ++i) out[i] = a[i][n] / a[i][i];
    return out;
  }

  // Residuals Xw + b - y of group g for the booster's weights.
  std::vector<double> residuals(const GBLinear& booster, size_t g) const {
    std::vector<double> out(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      double m = booster.bias(g);
      for (uint64_t f = 0; f < cols; ++f) m += x(r, f) * booster.weight(f, g);
      // The sign is prediction minus label, which is the squared-error gradient used in the
      // optimality checks below.
      out[r] = m - labels[r * groups + g];
    }
    return out;
  }
};

struct FitCase {
  const char* name;
  LinearUpdater updater;
  FeatureSelector selector;
  float alpha, lambda;
  // This is passed straight to max_row_perbatch. For example, 25 rows per page over 60 rows gives
  // pages of 25, 25 and 10, and nullopt leaves the booster's own setting.
  std::optional<uint64_t> page_rows;
  size_t groups;
};

// Every FitCase runs with eta 0.8; only the fields named in the case differ.
LinearBoosterParameters fit_params(const FitCase& c) {
  LinearBoosterParameters p;
  p.updater = c.updater;
  p.feature_selector = c.selector;
  p.alpha = c.alpha;
  p.lambda = c.lambda;
  p.max_row_perbatch = c.page_rows;
  p.eta = 0.8f;
  return p;
}

// Feature 3 carries no signal, so a modest L1 term holds it at exactly 0.
const std::vector<std::vector<double>> kTruth = {{1.5, -2.0, 0.5, 0.0, 0.7},
                                                 {-0.5, 1.0, 2.0, 0.0, -1.2}};

// This keeps the first `groups` entries of kTruth, so groups must not exceed 2.
std::vector<std::vector<double>> truth_for(size_t groups) {
  return {kTruth.begin(), kTruth.begin() + static_cast<std::ptrdiff_t>(groups)};
}

TEST(GBLinearFit, ReachesTheRegularisedLeastSquaresSolution) {
  using enum LinearUpdater;
  using enum FeatureSelector;
  const FitCase kCases[] = {
      {"least squares", CoordDescent, Cyclic, 0, 0, std::nullopt, 1},
      {"least squares by shotgun", Shotgun, Shuffle, 0, 0, std::nullopt, 1},
      {"ridge over three pages", CoordDescent, Random, 0, 0.1f, 25, 1},
      {"ridge, two groups, three pages", CoordDescent, Cyclic, 0, 0.1f, 25, 2},
      {"elastic net by thrifty", CoordDescent, Thrifty, 0.05f, 0.1f, std::nullopt, 1},
      {"elastic net by greedy shotgun, two groups", Shotgun, Greedy, 0.05f, 0.1f, std::nullopt, 2},
      {"lasso over pages", CoordDescent, Shuffle, 0.05f, 0, 25, 1},
  };
  for (const FitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases share 60 rows, 4 columns, 10% missing cells and seed 3, so they differ only in the
    // booster's settings.
    const Problem problem(60, 4, truth_for(c.groups), 0.1, 3);
    const DMatrix m = problem.matrix();
    GBLinear booster(fit_params(c), 4);
    booster.set_num_output_group(c.groups);
    // 200 rounds of squared-error boosting from the fixture. The checks below assume this is
    // enough to settle to within about 1e-4.
    fixtures::boost(booster, m, problem.labels, 200);
    const double n = static_cast<double>(problem.rows);
    // The per-row penalties scale by the row count to match the objective ridge() solves. For
    // example, alpha 0.05 and lambda 0.1 at 60 rows give alpha_n 3 and lambda_n 6.
    const double alpha_n = c.alpha * n;
    const double lambda_n = static_cast<double>(c.lambda) * n;
    for (size_t g = 0; g < c.groups; ++g) {
      SCOPED_TRACE(testing::Message() << "group " << g);
      // With no L1 term the optimum has a closed form, so the weights and the bias are compared to
      // ridge(); index 4 is the bias.
      if (c.alpha == 0) {
        const std::vector<double> expected = problem.ridge(g, lambda_n);
        for (uint64_t f = 0; f < 4; ++f) EXPECT_NEAR(booster.weight(f, g), expected[f], 1e-4);
        EXPECT_NEAR(booster.bias(g), expected[4], 1e-4);
        continue;
      }
      // Optimality: a zero residual sum for the free bias; per weight the gradient of the
      // smooth part balances the L1 term, or stays within it at zero.
      const std::vector<double> res = problem.residuals(booster, g);
      double sum = 0.0;
      for (const double e : res) sum += e;
      // The bias carries no penalty, so at the optimum its gradient, the plain residual sum, must
      // vanish.
      EXPECT_NEAR(sum, 0.0, 1e-3);
      EXPECT_EQ(booster.weight(3, g), 0.0f) << "the noise feature is cut off";
      for (uint64_t f = 0; f < 4; ++f) {
        SCOPED_TRACE(testing::Message() << "feature " << f);
        const double w = booster.weight(f, g);
        // This is the gradient of the smooth part for weight f: lambda_n·w plus Σ residual·x.
        double grad = lambda_n * w;
        for (uint64_t r = 0; r < problem.rows; ++r) grad += res[r] * problem.x(r, f);
        // At zero the L1 subgradient covers [-alpha_n, alpha_n], so the smooth gradient need only
        // lie inside it.
        if (w == 0) {
          EXPECT_LE(std::abs(grad), alpha_n + 1e-3);
        } else {
          // Away from zero the L1 gradient is alpha_n·sign(w), and it must cancel the smooth
          // gradient exactly, up to the tolerance.
          EXPECT_NEAR(grad + std::copysign(alpha_n, w), 0.0, 1e-3);
        }
      }
    }
  }
}

TEST(GBLinearFit, ShotgunMatchesCyclicCoordinateDescentOnOnePage) {
  // 200 rows, five features and one group with bias 0.3; 30% missing gives columns of differing
  // lengths.
  const Problem problem(200, 5, {{1, -1, 0.5, 2, -0.25, 0.3}}, 0.3, 11);
  const DMatrix m = problem.matrix();
  // Every selector listed in kFeatureSelectorTexts is checked, each with a fresh pair of boosters.
  for (const auto& [selector, text] : kFeatureSelectorTexts) {
    SCOPED_TRACE(text);
    const FitCase c{"", LinearUpdater::CoordDescent, selector, 0.01f, 0.02f, std::nullopt, 1};
    FitCase s = c;
    s.updater = LinearUpdater::Shotgun;
    GBLinear coord(fit_params(c), 5);
    GBLinear shotgun(fit_params(s), 5);
    const auto coord_margins = fixtures::boost(coord, m, problem.labels, 4, 5);
    const auto shotgun_margins = fixtures::boost(shotgun, m, problem.labels, 4, 5);
    // float_bits compares bit patterns, so the two updaters must agree exactly on one page, not
    // just within a tolerance.
    EXPECT_EQ(float_bits(coord.weights()), float_bits(shotgun.weights()));
    EXPECT_EQ(float_bits(coord_margins), float_bits(shotgun_margins));
  }
}

TEST(GBLinearFit, SameBitsAtOneAndEightThreads) {
  // Columns of about 8000 entries and 10000 rows: the column and bias sums run as blocks.
  const Problem problem(10000, 6, {{1, -1, 0.5, 2, -0.25, 0, 0.3}, {0, 1, 1, -1, 0, 2, -0.5}}, 0.2,
                        17);
  const DMatrix m = problem.matrix();
  using enum LinearUpdater;
  using enum FeatureSelector;
  // With 6000 rows per page the 10000 rows split into pages of 6000 and 4000.
  const FitCase kCases[] = {
      {"cyclic", CoordDescent, Cyclic, 0.01f, 0.01f, std::nullopt, 2},
      {"random over two pages", CoordDescent, Random, 0.01f, 0, 6000, 2},
      {"thrifty", CoordDescent, Thrifty, 0, 0.01f, std::nullopt, 2},
      {"shotgun shuffle over two pages", Shotgun, Shuffle, 0.01f, 0.01f, 6000, 2},
      {"shotgun greedy", Shotgun, Greedy, 0, 0, std::nullopt, 2},
  };
  for (const FitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each call builds a fresh booster, so the two thread counts start from identical state and
    // share only the matrix and labels.
    auto fit = [&](size_t threads) {
      GBLinear booster(fit_params(c), 6);
      booster.set_num_output_group(2);
      const std::vector<float> margins =
          pool(threads).install([&] { return fixtures::boost(booster, m, problem.labels, 3); });
      return std::pair(float_bits(booster.weights()), float_bits(margins));
    };
    // Weights and margins are compared as bits, so any change in summation order between 1 and 8
    // threads would fail the test.
    EXPECT_EQ(fit(1), fit(8));
  }
}

// f64 sum of term(k) over [0, n): blocks of 4096 each from 0, blocks added in order from 0.
template <class Term>
std::pair<double, double> plain_blocked_sum(size_t n, Term term) {
  double grad = 0.0;
  double hess = 0.0;
  for (size_t b = 0; b < n; b += 4096) {
    double bg = 0.0;
    double bh = 0.0;
    // The min cuts the last block short when n is not a multiple of 4096.
    for (size_t k = b; k < std::min(b + 4096, n); ++k) term(k, bg, bh);
    grad += bg;
    hess += bh;
  }
  return {grad, hess};
}

// One coord_descent iteration in the cyclic order written out plainly on a matrix that stores
// every cell: bias steps, then per group and feature the page sums, the step and the gradient
// update. Returns the weights.
std::vector<float> plain_cyclic_iteration(const std::vector<float>& cells, uint64_t rows,
                                          uint64_t cols, size_t groups, uint64_t page_rows,
                                          std::vector<GradientPair> gpair,
                                          const LinearBoosterParameters& p) {
  // The layout is feature-major with the group innermost: weight (f, g) sits at f·groups + g and
  // the bias of g at cols·groups + g.
  std::vector<float> weights((cols + 1) * groups, 0.0f);
  const auto pair = [&](size_t r, size_t g) -> GradientPair& { return gpair[r * groups + g]; };
  for (size_t g = 0; g < groups; ++g) {
    // The bias sums run over all rows in one blocked pass with no paging. Pairs with a negative
    // hessian are skipped in both sums.
    const auto [sg, sh] = plain_blocked_sum(rows, [&](size_t r, double& a, double& b) {
      if (pair(r, g).hess >= 0.0f) {
        a += pair(r, g).grad;
        b += pair(r, g).hess;
      }
    });
    double step = -sg / sh;
    // When every pair of the group is skipped, sg and sh are 0, and 0/0 gives NaN. That NaN step
    // becomes 0, so the bias stays put.
    if (!std::isfinite(step)) step = 0.0;
    const float dw = static_cast<float>(step * static_cast<double>(p.eta));
    weights[cols * groups + g] += dw;
    // The gradient update is skipped when the rounded float step is exactly zero. Otherwise each
    // counted row's gradient moves by hess·dw, its change when the margin moves by dw.
    for (size_t r = 0; r < rows && dw != 0.0f; ++r) {
      if (pair(r, g).hess >= 0.0f) pair(r, g).grad = pair(r, g).grad + pair(r, g).hess * dw;
    }
  }
  const double alpha_n = static_cast<double>(p.alpha) * static_cast<double>(rows);
  const double lambda_n = static_cast<double>(p.lambda) * static_cast<double>(rows);
  for (size_t g = 0; g < groups; ++g) {
    for (uint64_t f = 0; f < cols; ++f) {
      double sg = 0.0;
      double sh = 0.0;
      // Each page restarts its 4096-row blocks from the page's first row, and page totals are
      // added in page order. For example, pages of 4000 over 9000 rows give 4000, 4000 and 1000,
      // each a single block.
      for (uint64_t first = 0; first < rows; first += page_rows) {
        const size_t n = std::min(page_rows, rows - first);
        const auto [pg, ph] = plain_blocked_sum(n, [&](size_t k, double& a, double& b) {
          const GradientPair& q = pair(first + k, g);
          if (q.hess < 0.0f) return;
          const double x = cells[(first + k) * cols + f];
          a += static_cast<double>(q.grad) * x;
          b += static_cast<double>(q.hess) * x * x;
        });
        sg += pg;
        sh += ph;
      }
      float& w = weights[f * groups + g];
      // coordinate_delta turns the column's sums, the current weight and the scaled penalties into
      // the step, before eta is applied.
      const double delta = coordinate_delta(sg, sh, w, alpha_n, lambda_n);
      const float dw = static_cast<float>(delta * static_cast<double>(p.eta));
      w = w + dw;
      for (size_t r = 0; r < rows && dw != 0.0f; ++r) {
        GradientPair& q = pair(r, g);
        // The parentheses fix the float rounding order as (hess·x)·dw. The result is compared bit
        // for bit against the booster.
        if (q.hess >= 0.0f) q.grad = q.grad + (q.hess * cells[r * cols + f]) * dw;
      }
    }
  }
  return weights;
}

TEST(GBLinearFit, FullColumnsMatchAPlainCyclicIteration) {
  // Every cell stored, so consecutive updates and sums share their rows; 9000 rows make blocks.
  // Every seventh pair has a negative hessian.
  constexpr uint64_t kRows = 9000;
  constexpr uint64_t kCols = 5;
  using enum LinearUpdater;
  struct Case {
    const char* name;
    LinearUpdater updater;
    size_t groups;
    std::optional<uint64_t> page_rows;
  } const kCases[] = {
      {"one page", CoordDescent, 1, std::nullopt},
      {"two groups", CoordDescent, 2, std::nullopt},
      {"pages of 4000 rows, two groups", CoordDescent, 2, 4000},
      {"shotgun, one page", Shotgun, 1, std::nullopt},
  };
  // All cells are uniform in [-1, 1) with none missing, so the plain iteration can read every
  // column in full.
  Mt19937 rng(13);
  std::vector<float> cells(kRows * kCols);
  for (float& v : cells) v = static_cast<float>(rng.next_f64() * 2 - 1);
  const DMatrix m = fixtures::dense_matrix(cells, kCols);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case draws fresh pairs from the shared rng, so later cases see different gradients than
    // earlier ones.
    std::vector<GradientPair> gpair(kRows * c.groups);
    for (size_t i = 0; i < gpair.size(); ++i) {
      // Index 3 of every seven gets hessian -0.5, and no hessian is drawn for it. Other hessians
      // lie in [0.1, 1.1) and gradients lie in [-2, 2).
      const float hess = i % 7 == 3 ? -0.5f : static_cast<float>(rng.next_f64() + 0.1);
      gpair[i] = {static_cast<float>(rng.next_f64() * 4 - 2), hess};
    }
    LinearBoosterParameters p;
    p.updater = c.updater;
    p.feature_selector = FeatureSelector::Cyclic;
    p.alpha = 0.001f;
    p.lambda = 0.01f;
    p.max_row_perbatch = c.page_rows;
    p.eta = 0.7f;
    GBLinear booster(p, kCols);
    booster.set_num_output_group(c.groups);
    std::vector<float> margins(kRows * c.groups, 0.0f);
    Mt19937 fit_rng(0);
    ASSERT_TRUE(pool(8).install([&] { return booster.do_boost(fit_rng, m, gpair, margins); }));
    const std::vector<float> expected = plain_cyclic_iteration(
        cells, kRows, kCols, c.groups, c.page_rows.value_or(kRows), gpair, p);
    EXPECT_EQ(float_bits(booster.weights()), float_bits(expected));
  }
}

}  // namespace
}  // namespace kestrum
