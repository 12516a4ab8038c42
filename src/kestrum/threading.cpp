// Worker pools that own their threads. A loop is published as a job whose sub-ranges ("claims")
// any worker of the pool takes with one atomic increment; the thread that started the loop takes
// claims too and then waits only for claims already taken, so nested loops always progress.
#include "kestrum/threading.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "kestrum/algorithm.h"
#include "kestrum/error.h"
#include "kestrum/sync.h"

namespace kestrum {
namespace {

// Keeps what every thread writes off the lines that others only read.
constexpr size_t kCacheLine = 64;

// How long a worker with nothing to do polls before it sleeps. Loops of one tree level follow
// each other within microseconds, the longest stretch between a round's loops (the training
// metric's in-order sum) takes a few hundred, and waking sleepers costs about a hundred. It sleeps
// rather than yields: on a busy machine a yield hands the core to another process for a whole
// time slice.
constexpr auto kWorkerPollFor = std::chrono::microseconds(500);
// A caller outside the pools waits for a whole installed task, so it polls only briefly: while it
// polls it holds a core that the task's workers may need.
constexpr auto kCallerPollFor = std::chrono::microseconds(50);

// Where threads sleep until a condition made true by another thread holds. Never destroyed
// while the process runs, so a waker may touch it after the waiter has returned. Sleepers wait on
// a generation count rather than under a lock: woken together, they do not queue for a mutex one
// after another.
class alignas(kCacheLine) Sleeper {
 public:
  explicit Sleeper(std::chrono::microseconds poll = kWorkerPollFor) : poll_(poll) {}

  // Call after making a sleeper's condition true with a seq_cst store or read-modify-write.
  void wake_all() { wake(std::numeric_limits<size_t>::max()); }

  // Wakes one sleeper for work only one thread can take, otherwise all: one call either way,
  // where waking a few one by one would cost the waker a call each.
  void wake(size_t n) {
    if (n == 0 || sleeping_.load(std::memory_order_seq_cst) == 0) return;
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (n == 1) {
      generation_.notify_one();
    } else {
      generation_.notify_all();
    }
  }

  // Polls `ready` for a while, unless `stop_polling` holds, then sleeps until it holds. `ready`
  // must read with seq_cst, so that either the waker sees this thread sleeping or this thread sees
  // the condition.
  template <class Pred, class Stop>
  void wait_until(Pred&& ready, Stop&& stop_polling) {
    if (poll_for(poll_, [&] { return ready() || stop_polling(); }) && ready()) return;
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    while (true) {
      // A wake after this read changes the generation, so the wait below returns at once.
      const uint32_t seen = generation_.load(std::memory_order_seq_cst);
      if (ready()) break;
      generation_.wait(seen, std::memory_order_seq_cst);
    }
    sleeping_.fetch_sub(1, std::memory_order_seq_cst);
  }
  template <class Pred>
  void wait_until(Pred&& ready) {
    wait_until(ready, [] { return false; });
  }

 private:
  std::chrono::microseconds poll_;
  std::atomic<int> sleeping_{0};
  std::atomic<uint32_t> generation_{0};
};

// Upper bound on the claims of one loop: enough for balance, few enough that claiming stays
// cheap. A claim's bounds depend only on the loop's length.
constexpr size_t kMaxClaims = 256;

// One loop (or one installed task) being run by a pool.
struct Job {
  detail::RangeFn fn;
  void* context;
  size_t begin;
  size_t length;
  size_t claim_size;
  size_t claims;
  // Woken when the last claim is done; outlives the job.
  Sleeper* waiter;
  // A task installed by a thread outside every pool.
  bool from_outside = false;
  alignas(kCacheLine) std::atomic<size_t> next_claim{0};
  // Claims finished. Reaching `claims` is the last access any other thread makes to the job, so
  // its owner may destroy it as soon as it sees that.
  alignas(kCacheLine) std::atomic<size_t> done{0};
  // Links of the pool's job list, under its lock.
  alignas(kCacheLine) Job* older = nullptr;
  Job* newer = nullptr;
  // The first exception a claim threw, rethrown to the loop's owner once every claim is done:
  // the other claims still run, so the claim count and the waiting stay as without one.
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  Job(detail::RangeFn f, void* ctx, size_t b, size_t e, Sleeper* w)
      : fn(f), context(ctx), begin(b), length(e - b), waiter(w) {
    claim_size = std::max<size_t>(ceil_div(length, kMaxClaims), 1);
    claims = ceil_div(length, claim_size);
  }

  size_t take_claim() { return next_claim.fetch_add(1, std::memory_order_relaxed); }
  bool claimable() const { return next_claim.load(std::memory_order_relaxed) < claims; }
  void run_claim(size_t claim) {
    const size_t first = claim * claim_size;
    try {
      fn(context, begin + first, begin + std::min(first + claim_size, length));
    } catch (...) {
      if (!failed.exchange(true, std::memory_order_relaxed)) error = std::current_exception();
    }
  }
  // Call once `finished()`: the claims' release of `done` publishes `error`.
  void rethrow_failure() const {
    if (error) std::rethrow_exception(error);
  }
  bool finished() const { return done.load(std::memory_order_seq_cst) == claims; }

  // Runs `claim` and every further claim this thread can take, then reports them.
  void work_from(size_t claim) {
    const size_t total = claims;
    Sleeper* const wake = waiter;
    size_t ran = 0;
    for (; claim < total; claim = take_claim()) {
      run_claim(claim);
      ++ran;
    }
    if (done.fetch_add(ran, std::memory_order_seq_cst) + ran == total) wake->wake_all();
  }
};

}  // namespace

struct Pool::Workers {
  explicit Workers(size_t n) : count(n), own_sleepers(n) {}

  const size_t count;
  // Held only to link, unlink or take a first claim.
  alignas(kCacheLine) SpinLock list_lock;
  Job* newest = nullptr;
  // Bumped after every job is linked; idle workers poll it, then sleep until it moves.
  alignas(kCacheLine) std::atomic<uint64_t> epoch{0};
  // Idle workers sleep here, woken only in the numbers a new job can use: each of them looks for
  // a claim when it wakes. Workers blocked on another pool's task wait on `helpers`, which wakes
  // them all, since one may return to its task instead of taking the claim it was woken for.
  Sleeper idle;
  Sleeper helpers;
  // Tasks finished for callers outside every pool. Such a caller needs a core to go on, so idle
  // workers stop polling once one is handed back.
  alignas(kCacheLine) std::atomic<uint64_t> handed_back{0};
  // One per worker, for waiting on the loops it starts.
  std::vector<Sleeper> own_sleepers;
  std::vector<std::thread> threads;

  // Links `job` and wakes up to `takers` idle workers for it.
  void publish(Job& job, size_t takers) {
    {
      std::lock_guard lock(list_lock);
      job.older = newest;
      if (newest) newest->newer = &job;
      newest = &job;
    }
    epoch.fetch_add(1, std::memory_order_seq_cst);
    idle.wake(takers);
    helpers.wake_all();
  }

  void unlink(Job& job) {
    std::lock_guard lock(list_lock);
    if (job.older) job.older->newer = job.newer;
    if (job.newer) {
      job.newer->older = job.older;
    } else {
      newest = job.older;
    }
  }

  // Takes a first claim of the newest job that has one left; the claim keeps the job alive.
  std::pair<Job*, size_t> find_claim() {
    std::lock_guard lock(list_lock);
    for (Job* job = newest; job; job = job->older) {
      if (!job->claimable()) continue;
      const size_t claim = job->take_claim();
      if (claim < job->claims) return {job, claim};
    }
    return {nullptr, 0};
  }

