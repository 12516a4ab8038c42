// The stop for broken internal invariants, below everything else so that any file, the number
// formatting included, can call it.
#pragma once

#include <string_view>

namespace kestrum {

// Writes `message` and a newline to standard error, then aborts: for broken internal invariants.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kestrum
