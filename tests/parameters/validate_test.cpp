// The shared range checks: bounds, the finite test coming first, and the reason texts.
#include "kestrum/parameters/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fixtures/expect.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

// Every helper tests finiteness before its bound, so NaN and ±inf always get the finite-number
// reason. -0 passes ge(0) because it compares equal to 0, but it fails ratio, whose lower end is
// open, and is printed as "-0". Values print in shortest round-trip form, giving 1.0000001 for
// both float and double. The unsigned overloads compare whole values, so the largest u64 passes
// ge(1).
TEST(RangeChecks, PassOrGiveTheStandardReasonUnderTheKey) {
  struct Case {
    const char* label;
    // std::function gives the distinct lambda types one element type for the array.
    std::function<Status()> check;
    const char* reason;  // null: passes
  };
  // gt rejects a value equal to its bound. half_open accepts its lower end and rejects its upper
  // one. finite alone sets no range, so 1e20 passes.
  const Case cases[] = {
      {"ge NaN", [] { return validate::ge("key", kNaN, 0.0f); },
       "must be a finite number, got NaN"},
      {"ge -0", [] { return validate::ge("key", -0.0f, 0.0f); }, nullptr},
      {"ge -1", [] { return validate::ge("key", -1.0f, 0.0f); }, "must be >= 0, got -1"},
      {"ge -inf", [] { return validate::ge("key", -kInf, 0.0f); },
       "must be a finite number, got -inf"},
      {"ge fraction", [] { return validate::ge("key", 0.3f, 0.5f); }, "must be >= 0.5, got 0.3"},
      {"ge u32 0", [] { return validate::ge("key", uint32_t{0}, uint32_t{1}); },
       "must be >= 1, got 0"},
      {"ge u32 at min", [] { return validate::ge("key", uint32_t{2}, uint32_t{2}); }, nullptr},
      {"ge u64", [] { return validate::ge("key", uint64_t{5}, uint64_t{10}); },
       "must be >= 10, got 5"},
      {"ge u64 max", [] { return validate::ge("key", ~uint64_t{0}, uint64_t{1}); }, nullptr},
      {"le 30", [] { return validate::le("key", 30u, 30u); }, nullptr},
      {"le 31", [] { return validate::le("key", 31u, 30u); }, "must be <= 30, got 31"},
      {"closed 0", [] { return validate::closed("key", 0.0f, 0.0f, 1.0f); }, nullptr},
      {"closed 1", [] { return validate::closed("key", 1.0f, 0.0f, 1.0f); }, nullptr},
      {"closed 1.5", [] { return validate::closed("key", 1.5f, 0.0f, 1.0f); },
       "must be in [0, 1], got 1.5"},
      {"closed inf", [] { return validate::closed("key", kInf, 0.0f, 1.0f); },
       "must be a finite number, got inf"},
      {"closed f64 digits", [] { return validate::closed("key", 1.0000001, 0.0, 1.0); },
       "must be in [0, 1], got 1.0000001"},
      {"closed f64 NaN",
       [] { return validate::closed("key", std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0); },
       "must be a finite number, got NaN"},
      {"ratio 1", [] { return validate::ratio("key", 1.0f); }, nullptr},
      {"ratio 0", [] { return validate::ratio("key", 0.0f); }, "must be in (0, 1], got 0"},
      {"ratio -0", [] { return validate::ratio("key", -0.0f); }, "must be in (0, 1], got -0"},
      {"ratio 1e-7", [] { return validate::ratio("key", 1e-7f); }, nullptr},
      {"ratio above", [] { return validate::ratio("key", 1.0000001f); },
       "must be in (0, 1], got 1.0000001"},
      {"ratio NaN", [] { return validate::ratio("key", kNaN); },
       "must be a finite number, got NaN"},
      {"gt at bound", [] { return validate::gt("key", 0.0f, 0.0f); }, "must be > 0, got 0"},
      {"gt inf", [] { return validate::gt("key", kInf, 0.0f); },
       "must be a finite number, got inf"},
      {"half_open lo", [] { return validate::half_open("key", 1.0f, 1.0f, 2.0f); }, nullptr},
      {"half_open hi", [] { return validate::half_open("key", 2.0f, 1.0f, 2.0f); },
       "must be in [1, 2), got 2"},
      {"finite 1e20", [] { return validate::finite("key", 1e20f); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every check is called with the key "key", so a failure must carry that name; null reasons
    // expect success.
    EXPECT_TRUE(Matches(c.check(), "key", c.reason));
  }
}

}  // namespace
}  // namespace kestrum
