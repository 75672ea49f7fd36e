#pragma once
// Benches with several devices. --all downloads one file to every attached bootloader at the
// same time, each on its own reader thread and its own form, and ends with a table; --station
// programs board after board as they are put into the bench's sockets, until Ctrl-C.

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/ConsoleDownload.h"
#include "cli/ConsoleOutput.h"
#include "cli/DownloadLog.h"
#include "cli/StationDisplay.h"
#include "core/device/DeviceSelector.h"
#include "core/run/FilePlan.h"

struct StationSettings {
  // What every download shares: the file (read once), the time-out. Its Trace is not used.
  DownloadSettings Download;
  // --trace: one file per device, the device's location in its name.
  std::optional<std::string> TracePath;
  // The run's file plan: each device's trace is held to it when its name is known.
  std::shared_ptr<const FilePlan> Files;
  DownloadLog* Log = nullptr;
  // The files placed, as the log names them.
  LoggedFiles Placed;
  bool Station = false;
  // Every matching device at once; without it a station takes one board at a time.
  bool All = false;
  // A station without --all: only the device this selects.
  std::optional<DeviceSelector> Selector;
  // Ctrl-C caught so far (ConsoleEnvironment::CatchInterrupts); a station needs it.
  const std::atomic<int>* Interrupts = nullptr;
  bool Terminal = false;
  bool Quiet = false;
};

// Runs the bench on the bootloaders `hid` shows. Progress and the verdicts go to `err`; the
// table of --all and the totals of a station to `out`. Ends verified when every download
// verified, failed when one or more did not, not found when --all finds no device; said on
// `err` already.
RunEnd RunStation(HidLayer& hid, const StationSettings& settings, std::ostream& out,
                  std::ostream& err);

// The trace file of one device: "trace.txt" for the device at usb:1-1.4 becomes
// "trace-1-1.4.txt"; a device without a location is named by its serial, else by `index`
// (from 1). `cycle` above 0 (a station's further boards in one socket) adds "-2", "-3", ...
std::string PerDeviceTracePath(const std::string& path, const HidInterface& device, size_t index,
                               size_t cycle = 0);
