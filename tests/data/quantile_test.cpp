// The weighted quantile sketch and its summary operations, on hand-worked summaries.
#include "kestrum/data/quantile.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/special_values.h"

namespace kestrum {
namespace {

std::vector<float> values_of(const std::vector<Entry>& summary) {
  std::vector<float> out;
  for (const Entry& e : summary) out.push_back(e.value);
  return out;
}

// Entries {rmin = i, rmax = i + 1, wmin = 1, value = i} for i < n: n values of weight 1.
std::vector<Entry> unit_summary(size_t n) {
  std::vector<Entry> out;
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<float>(i);
    out.push_back({x, x + 1, 1, x});
  }
  return out;
}

TEST(QuantileSketchInit, LimitSizeFollowsTheLevelRule) {
  struct Case {
    uint64_t maxn;
    double eps;
    uint64_t limit;
  };
  const Case cases[] = {
      {200000, 1.0 / 2048, 10241},
      {1000, 1.0 / 128, 257},
      {10, 1.0 / 80, 10},
      {1, 1.0 / 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxn);
    QuantileSketch sketch;
    sketch.init(c.maxn, c.eps);
    EXPECT_EQ(sketch.limit_size(), c.limit);
    EXPECT_TRUE(sketch.queued().empty());
  }
}

TEST(QuantileSketch, SummaryOfAFewPushes) {
  QuantileSketch sketch;
  sketch.init(3, 1.0 / 24);
  sketch.push(3, 1);
  sketch.push(1, 1);
  sketch.push(3, 2);
  std::vector<Entry> out;
  sketch.summary(out);
  EXPECT_EQ(out, (std::vector<Entry>{{0, 1, 1, 1}, {1, 4, 3, 3}}));
}

TEST(QuantileSketch, ConsecutiveEqualValuesShareOneQueueEntry) {
  QuantileSketch sketch;
  sketch.init(100, 1.0 / 16);
  for (int k = 0; k < 5; ++k) sketch.push(2.5f, 0.5f);
  sketch.push(1, 1);
  sketch.push(2.5f, 1);
  EXPECT_EQ(std::vector<QEntry>(sketch.queued().begin(), sketch.queued().end()),
            (std::vector<QEntry>{{2.5f, 2.5f}, {1, 1}, {2.5f, 1}}));
}

TEST(QuantileSketch, FullQueueMergesTheLastValueOrFlushes) {
  // maxn 1 gives limit 1 and a queue of 2 entries.
  QuantileSketch sketch;
  sketch.init(1, 1.0 / 8);
  sketch.push(1, 1);
  sketch.push(2, 1);
  sketch.push(2, 1);  // full, but equal to the last entry: no flush
  EXPECT_EQ(std::vector<QEntry>(sketch.queued().begin(), sketch.queued().end()),
            (std::vector<QEntry>{{1, 1}, {2, 2}}));
  sketch.push(3, 1);  // flushes {1, 2} into level 1 and starts over at position 0
  EXPECT_EQ(std::vector<QEntry>(sketch.queued().begin(), sketch.queued().end()),
            (std::vector<QEntry>{{3, 1}}));
  // Level 1 holds {0,1,1,1},{1,3,2,2}; merged with {0,1,1,3} it gives {0,1,1,1},{1,3,2,2},
  // {3,4,1,3}, pruned to limit 1: first and last.
  std::vector<Entry> out;
  sketch.summary(out);
  EXPECT_EQ(out, (std::vector<Entry>{{0, 1, 1, 1}, {3, 4, 1, 3}}));
}

TEST(QuantileSketch, FlushHappensOnlyWhenTheQueueIsFull) {
  // maxn 1000 with eps 1/128: limit 257, queue 514.
  QuantileSketch sketch;
  sketch.init(1000, 1.0 / 128);
  for (int i = 0; i < 514; ++i) sketch.push(static_cast<float>(i), 1);
  EXPECT_EQ(sketch.queued().size(), 514u);
  sketch.push(1000, 1);
  EXPECT_EQ(sketch.queued().size(), 1u);
  // Everything pushed so far still spans the full weight and the extreme values.
  std::vector<Entry> out;
  sketch.summary(out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_LE(out.size(), 257u);
  EXPECT_EQ(out.front(), (Entry{0, 1, 1, 0}));
  EXPECT_EQ(out.back().value, 1000.0f);
  EXPECT_EQ(out.back().rmax, 515.0f);
}

TEST(QuantileSketch, FewPushesArePrunedOnlyAboveTheLimit) {
  // maxn 10 with eps 1/80: limit 10, queue 20; 15 distinct unit-weight values never flush.
  const float order[] = {7, 3, 14, 0, 9, 12, 1, 5, 13, 2, 8, 6, 11, 4, 10};
  QuantileSketch sketch;
  sketch.init(10, 1.0 / 80);
  for (const float v : order) sketch.push(v, 1);
  std::vector<Entry> out;
  sketch.summary(out);
  EXPECT_EQ(values_of(out), (std::vector<float>{0, 2, 3, 5, 6, 8, 9, 11, 12, 14}));
  EXPECT_EQ(out[1], (Entry{2, 3, 1, 2}));

  sketch.init(10, 1.0 / 80);
  for (const float v : {3.0f, 1.0f, 2.0f}) sketch.push(v, 1);
  sketch.summary(out);
  EXPECT_EQ(out, (std::vector<Entry>{{0, 1, 1, 1}, {1, 2, 1, 2}, {2, 3, 1, 3}}));
}

TEST(QuantileSketch, DeepCascadeKeepsTheTotalWeightAndRankBounds) {
  // limit 10, queue 20: 1000 values flush 50 times and carry through several levels.
  QuantileSketch sketch;
  sketch.init(10, 1.0 / 80);
  for (int i = 0; i < 1000; ++i) sketch.push(static_cast<float>((i * 211) % 1000), 1);
  std::vector<Entry> out;
  sketch.summary(out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_LE(out.size(), 10u);
  EXPECT_EQ(out.front(), (Entry{0, 1, 1, 0}));
  EXPECT_EQ(out.back().value, 999.0f);
  EXPECT_EQ(out.back().rmax, 1000.0f);
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(out[i].value);
    // Value v has exactly v values below it and weight 1.
    EXPECT_LE(out[i].rmin, out[i].value);
    EXPECT_GE(out[i].rmax, out[i].value + 1);
    EXPECT_EQ(out[i].wmin, 1.0f);
    if (i > 0) {
      EXPECT_GT(out[i].value, out[i - 1].value);
    }
  }
}

// A restarted sketch keeps its buffers but nothing of what it held: after a deep cascade, a
// smaller run gives the summary of a sketch that never saw the first one.
TEST(QuantileSketch, InitAgainForgetsEarlierPushes) {
  const auto run = [](QuantileSketch& sketch, uint64_t n, double eps, uint32_t seed) {
    sketch.init(n, eps);
    uint32_t state = seed;
    for (uint64_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      sketch.push(static_cast<float>(state >> 12), static_cast<float>(state % 7 + 1) * 0.1f);
    }
    std::vector<Entry> out;
    sketch.summary(out);
    return out;
  };
  QuantileSketch reused;
  run(reused, 50000, 0.01, 1);
  for (const auto& [n, eps] : {std::pair<uint64_t, double>{300, 0.05}, {20000, 0.02}}) {
    SCOPED_TRACE(n);
    QuantileSketch fresh;
    EXPECT_EQ(run(reused, n, eps, 9), run(fresh, n, eps, 9));
  }
}

std::vector<uint32_t> queue_bits(std::span<const QEntry> queue) {
  std::vector<uint32_t> out;
  for (const QEntry& e : queue) {
    out.push_back(std::bit_cast<uint32_t>(e.value));
    out.push_back(std::bit_cast<uint32_t>(e.weight));
  }
  return out;
}

std::vector<uint32_t> summary_bits(const std::vector<Entry>& summary) {
  std::vector<uint32_t> out;
  for (const Entry& e : summary) {
    for (const float x : {e.rmin, e.rmax, e.wmin, e.value})
      out.push_back(std::bit_cast<uint32_t>(x));
  }
  return out;
}

// Pushing spans of entries equals pushing their entries of weight other than 0 one at a time,
// whichever way the entries are split into spans: the merge of repeated values, the flush of a
// full queue and the skipping of zero weights carry over from span to span.
TEST(QuantileSketch, PushNonzeroMatchesSinglePushesOfNonzeroWeights) {
  const auto pattern = [](size_t n) {
    std::vector<QEntry> entries;
    for (size_t i = 0; i < n; ++i) {
      const auto value = static_cast<float>((i * 7) % 13 / 3);  // runs of repeats
      const float weight = i % 5 == 0 ? 0.0f : 0.1f * static_cast<float>(i % 7 + 1);
      entries.push_back({value, weight});
    }
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<QEntry> entries;
    std::vector<size_t> splits;  // span boundaries
  };
  const Case cases[] = {
      {"zero weights skipped", {{1, 0}, {2, 1}, {3, -0.0f}, {4, 2}, {5, 0}}, {}},
      {"a first value of 0", {{0, 1}, {0, 2}, {1, 1}}, {}},
      {"NaN weight pushed", {{1, 1}, {2, kNaN}, {2, 1}, {3, 1}}, {}},
      {"repeat split across spans", {{1, 1}, {2, 1}, {2, 0.5f}, {2, 0.25f}, {3, 1}}, {2, 3}},
      {"a zero weight between repeats", {{2, 1}, {2, 0}, {2, 1}, {1, 1}}, {1, 2}},
      // The 20-entry queue fills at entry 20: the equal value after it merges, the next flushes.
      {"full queue, then a repeat and a flush",
       [] {
         std::vector<QEntry> entries;
         for (int i = 0; i < 20; ++i) entries.push_back({static_cast<float>(i % 4), 1});
         for (const float v : {3.0f, 3.0f, 9.0f, 9.0f, 1.0f}) entries.push_back({v, 0.5f});
         return entries;
       }(),
       {20, 21}},
      {"many flushes in one span", pattern(500), {}},
      {"many flushes in spans", pattern(500), {1, 19, 20, 21, 40, 333}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantileSketch spans;
    QuantileSketch singles;
    spans.init(10, 1.0 / 80);  // limit 10, a queue of 20
    singles.init(10, 1.0 / 80);
    size_t begin = 0;
    std::vector<size_t> ends = c.splits;
    ends.push_back(c.entries.size());
    for (const size_t end : ends) {
      spans.push_nonzero(std::span(c.entries).subspan(begin, end - begin));
      begin = end;
    }
    for (const QEntry& e : c.entries) {
      if (e.weight != 0.0f) singles.push(e.value, e.weight);
    }
    EXPECT_EQ(queue_bits(spans.queued()), queue_bits(singles.queued()));
    std::vector<Entry> from_spans;
    std::vector<Entry> from_singles;
    spans.summary(from_spans);
    singles.summary(from_singles);
    EXPECT_FALSE(from_singles.empty());
    EXPECT_EQ(summary_bits(from_spans), summary_bits(from_singles));
  }
}

TEST(SetPrune, KeepsEndsAndEvenlySpacedRanks) {
  struct Case {
    size_t n;
    uint64_t maxsize;
    std::vector<float> values;
  };
  const Case cases[] = {
      {10, 3, {0, 5, 9}},
      {10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {10, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {10, 1, {0, 9}},
      {10, 2, {0, 9}},
      {15, 10, {0, 2, 3, 5, 6, 8, 9, 11, 12, 14}},
      {1, 1, {0}},
  };
  std::vector<Entry> out{{9, 9, 9, 9}};  // stale content must go
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " entries to " << c.maxsize);
    const auto src = unit_summary(c.n);
    set_prune(src, c.maxsize, out);
    EXPECT_EQ(values_of(out), c.values);
    for (const Entry& e : out) EXPECT_EQ(e, src[static_cast<size_t>(e.value)]);
  }
}

TEST(SetCombine, MergesByValueAndRepairsBounds) {
  struct Case {
    const char* name;
    std::vector<Entry> a, b, expected;
  };
  const Case cases[] = {
      {"equal values sum", {{0, 1, 1, 5}}, {{0, 2, 2, 5}}, {{0, 3, 3, 5}}},
      {"interleaved",
       {{0, 1, 1, 1}, {1, 2, 1, 3}},
       {{0, 2, 2, 2}},
       {{0, 1, 1, 1}, {1, 3, 2, 2}, {3, 4, 1, 3}}},
      {"rmax raised to rmin + wmin",
       {{0, 1, 1, 2}},
       {{0, 1, 1, 1}, {0, 1, 1, 3}},
       {{0, 1, 1, 1}, {1, 2, 1, 2}, {1, 2, 1, 3}}},
      {"rmin raised to the previous rmin",
       {{0, 0.5f, 0.5f, 2}},
       {{0, 1, 1, 1}, {0, 2, 1, 3}},
       {{0, 1, 1, 1}, {1, 1.5f, 0.5f, 2}, {1, 2.5f, 1, 3}}},
      // An empty side is a plain copy, without the monotone repair.
      {"empty b", {{2, 1, 1, 1}}, {}, {{2, 1, 1, 1}}},
      {"empty a", {}, {{2, 1, 1, 1}}, {{2, 1, 1, 1}}},
      {"both empty", {}, {}, {}},
  };
  std::vector<Entry> out{{9, 9, 9, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_combine(c.a, c.b, out);
    EXPECT_EQ(out, c.expected);
  }
}

// Plain one-entry-at-a-time forms of the pruning walk and the merge, the rules the summary
// operations must reproduce bit for bit whatever their inner loops look like.
std::vector<Entry> plain_prune(const std::vector<Entry>& src, uint64_t maxsize) {
  const size_t n = src.size();
  if (n <= maxsize) return src;
  const float begin = src[0].rmax;
  const float range = src[n - 1].rmin - begin;
  const float steps = static_cast<float>(maxsize - 1);
  std::vector<Entry> out{src[0]};
  size_t last = 0;
  size_t i = 1;
  for (uint64_t k = 1; k + 2 <= maxsize; ++k) {
    const float d2 = ((static_cast<float>(k) * range) / steps + begin) * 2.0f;
    while (i < n - 1 && d2 >= src[i + 1].rmax + src[i + 1].rmin) ++i;
    if (i == n - 1) break;
    const float lower = (src[i].rmin + src[i].wmin) + (src[i + 1].rmax - src[i + 1].wmin);
    const size_t pick = d2 < lower ? i : i + 1;
    if (pick != last) {
      out.push_back(src[pick]);
      last = pick;
    }
  }
  if (last != n - 1) out.push_back(src[n - 1]);
  return out;
}

std::vector<Entry> plain_combine(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.empty() || b.empty()) return a.empty() ? b : a;
  std::vector<Entry> out;
  const auto append = [&](Entry e) {
    // Bounds are raised to the previous entry's, and to 0 at the start.
    const Entry previous = out.empty() ? Entry{0, 0, 0, 0} : out.back();
    if (previous.rmin > e.rmin) e.rmin = previous.rmin;
    if (previous.rmax > e.rmax) e.rmax = previous.rmax;
    if (e.rmax < e.rmin + e.wmin) e.rmax = e.rmin + e.wmin;
    out.push_back(e);
  };
  float aprev = 0;
  float bprev = 0;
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
    append({a[i].rmin + bprev, a[i].rmax + b.back().rmax, a[i].wmin, a[i].value});
  }
  for (; j < b.size(); ++j) {
    append({b[j].rmin + aprev, b[j].rmax + a.back().rmax, b[j].wmin, b[j].value});
  }
  return out;
}

// The exact summary of `n` values on a grid of `distinct` points with irregular f32 weights, so
// that rank steps vary from entry to entry and values repeat across summaries.
std::vector<Entry> irregular_summary(uint32_t seed, size_t n, uint32_t distinct) {
  std::vector<QEntry> queue;
  uint32_t state = seed;
  const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (size_t i = 0; i < n; ++i) {
    const auto value = static_cast<float>(next() % distinct) * 0.125f;
    const auto weight = static_cast<float>((next() >> 8) % 1000 + 1) * 1e-3f;
    queue.push_back({value, weight});
  }
  std::vector<QEntry> scratch;
  std::vector<Entry> out;
  make_summary(queue, scratch, out);
  return out;
}

TEST(SummaryOperations, MatchThePlainRulesOnIrregularWeights) {
  struct Case {
    const char* name;
    std::vector<Entry> a, b;
  };
  // Rank bounds that fall back along the summary: no operation may assume they ascend.
  const std::vector<Entry> unordered = {{0, 4, 1, 0}, {3, 2, 1, 1}, {1, 6, 2, 2},
                                        {5, 3, 1, 3}, {2, 9, 1, 4}, {8, 8, 1, 5}};
  const Case cases[] = {
      {"many values", irregular_summary(1, 3000, 100000), irregular_summary(2, 2000, 100000)},
      {"few distinct values", irregular_summary(3, 3000, 40), irregular_summary(4, 1000, 40)},
      {"unbalanced sizes", irregular_summary(5, 4000, 5000), irregular_summary(6, 30, 5000)},
      {"rank bounds out of order", unordered, irregular_summary(7, 50, 48)},
  };
  std::vector<Entry> out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_combine(c.a, c.b, out);
    const std::vector<Entry> merged = plain_combine(c.a, c.b);
    ASSERT_EQ(out, merged);
    for (const auto* src : {&c.a, &merged}) {
      for (const uint64_t maxsize : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{7},
                                     uint64_t{257}, uint64_t{src->size() / 2}}) {
        SCOPED_TRACE(testing::Message() << src->size() << " entries to " << maxsize);
        set_prune(*src, maxsize, out);
        EXPECT_EQ(out, plain_prune(*src, maxsize));
      }
    }
  }
}

