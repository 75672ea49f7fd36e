/*
 * Polls a counter from a timer on the event loop; several increments between two looks give one
 * call with the latest count.
 */
#include "core/run/Interruptions.h"

#include <memory>
#include <utility>

int WatchInterruptions(EventLoop& loop, const std::atomic<int>& count,
                       std::function<void(int count)> heard) {
  auto seen = std::make_shared<int>(0);
  return loop.AddTimer(InterruptCheckInterval, [&count, seen, heard = std::move(heard)] {
    const int now = count.load();
    if (now == *seen) return;
    *seen = now;
    heard(now);
  });
}
