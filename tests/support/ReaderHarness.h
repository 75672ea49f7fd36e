#pragma once
// A TMainForm with the real reader thread on a simulated device, and the test's own event loop
// that runs until a condition holds.

#include <functional>
#include <memory>

#include "core/device/SimulatedDevice.h"
#include "core/form/MainUnit.h"
#include "tests/support/FormHarness.h"

// The download ended with every block verified.
inline bool DownloadFinished(const TMainForm& form) {
  return form.LoaderState == lsIdle && form.VerifyEndLabel.Visible();
}

struct ReaderHarness {
  explicit ReaderHarness(const SimulatedDeviceConfig& config = {})
      : Device(std::make_shared<SimulatedDevice>(config)),
        Hid(Device),
        Form(Services, Hid, nullptr, {}, &Events) {
    Form.FormCreate();
  }
  ~ReaderHarness() { Form.FormClose(); }
  ReaderHarness(const ReaderHarness&) = delete;
  ReaderHarness& operator=(const ReaderHarness&) = delete;

  bool RunUntil(const std::function<bool()>& done) { return RunFormUntil(Form, Services, done); }
  bool Finished() const { return DownloadFinished(Form); }

  FakeServices Services;
  RecordedEvents Events;
  std::shared_ptr<SimulatedDevice> Device;
  SimulatedHidLayer Hid;
  TMainForm Form;
};
