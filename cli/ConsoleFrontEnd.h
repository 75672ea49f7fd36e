#pragma once
// application-loader-cli: the command line read and checked, then handed to its mode (Modes.h).
// Plain C++, without a display.

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/run/RunOutcome.h"
#include "core/device/HidLayer.h"
#include "core/device/SimulatedDevice.h"

// Where a run prints and what it runs on. Tests give their own streams and devices.
struct ConsoleEnvironment {
  std::ostream& Out;
  std::ostream& Err;
  // Standard error is a terminal: progress is redrawn in place.
  bool ErrIsTerminal = false;
  // The HID layer of a download or of --list: one simulated device per --simulate, set up as
  // `simulated` says, in order; the real devices when there is none.
  std::function<std::unique_ptr<HidLayer>(const std::vector<SimulatedDeviceConfig>& simulated)>
      MakeHidLayer;
  std::string ProgramPath;
  // Starts catching Ctrl-C (SIGINT, SIGTERM) for --station and returns the count of those
  // caught so far; none: they end the program as usual.
  std::function<const std::atomic<int>*()> CatchInterrupts = {};
};

// The layers of the program itself: hidapi without simulated devices; one simulated device at
// SimulatedHidLayer::BootloaderPath; several at "sim:bootloader1", "sim:bootloader2", ...
std::unique_ptr<HidLayer> MakeProgramHidLayer(const std::vector<SimulatedDeviceConfig>& simulated);

// Runs application-loader-cli with `arguments` (the program name first) and returns its exit
// code. Runs its own event loop on the calling thread while a download runs.
int RunConsoleLoader(const std::vector<std::string>& arguments,
                     const ConsoleEnvironment& environment);
