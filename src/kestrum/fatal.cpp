// Written straight to the stream, not through the capturing sink: the process is about to end.
#include "kestrum/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kestrum {

void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestrum
