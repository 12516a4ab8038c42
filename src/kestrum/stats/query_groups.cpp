// Query-group bounds, for callers that take group boundaries nobody has checked: a range that
// runs backwards would wrap its length around.
#include "kestrum/stats/query_groups.h"

#include <fmt/format.h>

#include "kestrum/error.h"

namespace kestrum {

void check_query_groups(std::span<const std::pair<uint64_t, uint64_t>> groups, size_t num_scores,
                        size_t num_labels, std::string_view reader) {
  for (const auto& [begin, end] : groups) {
    if (end < begin) fatal(fmt::format("{}: query group boundaries descend", reader));
    if (end > num_scores) {
      fatal(fmt::format("{}: score vector shorter than the query groups", reader));
    }
    if (end > num_labels) {
      fatal(fmt::format("{}: label vector shorter than the query groups", reader));
    }
  }
}

}  // namespace kestrum
