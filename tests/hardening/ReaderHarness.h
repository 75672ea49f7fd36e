#pragma once
// A TMainForm with the real reader thread on a simulated device, and an event loop that runs
// until a condition holds. Needs a QCoreApplication.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

#include "FormHarness.h"
#include "MainUnit.h"
#include "SimulatedDevice.h"

// Runs the event loop, with a tick of the form's timer every millisecond, until `done` holds;
// false if it still does not after a limit far beyond any run. Replies are handled as soon as
// the reader hands them over, so a download takes milliseconds, not a poll interval per report.
inline bool RunFormUntil(TMainForm& form, const std::function<bool()>& done) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(1);
  const QDeadlineTimer deadline(std::chrono::seconds(60));
  bool reached = false;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    form.Timer1Timer();
    reached = done();
    if (reached || deadline.hasExpired()) loop.quit();
  });
  poll.start();
  loop.exec();
  return reached;
}

// The download ended with every block verified.
inline bool DownloadFinished(const TMainForm& form) {
  return form.LoaderState == lsIdle && form.VerifyEndLabel.Visible();
}

struct ReaderHarness {
  explicit ReaderHarness(const SimulatedDeviceConfig& config = {})
      : Device(std::make_shared<SimulatedDevice>(config)),
        Hid(Device),
        Form(Services, Hid, nullptr) {
    Form.FormCreate();
  }
  ~ReaderHarness() { Form.FormClose(); }
  ReaderHarness(const ReaderHarness&) = delete;
  ReaderHarness& operator=(const ReaderHarness&) = delete;

  bool RunUntil(const std::function<bool()>& done) { return RunFormUntil(Form, done); }
  bool Finished() const { return DownloadFinished(Form); }

  FakeServices Services;
  std::shared_ptr<SimulatedDevice> Device;
  SimulatedHidLayer Hid;
  TMainForm Form;
};
