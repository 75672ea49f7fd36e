#pragma once
// How a run of any mode hears a signal: the signal handlers only count, and the run looks at
// the count on its own event loop, or between the slices of its own waits.
//
//   WatchInterruptions(loop, *counted, [&](int count) { download.Interrupt(code); });

#include <atomic>
#include <chrono>
#include <functional>

#include "core/form/EventLoop.h"

// How often a run looks at the count. A wait for the device or for a reply waits in slices of
// this length, and the program phase hands its loop back every 20 ms: a signal is heard within
// about two of these in every phase, well inside the 100 ms a person notices.
constexpr std::chrono::milliseconds InterruptCheckInterval{20};

// Looks at `count` on `loop` every InterruptCheckInterval; `heard` runs on the loop's thread
// with the new count each time it has grown since the last look (a first signal, a second).
// Returns the timer's id, for EventLoop::RemoveTimer. `count` must outlive the timer.
int WatchInterruptions(EventLoop& loop, const std::atomic<int>& count,
                       std::function<void(int count)> heard);
