// The single exit path for every refusal of the benchmark driver.
#include "bin/stop.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace kestrum::bench {

void stop(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "kestrum-bench: {}\n", message);
  std::exit(EXIT_FAILURE);
}

}  // namespace kestrum::bench
