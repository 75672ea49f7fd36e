#include "core/form/EventLoop.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/device/SpinWait.h"

namespace {
constexpr std::chrono::milliseconds DonePollInterval{5};
}  // namespace

void EventLoop::Post(std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard lock(Lock);
    Calls.push_back(std::move(call));
    Queued.store(Calls.size(), std::memory_order_release);
    wake = Sleeping;
  }
  if (wake) Wake.notify_one();
}

int EventLoop::AddTimer(Clock::duration interval, std::function<void()> tick) {
  const int id = NextTimerId++;
  Timers[id] = Timer{interval, Clock::now() + interval, std::move(tick)};
  return id;
}

void EventLoop::RemoveTimer(int id) {
  Timers.erase(id);
}

void EventLoop::Exit(int code) {
  {
    std::lock_guard lock(Lock);
    ExitCode.store(code);
    ExitRequested.store(true);
  }
  Wake.notify_all();
}

int EventLoop::Run() {
  while (!ExitRequested.load()) {
    if (!RunOne()) WaitForWork(NextDue());
  }
  ExitRequested.store(false);  // the loop may run again
  return ExitCode.load();
}

bool EventLoop::RunUntil(const std::function<bool()>& done, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    // `done` may turn true on another thread without a call: look again every few milliseconds.
    if (!RunOne()) WaitForWork(std::min({NextDue(), deadline, Clock::now() + DonePollInterval}));
  }
  return true;
}

void EventLoop::ProcessPending() {
  // Only what is queued now: a call that posts again does not keep us here.
  for (size_t count = Queued.load(std::memory_order_acquire); count > 0 && RunCall(); --count) {
  }
  for (size_t count = Timers.size(); count > 0 && RunDueTimer(); --count) {
  }
}

bool EventLoop::RunOne() {
  // A due timer goes before the calls queued: a handler that posts its own next step (the
  // program phase, a slice at a time) must not keep the timers that watch for signals waiting.
  return (!Timers.empty() && RunDueTimer()) || RunCall();
}

bool EventLoop::RunCall() {
  if (Queued.load(std::memory_order_acquire) == 0) return false;
  std::function<void()> call;
  {
    std::lock_guard lock(Lock);
    if (Calls.empty()) return false;
    call = std::move(Calls.front());
    Calls.pop_front();
    Queued.store(Calls.size(), std::memory_order_release);
  }
  call();
  return true;
}

bool EventLoop::RunDueTimer() {
  const Clock::time_point now = Clock::now();
  for (auto& [id, timer] : Timers) {
    if (timer.Due > now) continue;
    // A late tick does not bunch up: the next one is an interval after this one.
    timer.Due = now + timer.Interval;
    const std::function<void()> tick = timer.Tick;  // the tick may remove its own timer
    tick();
    return true;
  }
  return false;
}

EventLoop::Clock::time_point EventLoop::NextDue() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, timer] : Timers) {
    next = std::min(next, timer.Due);
  }
  return next;
}

void EventLoop::WaitForWork(Clock::time_point until) {
  if (IdleWait && Queued.load(std::memory_order_acquire) == 0 &&
      IdleWait(until == Clock::time_point::max()
                   ? Clock::duration::max()
                   : std::max(until - Clock::now(), Clock::duration::zero()))) {
    return;
  }
  // A reader thread hands over its next report within microseconds during a download: catching
  // it spinning saves two thread switches per report.
  if (WorkSpin.Spin(
          [this] { return Queued.load(std::memory_order_acquire) > 0 || ExitRequested.load(); },
          until)) {
    return;
  }
  std::unique_lock lock(Lock);
  Sleeping = true;
  const auto ready = [this] { return !Calls.empty() || ExitRequested.load(); };
  if (until == Clock::time_point::max()) {
    Wake.wait(lock, ready);
  } else {
    Wake.wait_until(lock, until, ready);
  }
  Sleeping = false;
}
