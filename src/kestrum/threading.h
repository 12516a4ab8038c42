// Thread counts, the process-wide registry of worker pools and the parallel loops the library
// uses. Pools own their threads; everything else calls these helpers and never starts a thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/cpu_limits.h"

namespace kestrum {

// A pool of exactly `num_threads()` worker threads named "kestrum-{index}", asleep when idle.
// Pools are owned by the registry and live until the process exits.
class Pool {
 public:
  size_t num_threads() const { return num_threads_; }

  // Runs `task` on one of the pool's workers, blocking the caller until it is done (inline when
  // the caller already is one of them); parallel loops inside the task use this pool. A worker
  // of another pool keeps running its own pool's work while it waits, so installs may nest in
  // any order without deadlock.
  template <class F>
  auto install(F&& task) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    using T = std::remove_reference_t<F>;
    if constexpr (std::is_void_v<R>) {
      run(&call_void<T>, &task);
    } else {
      std::pair<T*, std::optional<R>> slot{&task, std::nullopt};
      run(&call_value<T, R>, &slot);
      return std::move(*slot.second);
    }
  }

  struct Workers;

 private:
  friend Pool& pool(size_t n);
  Pool(size_t n, Workers* workers) : num_threads_(n), workers_(workers) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  template <class F>
  static void call_void(void* task) {
    (*static_cast<F*>(task))();
  }
  template <class F, class R>
  static void call_value(void* slot) {
    auto* s = static_cast<std::pair<F*, std::optional<R>>*>(slot);
    s->second.emplace((*s->first)());
  }
  void run(void (*fn)(void*), void* context);

  size_t num_threads_;
  Workers* workers_;
};

// The registry's pool for `n` threads (0 counts as 1), created on first use.
Pool& pool(size_t n);

// The pool that runs loops started outside every pool: the pool of `num_threads()` at first use.
Pool& default_pool();

// Thread count of the pool running the current task; outside any pool, the default pool's.
size_t current_num_threads();

namespace detail {
// True on a worker of any pool.
bool on_worker_thread();
using RangeFn = void (*)(void* context, size_t begin, size_t end);
// Calls fn on consecutive sub-ranges covering [begin, end) in parallel on the current pool (the
// default pool outside any). Sub-range bounds depend only on begin and end.
void parallel_range(size_t begin, size_t end, RangeFn fn, void* context);
}  // namespace detail

// Runs `task` on the pool its loops would use anyway: inline on a worker, otherwise as one task
// of the default pool, so a task that starts many loops hands over once instead of per loop.
template <class F>
auto on_current_pool(F&& task) -> std::invoke_result_t<F&> {
  if (detail::on_worker_thread()) return task();
  return default_pool().install(task);
}

// Calls `body(i)` for every i in [begin, end), in parallel on the current pool.
template <class F>
void parallel_for(size_t begin, size_t end, F&& body) {
  auto range = [](void* context, size_t b, size_t e) {
    auto& f = *static_cast<std::remove_reference_t<F>*>(context);
    for (size_t i = b; i < e; ++i) f(i);
  };
  detail::parallel_range(begin, end, range, &body);
}

// Calls `body(i)` for every i in [begin, end) with `keep(i)` true; both run in parallel.
template <class P, class F>
void parallel_for_if(size_t begin, size_t end, P&& keep, F&& body) {
  parallel_for(begin, end, [&](size_t i) {
    if (keep(i)) body(i);
  });
}

// Splits [0, n) into chunks of `chunk_size` (the last may be shorter) and calls
// `body(chunk_index, begin, end)` for each, in parallel. Chunk boundaries depend only on n and
// chunk_size, never on the thread count.
template <class F>
void parallel_for_chunks(size_t n, size_t chunk_size, F&& body) {
  const size_t chunks = chunk_size == 0 ? 0 : ceil_div(n, chunk_size);
  struct ChunkLoop {
    std::remove_reference_t<F>* body;
    size_t n;
    size_t chunk_size;
  } context{&body, n, chunk_size};
  auto range = [](void* c, size_t b, size_t e) {
    auto& ctx = *static_cast<ChunkLoop*>(c);
    for (size_t chunk = b; chunk < e; ++chunk) {
      const size_t begin = chunk * ctx.chunk_size;
      (*ctx.body)(chunk, begin, std::min(begin + ctx.chunk_size, ctx.n));
    }
  };
  detail::parallel_range(0, chunks, range, &context);
}

// Cuts `data` into consecutive spans of `chunk_size` elements (the last may be shorter) and
// calls `body(chunk_index, span)` for each, in parallel; each call may write its own span.
template <std::ranges::contiguous_range R, class F>
void parallel_for_slices(R&& data, size_t chunk_size, F&& body) {
  const std::span all(data);
  parallel_for_chunks(all.size(), chunk_size, [&](size_t chunk, size_t begin, size_t end) {
    body(chunk, all.subspan(begin, end - begin));
  });
}

// `map(i)` for every i in [0, n), collected in index order.
template <class F>
auto parallel_map(size_t n, F&& map) -> std::vector<std::invoke_result_t<F&, size_t>> {
  using T = std::invoke_result_t<F&, size_t>;
  std::vector<std::optional<T>> slots(n);
  parallel_for(0, n, [&](size_t i) { slots[i].emplace(map(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace kestrum
