#pragma once
// A test fixture's bench of simulated devices at sim:bootloader1, 2, ..., each at usb:1-N with
// serial SN, and application-loader-cli run in this process on them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ConsoleRunner.h"

class SimulatedBench : public testing::Test {
 protected:
  // Adds a device; its location and serial, where `config` leaves them out, follow its number.
  std::shared_ptr<SimulatedDevice> AddDevice(SimulatedDeviceConfig config = {}) {
    const size_t number = Devices.size() + 1;
    if (!config.Location) config.Location = "1-" + std::to_string(number);
    if (!config.Serial) config.Serial = "S" + std::to_string(number);
    Devices.push_back(std::make_shared<SimulatedDevice>(config));
    return Devices.back();
  }

  // When boards sit in a socket: the first after AppearAfter, each for PresentFor, with
  // AbsentFor between one and the next.
  struct BoardTimes {
    std::chrono::milliseconds AppearAfter;
    std::chrono::milliseconds PresentFor;
    std::chrono::milliseconds AbsentFor;
  };

  // Two sockets where boards come and go as `times` says; the second's first board comes at
  // `failingAppearAfter`, and its boards fail to verify.
  void AddPassingAndFailingSocket(const BoardTimes& times,
                                  std::chrono::milliseconds failingAppearAfter) {
    SimulatedDeviceConfig passing;
    passing.AppearAfter = times.AppearAfter;
    passing.PresentFor = times.PresentFor;
    passing.AbsentFor = times.AbsentFor;
    SimulatedDeviceConfig failing = passing;
    failing.AppearAfter = failingAppearAfter;
    failing.CorruptReadBackAddress = 0x1010;
    AddDevice(passing);
    AddDevice(failing);
  }

  // Runs the program on the bench's devices; `interrupts`, when given, stands for the Ctrl-C
  // count it catches.
  ConsoleRun Run(const Arguments& arguments, const std::atomic<int>* interrupts = nullptr) {
    ConsoleSetup setup;
    if (!Devices.empty() || !ProgramLayerWhenEmpty) {
      setup.MakeHidLayer = [this](const std::vector<SimulatedDeviceConfig>&) {
        auto hid = std::make_unique<SimulatedHidLayer>();
        for (size_t index = 0; index < Devices.size(); ++index) {
          hid->AddDevice("sim:bootloader" + std::to_string(index + 1), Devices[index]);
        }
        Layer = hid.get();
        return std::unique_ptr<HidLayer>(std::move(hid));
      };
    }
    if (interrupts != nullptr) setup.CatchInterrupts = [interrupts] { return interrupts; };
    return RunConsole(arguments, setup);
  }

  std::vector<std::shared_ptr<SimulatedDevice>> Devices;
  // The layer the last run made, for a thread that attaches boards while it runs.
  std::atomic<SimulatedHidLayer*> Layer = nullptr;
  // With no device added: true runs the program's own layer, false an empty bench.
  bool ProgramLayerWhenEmpty = true;
};
