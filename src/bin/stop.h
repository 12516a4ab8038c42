// How the benchmark driver ends on an error: the message on standard error, a failure status.
#pragma once

#include <string_view>

namespace kestrum::bench {

// Flushes standard output first, so the rows printed before the failure stay in order.
[[noreturn]] void stop(std::string_view message);

}  // namespace kestrum::bench