  // Runs claims of one job of this pool; false when there was none to take.
  bool help_once() {
    const auto [job, claim] = find_claim();
    if (!job) return false;
    // Read first: a finished job may be gone.
    const bool from_outside = job->from_outside;
    job->work_from(claim);
    if (from_outside) handed_back.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Helps this pool until `ready` holds; used by workers blocked on another pool's task.
  template <class Pred>
  void help_until(Pred&& ready) {
    while (!ready()) {
      const uint64_t seen = epoch.load(std::memory_order_seq_cst);
      if (help_once()) continue;
      helpers.wait_until([&] { return ready() || epoch.load(std::memory_order_seq_cst) != seen; });
    }
  }
};

namespace {

// Set once on each worker thread; empty on every other thread.
struct WorkerSeat {
  const Pool* pool = nullptr;
  Pool::Workers* workers = nullptr;
  Sleeper* sleeper = nullptr;
};
thread_local WorkerSeat tls_seat;

// Threads outside every pool share one sleeper for their installs.
Sleeper& outside_sleeper() {
  static auto* sleeper = new Sleeper(kCallerPollFor);
  return *sleeper;
}

[[noreturn]] void worker_main(Pool::Workers* workers, const Pool* owner, size_t index) {
  tls_seat = {owner, workers, &workers->own_sleepers[index]};
  uint64_t returns = workers->handed_back.load(std::memory_order_relaxed);
  while (true) {
    const uint64_t seen = workers->epoch.load(std::memory_order_seq_cst);
    if (workers->help_once()) continue;
    workers->idle.wait_until(
        [&] { return workers->epoch.load(std::memory_order_seq_cst) != seen; },
        [&] { return workers->handed_back.load(std::memory_order_relaxed) != returns; });
    returns = workers->handed_back.load(std::memory_order_relaxed);
  }
}

}  // namespace

Pool& default_pool() {
  static Pool& chosen = pool(num_threads());
  return chosen;
}

void Pool::run(void (*fn)(void*), void* context) {
  if (tls_seat.pool == this) {
    fn(context);
    return;
  }
  struct Task {
    void (*fn)(void*);
    void* context;
  } task{fn, context};
  auto call = [](void* t, size_t, size_t) {
    auto* task = static_cast<Task*>(t);
    task->fn(task->context);
  };
  Pool::Workers* const home = tls_seat.workers;
  Job job(call, &task, 0, 1, home ? &home->helpers : &outside_sleeper());
  job.from_outside = home == nullptr;
  workers_->publish(job, 1);
  const auto finished = [&] { return job.finished(); };
  // A worker of another pool keeps serving its own pool: a task there may be what this one
  // waits for (a task of pool A installing into B, which installs back into A).
  if (home) {
    home->help_until(finished);
  } else {
    outside_sleeper().wait_until(finished);
  }
  workers_->unlink(job);
  job.rethrow_failure();
}

Pool& pool(size_t n) {
  n = std::max<size_t>(n, 1);
  static std::mutex mutex;
  static auto* registry = new std::unordered_map<size_t, Pool*>();
  // A std::mutex cannot be poisoned: a holder that dies takes the process with it.
  std::lock_guard lock(mutex);
  auto found = registry->find(n);
  if (found != registry->end()) return *found->second;
  // Before the pool's bookkeeping is allocated: no larger pool can be built.
  if (n > thread_limit()) fatal("thread pool creation cannot fail with a valid thread count");
  Pool* created = nullptr;
  try {
    auto* workers = new Pool::Workers(n);
    created = new Pool(n, workers);
    workers->threads.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      workers->threads.emplace_back(worker_main, workers, created, i);
      const std::string name = "kestrum-" + std::to_string(i);
      pthread_setname_np(workers->threads.back().native_handle(), name.c_str());
    }
  } catch (...) {
    fatal("thread pool creation cannot fail with a valid thread count");
  }
  registry->emplace(n, created);
  return *created;
}

size_t current_num_threads() {
  return tls_seat.pool ? tls_seat.pool->num_threads() : default_pool().num_threads();
}

namespace detail {

bool on_worker_thread() { return tls_seat.workers != nullptr; }

void parallel_range(size_t begin, size_t end, RangeFn fn, void* context) {
  if (begin >= end) return;
  Pool::Workers* const workers = tls_seat.workers;
  if (!workers) {
    default_pool().install([&] { parallel_range(begin, end, fn, context); });
    return;
  }
  Job job(fn, context, begin, end, tls_seat.sleeper);
  if (job.claims == 1 || workers->count == 1) {
    fn(context, begin, end);
    return;
  }
  workers->publish(job, job.claims - 1);
  size_t ran = 0;
  for (size_t claim; (claim = job.take_claim()) < job.claims; ++ran) job.run_claim(claim);
  workers->unlink(job);
  if (job.done.fetch_add(ran, std::memory_order_seq_cst) + ran != job.claims) {
    tls_seat.sleeper->wait_until([&] { return job.finished(); });
  }
  job.rethrow_failure();
}

}  // namespace detail
}  // namespace kestrum
