#pragma once
// The report reader thread: reads the device's input reports one at a time and has the main
// window handle each on the main thread, waiting until it is handled before reading again.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/device/HidLayer.h"
#include "core/device/SpinWait.h"

// What the reader shares with the main window.
struct ReaderLink {
  // Shared with the main thread; the reader clears it when a read fails.
  std::atomic<bool>* DeviceOpen;
  // Fetched afresh for each read, so it must be safe to call from the reader.
  std::function<std::shared_ptr<HidDevice>()> ReadHandle;
  // Stores the bytes of one read (at most HidReportSize) as the window's input report (its
  // StoreInputReport): called only by the reader, and only while no handler runs.
  std::function<void(std::span<const uint8_t>)> StoreReport;
  // Runs on the main thread, once per report.
  std::function<void()> HandleDeviceReport;
  // Queues a call to run on the main thread (the front end's PostToMainThread).
  std::function<void(std::function<void()>)> PostToMainThread;
  // Runs on the main thread after a failed read has cleared DeviceOpen, behind every report
  // handed over before it; not when the reader was stopped first. May be empty.
  std::function<void()> DeviceLost{};
};

// Starts at once. Create, stop and destroy it on the main thread; stopping or destroying it from
// inside HandleDeviceReport is fine.
class Port1Comms final {
 public:
  explicit Port1Comms(ReaderLink link);
  // Stops the thread first.
  ~Port1Comms();
  Port1Comms(const Port1Comms&) = delete;
  Port1Comms& operator=(const Port1Comms&) = delete;

  // Ends the thread and returns once it has ended: within one read time-out, also while a
  // report waits to be handled. A report not yet handled is dropped.
  void Stop();
  // The thread has ended: stopped, or after a failed read.
  bool IsFinished() const { return Finished.load(); }

  static constexpr int ReadTimeoutMs = 100;

 private:
  // What a queued hand-off shares with the thread; it outlives the reader if the call is still
  // queued when the reader goes.
  struct HandOffState {
    std::mutex Lock;
    std::condition_variable Wake;
    bool StopRequested = false;          // guarded by Lock
    bool Sleeping = false;               // guarded by Lock: the reader waits on Wake
    std::atomic<bool> Handled = false;   // the last hand-off has run
    std::atomic<bool> Stopping = false;  // StopRequested, readable without the lock
  };

  void Run();
  bool WaitForDeviceOpen();
  bool HandOff();
  void ReportDeviceLost();

  ReaderLink Link;
  std::array<uint8_t, HidReportSize> ReadBuffer{};  // all zero before every read
  const std::shared_ptr<HandOffState> State = std::make_shared<HandOffState>();
  std::atomic<bool> Finished = false;
  AdaptiveSpin HandOffSpin;  // the reader thread's own
  std::thread Thread;        // last: starts once everything above is ready
};
