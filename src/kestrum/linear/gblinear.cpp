// The linear booster's iteration: bias step, coordinate updates in the selector's order with the
// working gradients kept current after every change, then the margin update. Sums and updates
// run in parallel over fixed pieces of rows or entries, and every value is computed as a
// sequential pass would, so the thread count never shows in the result.
#include "kestrum/linear/gblinear.h"

#include <algorithm>
#include <cmath>

#include "kestrum/data/row_weights.h"
#include "kestrum/linear/coordinate.h"
#include "kestrum/predictor/predictor.h"

namespace kestrum {
namespace {

// Rows per piece of the row-parallel updates.
constexpr size_t kRowBlock = 4096;

// First entry at or after k that starts a row: pieces cut there never share a gradient, even
// when a column lists one row twice.
size_t row_start(std::span<const uint32_t> rows, size_t k) {
  while (k > 0 && k < rows.size() && rows[k] == rows[k - 1]) ++k;
  return k;
}

// p.grad += (p.hess x x) x dw for entries [first, last) of `column`, whose pairs no other piece
// touches.
void propagate_range(const CscColumn& column, size_t first, size_t last, size_t g, size_t groups,
                     float dw, std::span<GradientPair> gpair) {
  const float* const values = column.values.data();
  GradientPair* const pairs = group_start(gpair, g);
  with_rows(column, first, last, [=](auto row_of) {
    for (size_t k = first; k < last; ++k) {
      GradientPair& p = pairs[row_of(k) * groups];
      if (p.hess < 0.0f) continue;
      p.grad = p.grad + (p.hess * values[k]) * dw;
    }
  });
}

// Adds the f32 weight change of a coordinate to the gradient of every row it touches, so later
// coordinates see the new residuals without recomputing margins.
void propagate(const CscColumn& column, size_t g, size_t groups, float dw,
               std::span<GradientPair> gpair) {
  parallel_for_chunks(column.size(), kSumBlock, [&](size_t, size_t begin, size_t end) {
    propagate_range(column, row_start(column.row_idx, begin), row_start(column.row_idx, end), g,
                    groups, dw, gpair);
  });
}

// propagate_range of one column and column_range_gradient of another for the same group and
// the same consecutive rows, entry k being pairs[k x groups], in one loop: each pair is updated
// and its new gradient summed straight from the register.
GradientSum step_and_sum_range(const float* changed, const float* summed, GradientPair* pairs,
                               size_t groups, float dw, size_t begin, size_t end) {
  double grad = 0.0;
  double hess = 0.0;
  for (size_t k = begin; k < end; ++k) {
    GradientPair& p = pairs[k * groups];
    if (p.hess < 0.0f) continue;  // skipped by the update and by the sum alike
    const float updated = p.grad + (p.hess * changed[k]) * dw;
    p.grad = updated;
    const double x = summed[k];
    grad += static_cast<double>(updated) * x;
    hess += static_cast<double>(p.hess) * x * x;
  }
  return {grad, hess};
}

}  // namespace

void GBLinear::flush_pending() {
  if (!pending_) return;
  const PendingStep step = *pending_;
  pending_.reset();
  for (const CscPage& page : step.pages) {
    if (step.feature < page.n_cols) {
      propagate(page.column(step.feature), step.group, num_output_group_, step.dw, gpair_);
    }
  }
}

GradientSum GBLinear::step_and_sum(const CscPage& page, uint64_t f, size_t g) {
  const PendingStep& step = *pending_;
  const size_t groups = num_output_group_;
  if (step.feature >= page.n_cols || f >= page.n_cols) {
    if (step.feature < page.n_cols) {
      propagate(page.column(step.feature), step.group, groups, step.dw, gpair_);
    }
    return column_gradient(page, f, g, groups, gpair_);
  }
  const CscColumn changed = page.column(step.feature);
  const CscColumn summed = page.column(f);
  const std::optional<RowRun> run = row_run(summed);
  if (step.group != g || !run || row_run(changed) != run) {
    propagate(changed, step.group, groups, step.dw, gpair_);
    return column_gradient(page, f, g, groups, gpair_);
  }
  GradientPair* const pairs = gpair_.data() + run->first * groups + g;
  return reduce_blocks(run->count, [&](size_t begin, size_t end) {
    return step_and_sum_range(changed.values.data(), summed.values.data(), pairs, groups, step.dw,
                              begin, end);
  });
}

GradientSum GBLinear::column_sum(std::span<const CscPage> pages, uint64_t f, size_t g) {
  if (pending_ &&
      (pending_->pages.data() != pages.data() || pending_->pages.size() != pages.size())) {
    flush_pending();
  }
  if (!pending_) return column_gradient(pages, f, g, num_output_group_, gpair_);
  GradientSum total;
  for (const CscPage& page : pages) {
    const GradientSum s = step_and_sum(page, f, g);
    total.grad += s.grad;
    total.hess += s.hess;
  }
  pending_.reset();
  return total;
}

GBLinear::GBLinear(const LinearBoosterParameters& parameters, uint64_t num_feature)
    : parameters_(parameters),
      weights_(num_feature + 1, 0.0f),
      num_feature_(num_feature),
      selector_(parameters.feature_selector) {}

void GBLinear::set_num_output_group(size_t n) {
  n = std::max<size_t>(n, 1);
  if (n == num_output_group_) return;
  weights_.assign((num_feature_ + 1) * n, 0.0f);
  previous_weights_.clear();
  converged_ = false;
  num_output_group_ = n;
}

Status GBLinear::configure(const DMatrix& matrix) {
  const auto& types = matrix.info.feature_types;
  if (std::any_of(types.begin(), types.end(),
                  [](FeatureType t) { return t != FeatureType::Numerical; })) {
    return fail(Error::invalid("feature_types",
                               "the `gblinear` booster has no categorical splits; mark every "
                               "column numerical, or one-hot encode the categories yourself"));
  }
  if (pages_) return {};
  pages_ = CscPages::build(matrix, parameters_.max_row_perbatch, false);
  const uint64_t rows = matrix.num_row();
  const RowWeights weights(matrix.info);
  if (weights.rows()) {
    sum_weight_ = 0.0;
    for (uint64_t r = 0; r < rows; ++r) sum_weight_ += weights[r];
  } else {
    sum_weight_ = static_cast<double>(rows);
  }
  return {};
}

bool GBLinear::skips_updates() {
  if (parameters_.tolerance == 0.0f) return false;
  if (!converged_) converged_ = tolerance_reached();
  return converged_;
}

bool GBLinear::tolerance_reached() {
  if (previous_weights_.size() != weights_.size()) {
    previous_weights_ = weights_;
    return false;
  }
  float largest = 0.0f;
  for (size_t i = 0; i < weights_.size(); ++i) {
    const float d = std::abs(weights_[i] - previous_weights_[i]);
    if (d > largest) largest = d;  // a NaN difference never compares greater
  }
  previous_weights_ = weights_;
  return parameters_.tolerance >= largest;
}

Status GBLinear::do_boost(Mt19937& rng, const DMatrix& matrix, std::span<const GradientPair> gpair,
                          std::span<float> margins) {
  KESTRUM_TRY(configure(matrix));
  const uint64_t rows = matrix.num_row();
  if (gpair.size() != rows * num_output_group_ || margins.size() != rows * num_output_group_) {
    fatal("the linear booster needs rows x groups gradient pairs and margins");
  }
  round_start_weights_ = weights_;
  const bool updates = !skips_updates();
  // Every step below starts loops; one hand-over for the whole iteration.
  on_current_pool([&] {
    if (updates) update_weights(rng, gpair, rows);
    update_margins(margins);
  });
  ++rounds_;
  return {};
}

void GBLinear::update_weights(Mt19937& rng, std::span<const GradientPair> gpair, uint64_t rows) {
  gpair_.assign(gpair.begin(), gpair.end());
  for (size_t g = 0; g < num_output_group_; ++g) bias_step(g, rows);
  const SelectorInputs in{weights_,
                          gpair_,
                          static_cast<double>(parameters_.alpha) * sum_weight_,
                          static_cast<double>(parameters_.lambda) * sum_weight_,
                          pages_->pages,
                          num_feature_,
                          num_output_group_};
  selector_.setup(rng, in, parameters_.feature_limit);
  if (parameters_.updater == LinearUpdater::CoordDescent) {
    coord_descent(rng, in);
  } else {
    shotgun(rng, in);
  }
  flush_pending();
}

void GBLinear::bias_step(size_t g, uint64_t rows) {
  const size_t groups = num_output_group_;
  const GradientSum sum = reduce_blocks(rows, [&](size_t begin, size_t end) {
    GradientSum s;
    for (size_t r = begin; r < end; ++r) {
      const GradientPair& p = gpair_[r * groups + g];
      if (!(p.hess >= 0.0f)) continue;
      s.grad += p.grad;
      s.hess += p.hess;
    }
    return s;
  });
  double step = -sum.grad / sum.hess;
  if (!std::isfinite(step)) step = 0.0;
  const float dw = static_cast<float>(step * static_cast<double>(parameters_.eta));
  float& bias = weights_[num_feature_ * groups + g];
  bias = bias + dw;
  if (rows == 0 || dw == 0.0f) return;
  parallel_for_chunks(rows, kRowBlock, [&](size_t, size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      GradientPair& p = gpair_[r * groups + g];
      if (p.hess < 0.0f) continue;
      p.grad = p.grad + p.hess * dw;
    }
  });
}

