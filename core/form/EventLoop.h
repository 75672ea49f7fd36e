#pragma once
// A main-thread event loop in plain C++ for front ends without a window system: calls posted from
// any thread run in order on the loop's thread, and timers tick there. The console loader runs
// its download on it, tests their forms.
//
//   EventLoop loop;
//   loop.AddTimer(std::chrono::seconds(1), [&] { form.Timer1Timer(); });
//   int code = loop.Run();  // until some handler calls loop.Exit(code)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "core/device/SpinWait.h"

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Calls still queued are dropped unrun.
  ~EventLoop() = default;

  // Queues `call` to run on the loop's thread after every call queued before it. Any thread.
  void Post(std::function<void()> call);

  // Runs `tick` every `interval` while the loop runs, first one interval from now. Returns an id
  // for RemoveTimer. The loop's thread only; a tick may add and remove timers.
  int AddTimer(Clock::duration interval, std::function<void()> tick);
  void RemoveTimer(int id);

  // Runs posted calls and due timers until Exit; returns Exit's code. A due timer runs before
  // the calls queued, so that calls that keep posting more cannot hold it off. Exit before Run makes Run
  // return at once.
  int Run();
  // Runs until `done` holds (checked after every call and tick, and every few milliseconds) or
  // `limit` has passed. True when `done` held.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit);
  // Ends Run with `code`. Any thread.
  void Exit(int code);
  // Runs the calls queued now and the timers due now, without waiting.
  void ProcessPending();

  // Where the loop's thread waits for a device itself (no reader thread): with nothing to run,
  // the loop calls `wait` with the time until the next timer is due instead of sleeping.
  // `wait` returns false when it did not wait (no device open), and the loop then sleeps as
  // usual. A call posted from another thread is then noticed only once `wait` returns: it must
  // wait no longer than a few milliseconds. None: the loop sleeps.
  void SetIdleWait(std::function<bool(Clock::duration)> wait) { IdleWait = std::move(wait); }

 private:
  struct Timer {
    Clock::duration Interval;
    Clock::time_point Due;
    std::function<void()> Tick;
  };

  // Each runs one posted call, one due timer, or either; false when there was none.
  bool RunOne();
  bool RunCall();
  bool RunDueTimer();
  // Waits until a call is posted, Exit is called, or `until` comes.
  void WaitForWork(Clock::time_point until);
  Clock::time_point NextDue() const;

  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<std::function<void()>> Calls;  // guarded by Lock
  bool Sleeping = false;                    // guarded by Lock: Wake needs a notify
  std::atomic<size_t> Queued = 0;           // Calls.size(), readable without the lock
  std::atomic<bool> ExitRequested = false;
  std::atomic<int> ExitCode = 0;

  AdaptiveSpin WorkSpin;                          // the loop's thread only
  std::function<bool(Clock::duration)> IdleWait;  // the loop's thread only
  std::map<int, Timer> Timers;                    // the loop's thread only
  int NextTimerId = 1;
};
