#pragma once
// The report reader thread: reads the device's input reports one at a time and has the main
// window handle each on the main thread, waiting until it is handled before reading again.

#include <QObject>
#include <QThread>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "HidLayer.h"

// What the reader shares with the main window.
struct ReaderLink {
  // Shared with the main thread; the reader clears it when a read fails.
  std::atomic<bool>* DeviceOpen;
  // Fetched afresh for each read, so it must be safe to call from the reader.
  std::function<std::shared_ptr<HidDevice>()> ReadHandle;
  // Written only by the reader, and only while no handler runs.
  std::array<uint8_t, HidReportSize>* InReport;
  // Runs on the main thread, once per report.
  std::function<void()> HandleDeviceReport;
  // Any object living on the main thread.
  QObject* MainThreadContext;
};

// Starts at once, at the lowest normal priority. Create, stop and destroy it on the main thread; stopping
// or destroying it from inside HandleDeviceReport is fine.
class Port1Comms final : public QThread {
  Q_OBJECT

 public:
  explicit Port1Comms(ReaderLink link);
  // Stops the thread first.
  ~Port1Comms() override;

  // Ends the thread and returns once it has ended: within one read time-out, also while a
  // report waits to be handled. A report not yet handled is dropped.
  void Stop();

  static constexpr int ReadTimeoutMs = 100;

 signals:
  void ReportReady(QPrivateSignal);

 protected:
  void run() override;

 private:
  bool WaitForDeviceOpen();
  bool HandOff();
  void RunHandler();

  ReaderLink Link;
  std::array<uint8_t, HidReportSize> ReadBuffer{};  // all zero before every read
  // Lives on the main thread; deleting it drops hand-offs still queued for it.
  std::unique_ptr<QObject> HandOffContext;

  std::mutex Lock;
  std::condition_variable Wake;
  bool StopRequested = false;  // guarded by Lock
  bool Handled = false;        // guarded by Lock: the last hand-off has run
};