void GBLinear::weight_step(size_t i, GradientSum sum, uint64_t f, size_t g,
                           std::span<const CscPage> pages, double alpha_n, double lambda_n) {
  const float w = weights_[i];
  const double delta = coordinate_delta(sum.grad, sum.hess, w, alpha_n, lambda_n);
  const float dw = static_cast<float>(delta * static_cast<double>(parameters_.eta));
  weights_[i] = w + dw;
  if (dw == 0.0f) return;  // a NaN step still propagates
  // The gradient update waits for the next column sum, which it can share a pass with.
  pending_ = PendingStep{f, g, dw, pages};
}

void GBLinear::coord_descent(Mt19937& rng, const SelectorInputs& in) {
  for (size_t g = 0; g < num_output_group_; ++g) {
    for (uint64_t k = 0; k < num_feature_; ++k) {
      // Greedy scores read the gradients, so they must be current.
      if (selector_.kind() == FeatureSelector::Greedy) flush_pending();
      const std::optional<uint32_t> f = selector_.next_feature(rng, k, g, in);
      if (!f) break;
      const GradientSum sum = column_sum(in.pages, *f, g);
      weight_step(*f * num_output_group_ + g, sum, *f, g, in.pages, in.alpha_n, in.lambda_n);
    }
  }
}

void GBLinear::shotgun(Mt19937& rng, const SelectorInputs& in) {
  for (size_t p = 0; p < in.pages.size(); ++p) {
    const std::span<const CscPage> page = in.pages.subspan(p, 1);
    for (uint64_t k = 0; k < num_feature_; ++k) {
      // Group 0's selector state orders every group on a page.
      if (selector_.kind() == FeatureSelector::Greedy) flush_pending();
      const std::optional<uint32_t> f = selector_.next_feature(rng, k, 0, in);
      if (!f) break;
      for (size_t g = 0; g < num_output_group_; ++g) {
        const GradientSum sum = column_sum(page, *f, g);
        weight_step(*f * num_output_group_ + g, sum, *f, g, page, in.alpha_n, in.lambda_n);
      }
    }
  }
}

void GBLinear::update_margins(std::span<float> margins) const {
  const size_t groups = num_output_group_;
  std::vector<float> dw(weights_.size());
  bool moved = false;
  for (size_t i = 0; i < dw.size(); ++i) {
    dw[i] = weights_[i] - round_start_weights_[i];
    moved = moved || dw[i] != 0.0f;
  }
  if (!moved) return;
  const float* bias_dw = dw.data() + num_feature_ * groups;
  // The pages hold the training matrix's entries, so walking a block of rows column by column
  // does each row's additions in its own entry order; the inner loops then run across rows,
  // where they are independent, instead of along one row's chain of dependent additions.
  parallel_for_chunks(margins.size() / groups, kRowBlock, [&](size_t, size_t begin, size_t end) {
    std::vector<float> m((end - begin) * groups);
    for (size_t i = 0; i < m.size(); ++i) m[i] = bias_dw[i % groups];
    for (const CscPage& page : pages_->pages) {
      for (uint64_t c = 0; c < std::min(page.n_cols, num_feature_); ++c) {
        const CscColumn column = page.column(c);
        const auto rows = column.row_idx;
        const auto first = std::ranges::lower_bound(rows, begin) - rows.begin();
        const auto last = std::ranges::lower_bound(rows, end) - rows.begin();
        const float* const values = column.values.data();
        with_rows(column, first, last, [&](auto row_of) {
          for (size_t g = 0; g < groups; ++g) {
            const float d = dw[c * groups + g];
            for (auto k = static_cast<size_t>(first); k < static_cast<size_t>(last); ++k) {
              float& mk = m[(row_of(k) - begin) * groups + g];
              mk = mk + values[k] * d;
            }
          }
        });
      }
    }
    for (size_t i = 0; i < m.size(); ++i) margins[begin * groups + i] += m[i];
  });
}

std::vector<float> GBLinear::predict_margin(const DMatrix& matrix,
                                            std::span<const float> base_margin) const {
  const size_t groups = num_output_group_;
  std::vector<float> out = predictor::init_margin(matrix, base_margin, matrix.num_row(), groups);
  parallel_for_chunks(matrix.num_row(), kRowBlock, [&](size_t, size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const RowView row = matrix.row(r);
      for (size_t g = 0; g < groups; ++g) {
        float m = bias(g);
        for (size_t k = 0; k < row.size(); ++k) {
          if (row.col_idx[k] < num_feature_) m = m + row.values[k] * weight(row.col_idx[k], g);
        }
        out[r * groups + g] = m + out[r * groups + g];
      }
    }
  });
  return out;
}

void GBLinear::continue_from(const GBLinear& earlier) {
  weights_ = earlier.weights_;
  num_feature_ = earlier.num_feature_;
  num_output_group_ = earlier.num_output_group_;
  rounds_ = earlier.rounds_;
}

}  // namespace kestrum
