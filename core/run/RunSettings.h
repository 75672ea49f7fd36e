#pragma once
// What every run that talks to a device is given, in one group: each mode's settings take it
// whole rather than a copy of each field.

#include <atomic>
#include <optional>

#include "core/device/TracingHidLayer.h"

struct DeviceRunSettings {
  // Set: look for the device until it opens or this many seconds have passed (may be infinite);
  // none: look once.
  std::optional<double> WaitSeconds;
  // A reply the run waits for that does not come in this time ends it.
  double TimeoutSeconds = 30;
  // --trace: every report written and read; none without.
  ReportTraceFile* Trace = nullptr;
  // Signals counted so far: the wait for the device and every reply hear them; none: not caught.
  const std::atomic<int>* Interrupts = nullptr;
};
