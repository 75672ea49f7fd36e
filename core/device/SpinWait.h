#pragma once
// A short busy wait before a thread goes to sleep. Between the reader thread and the main thread a
// report changes hands every few microseconds in a download; a sleep and a wake-up cost more than
// that in system time. Spinning only pays where the other thread runs on another core.

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// How long a waiter spins before it sleeps: well above one hand-off, well below a link's report.
constexpr std::chrono::microseconds SpinLimit{50};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `ready()` holds, for at most `limit` and not past `until`. True when it held.
template <typename Ready>
bool SpinUntil(
    const Ready& ready,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
    std::chrono::steady_clock::duration limit = SpinLimit) {
  static const bool manyCores = std::thread::hardware_concurrency() > 1;
  if (!manyCores || limit <= std::chrono::steady_clock::duration::zero()) return ready();
  const auto now = std::chrono::steady_clock::now();
  const auto end = std::min(until, now + limit);
  for (unsigned round = 0;; ++round) {
    if (ready()) return true;
    CpuRelax();
    // The clock costs more than a check: read it every few rounds.
    if (round % 16 == 15 && std::chrono::steady_clock::now() >= end) return ready();
  }
}

// A spin that learns: on a busy machine the other thread is often not running, and a spin that
// keeps running out only burns the core it could have had. After a miss the next spin is
// shorter; after a hit it grows back to SpinLimit. One per waiting thread.
class AdaptiveSpin {
 public:
  template <typename Ready>
  bool Spin(const Ready& ready, std::chrono::steady_clock::time_point until =
                                    std::chrono::steady_clock::time_point::max()) {
    const bool held = SpinUntil(ready, until, Budget);
    if (held) {
      Budget = std::min<std::chrono::nanoseconds>(Budget * 2 + MinBudget, SpinLimit);
    } else {
      Budget /= 4;
    }
    // Even a spent budget gets a short look now and then, to notice that spinning pays again.
    if (Budget < MinBudget) Budget = MinBudget;
    return held;
  }

 private:
  static constexpr std::chrono::nanoseconds MinBudget{500};
  std::chrono::nanoseconds Budget = SpinLimit;
};
