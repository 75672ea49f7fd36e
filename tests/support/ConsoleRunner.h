#pragma once
// application-loader-cli run in this process: its arguments, the HID layer it is given (one
// simulated device, a bench of them, or a layer of the test's own), and what it wrote.

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ConsoleFrontEnd.h"
#include "core/device/SimulatedDevice.h"

using Arguments = std::vector<std::string>;

// `first`, then `second`.
inline Arguments Concat(Arguments first, const Arguments& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Makes the run's HID layer, as ConsoleEnvironment::MakeHidLayer does.
using HidLayerMaker =
    std::function<std::unique_ptr<HidLayer>(const std::vector<SimulatedDeviceConfig>&)>;

struct ConsoleRun {
  int Code = -1;
  std::string Out;
  std::string Err;
};

// A row of a table of runs: what it is, its arguments, the exit code and the error line it gives.
struct LineCase {
  const char* Name;
  Arguments Line;
  int Code;
  std::string Error;
};

// What a run is given besides its arguments; each left empty: as the program itself runs.
struct ConsoleSetup {
  HidLayerMaker MakeHidLayer;
  // Starts catching Ctrl-C and gives the count caught (ConsoleEnvironment::CatchInterrupts).
  std::function<const std::atomic<int>*()> CatchInterrupts;
};

// A layer of `device` alone, at SimulatedHidLayer::BootloaderPath; `setUp`, when given, sees the
// layer before the run uses it.
inline HidLayerMaker OneDeviceLayer(std::shared_ptr<SimulatedDevice> device,
                                    std::function<void(SimulatedHidLayer&)> setUp = {}) {
  return [device = std::move(device), setUp = std::move(setUp)](
             const std::vector<SimulatedDeviceConfig>&) {
    auto hid = std::make_unique<SimulatedHidLayer>(device);
    if (setUp) setUp(*hid);
    return std::unique_ptr<HidLayer>(std::move(hid));
  };
}

// Runs the program with `arguments` (its name goes first), writing to `out` and `err`; returns
// its exit code.
inline int RunConsole(const Arguments& arguments, std::ostream& out, std::ostream& err,
                      const ConsoleSetup& setup = {}) {
  ConsoleEnvironment environment{out, err, false, MakeProgramHidLayer,
                                 "/nonexistent/application-loader-cli"};
  if (setup.MakeHidLayer) environment.MakeHidLayer = setup.MakeHidLayer;
  if (setup.CatchInterrupts) environment.CatchInterrupts = setup.CatchInterrupts;
  Arguments line{"application-loader-cli"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return RunConsoleLoader(line, environment);
}

// The same, with what it wrote.
inline ConsoleRun RunConsole(const Arguments& arguments, const ConsoleSetup& setup = {}) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunConsole(arguments, out, err, setup);
  return {code, out.str(), err.str()};
}

// The same on `device` alone, or as the program itself runs when it is null.
inline ConsoleRun RunConsoleOn(const Arguments& arguments,
                               const std::shared_ptr<SimulatedDevice>& device) {
  return RunConsole(arguments, ConsoleSetup{device ? OneDeviceLayer(device) : HidLayerMaker{}, {}});
}