// The exact summary of unit-weight values, from counting them.
std::vector<Entry> counted_summary(const std::vector<float>& values) {
  std::map<float, float> counts;
  for (const float v : values) counts[v] += 1;
  std::vector<Entry> out;
  float below = 0;
  for (const auto& [value, count] : counts) {
    out.push_back({below, below + count, count, value});
    below += count;
  }
  return out;
}

TEST(MakeSummary, SortsAndMergesRunsOfEqualValues) {
  const auto mixed = [](size_t n) {
    std::vector<float> v;
    for (size_t i = 0; i < n; ++i) {
      // Signs, magnitudes across many exponents, repeats and infinities.
      const float base = static_cast<float>((i * 7919) % 257) - 128.0f;
      v.push_back(i % 97 == 0 ? (i % 2 ? kInf : -kInf) : base * std::ldexp(1.0f, int(i % 40) - 20));
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  const Case cases[] = {
      {"comparison sort", mixed(511)},
      {"radix sort at 512", mixed(512)},
      {"radix sort, larger", mixed(3000)},
      {"radix sort, one shared high byte",
       [] {
         std::vector<float> v;
         for (int i = 0; i < 600; ++i)
           v.push_back(1.0f + static_cast<float>((i * 37) % 600) / 1024);
         return v;
       }()},
      // One pass only: the sorted data ends in the scratch buffer and must be copied back.
      {"radix sort, only the low byte differs",
       [] {
         std::vector<float> v;
         for (uint32_t i = 0; i < 600; ++i) {
           v.push_back(std::bit_cast<float>(std::bit_cast<uint32_t>(1.0f) + (i * 37) % 256));
         }
         return v;
       }()},
      {"radix sort, one value", std::vector<float>(700, -3.5f)},
      {"empty", {}},
  };
  std::vector<QEntry> scratch;
  std::vector<Entry> out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QEntry> queue;
    for (const float v : c.values) queue.push_back({v, 1});
    make_summary(queue, scratch, out);
    EXPECT_EQ(out, counted_summary(c.values));
    EXPECT_TRUE(std::is_sorted(queue.begin(), queue.end(),
                               [](QEntry a, QEntry b) { return a.value < b.value; }));
  }
}

TEST(MakeSummary, SumsRunWeightsInF32) {
  std::vector<QEntry> queue = {{2, 0.25f}, {1, 3}, {2, 0.5f}, {-1, 1e-3f}};
  std::vector<QEntry> scratch;
  std::vector<Entry> out;
  make_summary(queue, scratch, out);
  const float c1 = 1e-3f + 3.0f;
  EXPECT_EQ(out, (std::vector<Entry>{
                     {0, 1e-3f, 1e-3f, -1}, {1e-3f, c1, 3, 1}, {c1, c1 + 0.75f, 0.75f, 2}}));
}

TEST(QuantileSketchDeathTest, PushBeforeInitStops) {
  QuantileSketch sketch;
  EXPECT_DEATH(sketch.push(1, 1), "a quantile sketch must be initialised before values are pushed");
}

}  // namespace
}  // namespace kestrum
