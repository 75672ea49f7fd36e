#include "Port1CommsUnit.h"

#include <QPointer>

#include <algorithm>
#include <chrono>

#include "SanitizerBuild.h"

#if defined(LOADER_THREAD_SANITIZER)
// The distribution's Qt is not built for ThreadSanitizer: a QThread that ends by itself wakes
// its waiters under a futex-based QMutex the tool cannot see, so destroying the QThread object
// afterwards looks like a race on Qt's own wait condition. Only that one is silenced; it lives
// here so that every program with a reader thread gets it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:QWaitCondition::~QWaitCondition\n";
}
#endif

namespace {
// How often a waiting reader looks at DeviceOpen; the main thread sets it without telling us.
constexpr std::chrono::milliseconds DeviceOpenPollInterval{10};
}  // namespace

Port1Comms::Port1Comms(ReaderLink link)
    : Link(std::move(link)), HandOffContext(std::make_unique<QObject>()) {
  HandOffContext->moveToThread(Link.MainThreadContext->thread());
  // Queued to an object of our own rather than a blocking call: the reader waits for the
  // hand-off in a way that Stop() can end, and deleting the context drops a call not yet run.
  connect(
      this, &Port1Comms::ReportReady, HandOffContext.get(), [this] { RunHandler(); },
      Qt::QueuedConnection);
  // The lowest priority of the normal class. Linux's idle class (QThread::IdlePriority) runs a
  // thread only when nothing else wants the CPU: on a busy bench PC the reader starved and the
  // download took several times as long.
  start(QThread::LowestPriority);
}

Port1Comms::~Port1Comms() {
  Stop();
}

void Port1Comms::Stop() {
  {
    std::lock_guard lock(Lock);
    StopRequested = true;
  }
  Wake.notify_all();
  wait();
  // Orders everything the thread did before our members go away, in a way that tools that
  // check threads can see (Qt's own wait may be invisible to them).
  std::lock_guard lock(Lock);
}

void Port1Comms::run() {
  while (WaitForDeviceOpen()) {
    int count;
    {
      std::shared_ptr<HidDevice> device = Link.ReadHandle();
      count = device ? device->Read(ReadBuffer, ReadTimeoutMs) : -1;
    }
    if (count < 0) {
      Link.DeviceOpen->store(false);
      break;
    }
    if (count == 0) continue;

    size_t length = std::min(static_cast<size_t>(count), ReadBuffer.size());
    for (size_t i = 0; i < length; ++i) {
      (*Link.InReport)[i] = ReadBuffer[i];
      ReadBuffer[i] = 0;
    }
    if (!HandOff()) break;
  }
  std::lock_guard lock(Lock);  // pairs with the lock at the end of Stop()
}

// True once the device is open; false when asked to stop first.
bool Port1Comms::WaitForDeviceOpen() {
  std::unique_lock lock(Lock);
  while (!StopRequested) {
    if (Link.DeviceOpen->load()) return true;
    Wake.wait_for(lock, DeviceOpenPollInterval);
  }
  return false;
}

// Has HandleDeviceReport run on the main thread and waits until it has returned. False when
// asked to stop first.
bool Port1Comms::HandOff() {
  {
    std::lock_guard lock(Lock);
    if (StopRequested) return false;
    Handled = false;
  }
  emit ReportReady(QPrivateSignal());
  std::unique_lock lock(Lock);
  Wake.wait(lock, [this] { return Handled || StopRequested; });
  return !StopRequested;
}

// Runs on the main thread.
void Port1Comms::RunHandler() {
  {
    // Taking the lock also orders the reader's writes to InReport before the handler reads.
    std::lock_guard lock(Lock);
    if (StopRequested) return;
  }
  // The handler may stop and destroy us (the window closing); then nothing here is left.
  QPointer<QObject> alive(HandOffContext.get());
  Link.HandleDeviceReport();
  if (!alive) return;
  {
    std::lock_guard lock(Lock);
    Handled = true;
  }
  Wake.notify_all();
}
