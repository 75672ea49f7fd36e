#include "core/device/Port1CommsUnit.h"

#include <algorithm>
#include <chrono>

#include "core/device/SpinWait.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {
// How often a waiting reader looks at DeviceOpen; the main thread sets it without telling us.
constexpr std::chrono::milliseconds DeviceOpenPollInterval{10};

// The lowest priority of the normal class on Windows. Not the idle class: on a busy bench PC
// an idle-class reader starves and the download takes several times as long. Linux threads keep
// the normal class.
void LowerThreadPriority() {
#if defined(_WIN32)
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
#endif
}
}  // namespace

Port1Comms::Port1Comms(ReaderLink link) : Link(std::move(link)), Thread([this] { Run(); }) {}

Port1Comms::~Port1Comms() {
  Stop();
}

void Port1Comms::Stop() {
  {
    std::lock_guard lock(State->Lock);
    State->StopRequested = true;
    State->Stopping.store(true);
  }
  State->Wake.notify_all();
  if (Thread.joinable()) Thread.join();
}

void Port1Comms::Run() {
  LowerThreadPriority();
  while (WaitForDeviceOpen()) {
    int count;
    {
      std::shared_ptr<HidDevice> device = Link.ReadHandle();
      count = device ? device->Read(ReadBuffer, ReadTimeoutMs) : -1;
    }
    if (count < 0) {
      Link.DeviceOpen->store(false);
      ReportDeviceLost();
      break;
    }
    if (count == 0) continue;

    const size_t length = std::min(static_cast<size_t>(count), ReadBuffer.size());
    Link.StoreReport(std::span(ReadBuffer).first(length));
    std::fill_n(ReadBuffer.begin(), length, uint8_t{0});
    if (!HandOff()) break;
  }
  Finished.store(true);
}

// True once the device is open; false when asked to stop first.
bool Port1Comms::WaitForDeviceOpen() {
  std::unique_lock lock(State->Lock);
  while (!State->StopRequested) {
    if (Link.DeviceOpen->load()) return true;
    State->Wake.wait_for(lock, DeviceOpenPollInterval);
  }
  return false;
}

// Has HandleDeviceReport run on the main thread and waits until it has returned. False when
// asked to stop first.
bool Port1Comms::HandOff() {
  if (State->Stopping.load()) return false;
  State->Handled.store(false);
  // The call keeps the state alive, not the reader: when it runs after a stop it does nothing.
  // A stop happens on the main thread, so it cannot come between the check and the handler.
  Link.PostToMainThread([state = State, handle = &Link.HandleDeviceReport] {
    if (state->Stopping.load()) return;
    (*handle)();  // may stop and destroy the reader
    bool wake = false;
    {
      std::lock_guard lock(state->Lock);
      state->Handled.store(true);
      wake = state->Sleeping;
    }
    if (wake) state->Wake.notify_all();
  });
  const auto done = [this] { return State->Handled.load() || State->Stopping.load(); };
  if (!HandOffSpin.Spin(done)) {
    std::unique_lock lock(State->Lock);
    State->Sleeping = true;
    State->Wake.wait(lock, done);
    State->Sleeping = false;
  }
  return !State->Stopping.load();
}

// Tells the main thread, without waiting: the reader ends right after.
void Port1Comms::ReportDeviceLost() {
  if (!Link.DeviceLost || State->Stopping.load()) return;
  // Like a hand-off, the call keeps the state alive and does nothing after a stop.
  Link.PostToMainThread([state = State, lost = Link.DeviceLost] {
    if (!state->Stopping.load()) lost();
  });
}
