// Row slots: every count a width can hold survives a round trip, also across width changes.
#include "kestrum/tree/exact/slots.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Counts at the edges of each width: the largest slot and -1 must both survive a round trip, also
// when a depth needs a wider array than the one before.
TEST(RowSlots, HoldEverySlotBelowTheCount) {
  RowSlots slots;
  for (const size_t count : {1u, 128u, 129u, 32768u, 32769u, 70000u, 2u}) {
    SCOPED_TRACE(testing::Message() << count << " slots");
    const std::vector<int32_t> written = {-1, 0, static_cast<int32_t>(count) - 1, -1};
    slots.prepare(written.size(), count);
    slots.visit([&](auto s) {
      ASSERT_EQ(s.size(), written.size());
      for (size_t r = 0; r < s.size(); ++r) {
        s[r] = static_cast<typename decltype(s)::element_type>(written[r]);
      }
    });
    std::vector<int32_t> read;
    std::as_const(slots).visit([&](auto s) { read.assign(s.begin(), s.end()); });
    EXPECT_EQ(read, written);
  }
}

}  // namespace
}  // namespace kestrum
