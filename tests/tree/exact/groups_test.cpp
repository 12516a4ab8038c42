// Column entries grouped by node: value order kept through regroupings, with and without
// inactive rows, and the cut of a column's groups into scan pieces.
#include "kestrum/tree/exact/groups.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "exact_fixture.h"

namespace kestrum {
namespace {

// Entries of page column f whose row is in `rows`, in page order.
std::vector<std::pair<uint32_t, float>> page_entries(const CscPage& page, uint64_t f,
                                                     const std::set<uint32_t>& rows) {
  std::vector<std::pair<uint32_t, float>> out;
  const CscColumn column = page.column(f);
  for (size_t k = 0; k < column.size(); ++k) {
    if (rows.contains(column.row_idx[k])) out.emplace_back(column.row_idx[k], column.values[k]);
  }
  return out;
}

std::vector<std::pair<uint32_t, float>> group_entries(const ColumnGroups& groups, uint64_t f,
                                                      size_t g) {
  std::vector<std::pair<uint32_t, float>> out;
  const GroupEntries e = groups.group(f, g);
  for (size_t i = 0; i < e.size(); ++i) out.emplace_back(e.row(i), e.value(i));
  return out;
}

std::vector<uint64_t> bits_of(const std::set<uint32_t>& rows) {
  std::vector<uint64_t> bits(1, 0);
  for (const uint32_t r : rows) bits[0] |= uint64_t{1} << r;
  return bits;
}

// Two regroupings, the second dropping the left group and splitting the right one, on columns
// with ties (equal values keep row order) and missing cells; with every row active the root
// groups are the page's own columns, otherwise copies without the inactive row.
TEST(ColumnGroups, KeepEachNodesEntriesInValueOrder) {
  const std::vector<float> values = {
      2, 5,     //
      1, kNaN,  //
      2, 4,     //
      0, 4,     //
      1, kNaN,  //
      3, 1,     //
      2, 5,     //
      0, 2,     //
  };
  const Problem pb = make_problem(values, 8, 2, std::vector<GradientPair>(8));
  const std::set<uint32_t> left1 = {0, 2, 5, 6};
  const std::set<uint32_t> left2 = {1, 7};
  for (const bool all_active : {true, false}) {
    SCOPED_TRACE(all_active ? "every row active" : "row 3 inactive");
    std::vector<uint8_t> active(8, 1);
    if (!all_active) active[3] = 0;
    std::set<uint32_t> root;
    for (uint32_t r = 0; r < 8; ++r) {
      if (active[r]) root.insert(r);
    }
    std::set<uint32_t> right1;
    for (const uint32_t r : root) {
      if (!left1.contains(r)) right1.insert(r);
    }
    std::set<uint32_t> grand_left, grand_right;
    for (const uint32_t r : right1) (left2.contains(r) ? grand_left : grand_right).insert(r);

    ColumnGroups groups(pb.page, {0, 1});
    // Group g of both columns holds the entries of rows expected[g].
    const auto expect_groups = [&](const char* depth,
                                   std::initializer_list<const std::set<uint32_t>*> expected) {
      ASSERT_EQ(groups.num_groups(), expected.size());
      for (uint64_t f = 0; f < 2; ++f) {
        SCOPED_TRACE(testing::Message() << depth << ", column " << f);
        size_t g = 0;
        for (const std::set<uint32_t>* rows : expected) {
          EXPECT_EQ(group_entries(groups, f, g++), page_entries(pb.page, f, *rows));
        }
      }
    };
    groups.reset(active);
    expect_groups("root", {&root});

    const int32_t split_root[] = {0};
    groups.split(split_root, bits_of(left1));
    expect_groups("depth 1", {&left1, &right1});

    const int32_t split_right[] = {-1, 0};
    groups.split(split_right, bits_of(left2));
    expect_groups("depth 2", {&grand_left, &grand_right});
  }
}

// Groups of 2, 3, 0 and 2 entries: 8 rows split twice, row 5's cell missing. A piece ends before
// the group that would take it over the target, so an empty group joins the piece before it.
TEST(ColumnGroups, CutPiecesEndBeforeTheGroupThatWouldPassTheTarget) {
  const Problem pb = make_problem({4, 1, 7, 2, 2, kNaN, 3, 6}, 8, 1, std::vector<GradientPair>(8));
  ColumnGroups groups(pb.page, {0});
  groups.reset(std::vector<uint8_t>(8, 1));
  const int32_t split_root[] = {0};
  groups.split(split_root, bits_of({0, 1, 2, 3, 4}));
  const int32_t split_both[] = {0, 1};
  groups.split(split_both, bits_of({0, 1, 5}));
  ASSERT_EQ(groups.num_groups(), 4u);
  for (size_t g = 0; g < 4; ++g) {
    EXPECT_EQ(groups.group_size(0, g), (std::array<uint64_t, 4>{2, 3, 0, 2}[g])) << "group " << g;
  }
  struct Case {
    uint64_t target;
    std::vector<std::array<uint64_t, 3>> pieces;  // first, last, entries
  } const kCases[] = {
      {0, {{0, 1, 2}, {1, 2, 3}, {2, 3, 0}, {3, 4, 2}}},
      {2, {{0, 1, 2}, {1, 2, 3}, {2, 4, 2}}},
      {3, {{0, 1, 2}, {1, 3, 3}, {3, 4, 2}}},
      {5, {{0, 3, 5}, {3, 4, 2}}},
      {7, {{0, 4, 7}}},
      {100, {{0, 4, 7}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target);
    std::vector<GroupPiece> pieces = {GroupPiece{7, 9, 1}};  // appended to, never cleared
    groups.cut_pieces(0, c.target, pieces);
    ASSERT_EQ(pieces.size(), c.pieces.size() + 1);
    EXPECT_EQ(pieces[0].first, 7u);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const GroupPiece& p = pieces[i + 1];
      EXPECT_EQ((std::array<uint64_t, 3>{p.first, p.last, p.entries}), c.pieces[i]) << i;
    }
  }
}

}  // namespace
}  // namespace kestrum
