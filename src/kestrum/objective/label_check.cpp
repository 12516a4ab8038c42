// Label-check errors quote the failing label by the number rule.
#include "kestrum/objective/label_check.h"

#include <fmt/format.h>

#include "kestrum/text.h"

namespace kestrum {

Error label_error(std::string_view objective, std::string_view message, float label) {
  return Error::invalid("objective",
                        fmt::format("`{}`: {}, got label {}", objective, message, num(label)));
}

}  // namespace kestrum
