// Waiting without the pools: a pause for spinning, a bounded poll, a spin lock, and a piece of
// work done once by whichever thread takes it while others wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kestrum {

// Tells the core that the thread is spinning on another's store.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `ready` for up to `limit`, pausing between tries; true once it holds. For waits that end
// within microseconds, where sleeping would add a wake-up costing tens of them.
template <class Pred>
bool poll_for(std::chrono::microseconds limit, Pred&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

// A lock for sections of a few instructions; a waiter yields once it has spun a while, which
// serves a holder preempted on a busy machine better.
class SpinLock {
 public:
  void lock() {
    for (unsigned tries = 0; locked_.exchange(true, std::memory_order_acquire); ++tries) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++tries > 256) {
          std::this_thread::yield();
        } else {
          cpu_relax();
        }
      }
    }
  }
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// A piece of work done once, by whichever thread takes it first; others may wait for it to be
// finished, which makes what its taker wrote visible to them. Such pieces take well under a
// millisecond, and a sleeper wakes tens of microseconds late, so waiters poll for a while first.
class SharedTask {
 public:
  // True for the one caller that is to do the work.
  bool take() {
    uint8_t expected = kFree;
    return state_.compare_exchange_strong(expected, kTaken, std::memory_order_relaxed);
  }
  void finish() {
    state_.store(kFinished, std::memory_order_release);
    state_.notify_all();
  }
  bool finished() const { return state_.load(std::memory_order_acquire) == kFinished; }
  void wait() const {
    if (poll_for(kPollFor, [&] { return finished(); })) return;
    for (uint8_t s; (s = state_.load(std::memory_order_acquire)) != kFinished;) {
      state_.wait(s, std::memory_order_acquire);
    }
  }
  // Only while no thread uses it.
  void reset() { state_.store(kFree, std::memory_order_relaxed); }

 private:
  static constexpr uint8_t kFree = 0;
  static constexpr uint8_t kTaken = 1;
  static constexpr uint8_t kFinished = 2;
  static constexpr auto kPollFor = std::chrono::microseconds(500);
  std::atomic<uint8_t> state_{kFree};
};

}  // namespace kestrum
