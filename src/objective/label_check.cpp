// Label-check errors quote the failing label by the number rule.
#include "objective/label_check.h"

#include <fmt/format.h>

#include "text.h"

namespace kestrum {

Error label_error(std::string_view objective, std::string_view message, float label) {
  return Error::invalid("objective",
                        fmt::format("`{}`: {}, got label {}", objective, message, num(label)));
}

}  // namespace kestrum
