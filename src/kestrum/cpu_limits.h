// What the platform lets the process use: CPUs (its affinity and cgroup quotas) and threads.
#pragma once

#include <cstddef>

namespace kestrum {

// Hardware threads available to the process (CPU affinity and cgroup quotas honoured), 1 when
// the platform cannot tell. Evaluated on every call.
size_t num_threads();

// Threads the system lets exist at once; the largest size_t when it cannot tell.
size_t thread_limit();

}  // namespace kestrum
