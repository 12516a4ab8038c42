// The weighted quantile sketch: exact summaries of sorted buffers, merging and pruning of
// summaries, and the level cascade that keeps a sketch's memory bounded.
#include "kestrum/data/quantile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "kestrum/algorithm.h"
#include "kestrum/error.h"

namespace kestrum {
namespace {

// Below this many entries a comparison sort beats the counting passes.
constexpr size_t kRadixSortMin = 512;

// Unsigned order of the keys is the numerical order of the (non-NaN) values.
uint32_t order_key(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

constexpr unsigned kDigitBits = 11;
constexpr uint32_t kDigitMask = (1u << kDigitBits) - 1;
constexpr size_t kDigits = ceil_div(32, kDigitBits);

// Stable least-significant-digit radix sort, 11 bits per pass; a pass whose digit is the same for
// every entry would only copy, so it is skipped. `Count` must hold the number of entries.
template <class Count>
void radix_sort(std::span<QEntry> queue, std::vector<QEntry>& scratch) {
  const size_t n = queue.size();
  scratch.resize(n);
  // Every pass permutes the same entries, so all digit counts can be taken up front.
  std::array<std::array<Count, 1u << kDigitBits>, kDigits> counts{};
  for (const QEntry& e : queue) {
    const uint32_t key = order_key(e.value);
    for (size_t pass = 0; pass < kDigits; ++pass)
      ++counts[pass][(key >> (kDigitBits * pass)) & kDigitMask];
  }
  QEntry* src = queue.data();
  QEntry* dst = scratch.data();
  for (size_t pass = 0; pass < kDigits; ++pass) {
    const unsigned shift = static_cast<unsigned>(kDigitBits * pass);
    auto& count = counts[pass];
    if (count[(order_key(src[0].value) >> shift) & kDigitMask] == n) continue;
    Count offset = 0;
    for (Count& c : count) offset += std::exchange(c, offset);
    for (size_t i = 0; i < n; ++i) {
      dst[count[(order_key(src[i].value) >> shift) & kDigitMask]++] = src[i];
    }
    std::swap(src, dst);
  }
  if (src != queue.data()) std::copy(src, src + n, queue.data());
}

// A double converted to u64, saturating at both ends (NaN gives 0).
uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// The level-l limit of `init`: ceil(l / eps) + 1, capped at maxn.
uint64_t level_limit(uint64_t level, double eps, uint64_t maxn) {
  const uint64_t ceiled = saturating_u64(std::ceil(static_cast<double>(level) / eps));
  const uint64_t limit = ceiled == std::numeric_limits<uint64_t>::max() ? ceiled : ceiled + 1;
  return std::min(limit, maxn);
}

// `out` sized to `n` entries to be overwritten: old entries are kept rather than zeroed, but not
// copied when the buffer must grow.
Entry* overwrite_buffer(std::vector<Entry>& out, size_t n) {
  if (out.capacity() < n) out.clear();
  out.resize(n);
  return out.data();
}

}  // namespace

void make_summary(std::span<QEntry> queue, std::vector<QEntry>& scratch, std::vector<Entry>& out) {
  if (queue.size() > std::numeric_limits<uint32_t>::max()) {
    radix_sort<uint64_t>(queue, scratch);
  } else if (queue.size() >= kRadixSortMin) {
    // 32-bit counts keep the tables small enough to stay in the first-level cache.
    radix_sort<uint32_t>(queue, scratch);
  } else {
    std::sort(queue.begin(), queue.end(),
              [](const QEntry& a, const QEntry& b) { return a.value < b.value; });
  }
  // One entry per distinct value at most; trimmed to the runs found.
  Entry* summary = overwrite_buffer(out, queue.size());
  float total = 0.0f;
  for (size_t i = 0; i < queue.size();) {
    const float value = queue[i].value;
    float weight = queue[i].weight;
    size_t j = i + 1;
    for (; j < queue.size() && queue[j].value == value; ++j) weight += queue[j].weight;
    *summary++ = Entry{total, total + weight, weight, value};
    total += weight;
    i = j;
  }
  out.resize(static_cast<size_t>(summary - out.data()));
}

void set_combine(std::span<const Entry> a, std::span<const Entry> b, std::vector<Entry>& out) {
  if (a.empty() || b.empty()) {
    const auto& other = a.empty() ? b : a;
    out.assign(other.begin(), other.end());
    return;
  }
  // Trimmed to the merged length at the end.
  Entry* merged = overwrite_buffer(out, a.size() + b.size());
  // The carried bounds can lag behind an earlier entry's: every entry is raised to keep the
  // summary monotone as it is appended.
  float pmin = 0.0f;
  float pmax = 0.0f;
  const auto append = [&](Entry e) {
    if (pmin > e.rmin) {
      e.rmin = pmin;
    } else {
      pmin = e.rmin;
    }
    if (pmax > e.rmax) e.rmax = pmax;
    if (e.rmax < e.rmin + e.wmin) e.rmax = e.rmin + e.wmin;
    pmax = e.rmax;
    *merged++ = e;
  };
  float aprev = 0.0f;
  float bprev = 0.0f;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Entry& x = a[i];
    const Entry& y = b[j];
    if (x.value == y.value) {
      append({x.rmin + y.rmin, x.rmax + y.rmax, x.wmin + y.wmin, x.value});
      aprev = x.rmin + x.wmin;
      bprev = y.rmin + y.wmin;
      ++i;
      ++j;
    } else if (x.value < y.value) {
      append({x.rmin + bprev, x.rmax + (y.rmax - y.wmin), x.wmin, x.value});
      aprev = x.rmin + x.wmin;
      ++i;
    } else {
      append({y.rmin + aprev, y.rmax + (x.rmax - x.wmin), y.wmin, y.value});
      bprev = y.rmin + y.wmin;
      ++j;
    }
  }
  for (; i < a.size(); ++i) {
    const Entry& x = a[i];
    append({x.rmin + bprev, x.rmax + b.back().rmax, x.wmin, x.value});
  }
  for (; j < b.size(); ++j) {
    const Entry& y = b[j];
    append({y.rmin + aprev, y.rmax + a.back().rmax, y.wmin, y.value});
  }
  out.resize(static_cast<size_t>(merged - out.data()));
}

void set_prune(std::span<const Entry> src, uint64_t maxsize, std::vector<Entry>& out) {
  const size_t n = src.size();
  if (n <= maxsize) {
    out.assign(src.begin(), src.end());
    return;
  }
  const float begin = src[0].rmax;
  const float range = src[n - 1].rmin - begin;
  const float steps = static_cast<float>(maxsize - 1);
  // At most maxsize entries (2 when it is 1) are kept. Which of two neighbours is picked, and
  // whether it repeats the last pick, turn on varying weights like coin flips: every candidate is
  // written, and kept by a select instead of a branch.
  Entry* kept = overwrite_buffer(out, std::max<uint64_t>(maxsize, 2));
  *kept++ = src[0];
  size_t last_picked = 0;
  size_t i = 1;
  for (uint64_t k = 1; k + 2 <= maxsize; ++k) {
    // Twice the target rank, compared against sums of two rank bounds.
    const float d2 = ((static_cast<float>(k) * range) / steps + begin) * 2.0f;
    while (i < n - 1 && d2 >= src[i + 1].rmax + src[i + 1].rmin) ++i;
    if (i == n - 1) break;
    const bool take_lower = d2 < (src[i].rmin + src[i].wmin) + (src[i + 1].rmax - src[i + 1].wmin);
    const size_t candidate = i + static_cast<size_t>(!take_lower);
    *kept = src[candidate];
    kept += candidate != last_picked ? 1 : 0;
    last_picked = candidate;
  }
  if (last_picked != n - 1) *kept++ = src[n - 1];
  out.resize(static_cast<size_t>(kept - out.data()));
}

void QuantileSketch::init(uint64_t maxn, double eps) {
  uint64_t limit = 0;
  for (uint64_t level = 1;; ++level) {
    limit = level_limit(level, eps, maxn);
    if (level >= 64) break;
    // 2^level × limit >= maxn, where an overflowing product certainly is.
    if (limit > (std::numeric_limits<uint64_t>::max() >> level)) break;
    if ((limit << level) >= maxn) break;
  }
  limit_size_ = limit;
  // Only the first qtail_ queue entries are ever read, so the queue is left unset, and a
  // restarted sketch keeps its queue's old contents, and its level buffers, instead of writing
  // them again.
  queue_.resize(2 * limit_size_);
  qtail_ = 0;
  for (std::vector<Entry>& level : levels_) level.clear();
  temp_.clear();
  // Full-size buffers up front: growing them by doubling would copy every flush's entries again.
  temp_.reserve(queue_.size());
  sort_scratch_.reserve(queue_.size());
}

void QuantileSketch::push_into_full_queue(float value, float weight) {
  if (queue_.empty()) fatal("a quantile sketch must be initialised before values are pushed");
  if (queue_[qtail_ - 1].value == value) {
    queue_[qtail_ - 1].weight += weight;
    return;
  }
  make_summary(std::span(queue_).first(qtail_), sort_scratch_, temp_);
  qtail_ = 0;
  push_summary();
  queue_[qtail_++] = QEntry{value, weight};
}

void QuantileSketch::push_nonzero(std::span<const QEntry> entries) {
  // A flush keeps the queue's buffer, so only the fill count has to be handed over around it. The
  // last queued value is kept at hand, NaN (equal to nothing) while the queue is empty: every
  // pushed entry becomes the last one, whether stored or merged.
  QEntry* const queue = queue_.data();
  const uint64_t capacity = queue_.size();
  uint64_t tail = qtail_;
  float last = tail > 0 ? queue[tail - 1].value : std::numeric_limits<float>::quiet_NaN();
  for (const QEntry& e : entries) {
    if (e.weight == 0.0f) continue;
    if (tail == capacity) {
      qtail_ = tail;
      push_into_full_queue(e.value, e.weight);
      tail = qtail_;
    } else if (e.value == last) {
      queue[tail - 1].weight += e.weight;
    } else {
      queue[tail++] = e;
    }
    last = e.value;
  }
  qtail_ = tail;
}

void QuantileSketch::push_summary() {
  const uint64_t limit = limit_size_;
  for (size_t l = 1;; ++l) {
    if (levels_.size() < l + 1) {
      levels_.resize(l + 1);
      for (std::vector<Entry>& level : levels_) level.reserve(limit);
    }
    if (levels_[l].empty()) {
      set_prune(temp_, limit, levels_[l]);
      return;
    }
    set_prune(temp_, limit, levels_[0]);
    set_combine(levels_[0], levels_[l], temp_);
    if (temp_.size() <= limit) {
      levels_[l].assign(temp_.begin(), temp_.end());
      return;
    }
    levels_[l].clear();
  }
}

void QuantileSketch::summary(std::vector<Entry>& out) {
  const uint64_t limit = limit_size_;
  make_summary(std::span(queue_).first(qtail_), sort_scratch_, out);
  if (levels_.empty()) {
    if (out.size() > limit) {
      set_prune(out, limit, temp_);
      out.swap(temp_);
    }
    return;
  }
  std::vector<Entry>& acc = levels_[0];
  set_prune(out, limit, acc);
  for (size_t l = 1; l < levels_.size(); ++l) {
    if (levels_[l].empty()) continue;
    if (acc.empty()) {
      acc.assign(levels_[l].begin(), levels_[l].end());
    } else {
      set_combine(acc, levels_[l], out);
      set_prune(out, limit, acc);
    }
  }
  out.swap(acc);
}

}  // namespace kestrum
