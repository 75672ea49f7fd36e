#pragma once
// The modes of application-loader-cli, one file each: what RunConsoleLoader dispatches to once
// the command line has been checked.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/ConsoleDownload.h"
#include "cli/ConsoleFrontEnd.h"
#include "cli/DeviceContents.h"
#include "cli/ManifestCheck.h"
#include "cli/Options.h"
#include "core/device/DeviceSelector.h"
#include "core/device/SimulatedDevice.h"

class ConsoleOutput;
class JsonEventWriter;

// What the command line asks for, checked.
struct RunRequest {
  RunOptions Options;
  // The file, the waits, as RunSettingsOf made them; the HEX bytes are read by the modes that
  // need them.
  DownloadSettings Download;
  std::vector<SimulatedDeviceConfig> Simulated;
  // --json: where the events go; none without.
  JsonEventWriter* Events = nullptr;
  // --manifest, read before the file plan; none without. Its Error is the mode's first word.
  std::optional<RunManifest> Manifest;
};

// "error: TEXT" and the hint to --help; returns ecUsage.
int UsageError(const ConsoleEnvironment& environment, const std::string& text);

// The settings of a run's download and its device, made from `options` once: every mode takes
// its wait, time-out and files from here.
DownloadSettings RunSettingsOf(const RunOptions& options, const std::string& programPath);

// --trace FILE, when given, in `trace`. A usage error's code when the file cannot be written.
std::optional<int> OpenTrace(const RunOptions& options, const ConsoleEnvironment& environment,
                             std::optional<ReportTraceFile>& trace);

// The bootloaders that `selector` picks out.
std::vector<HidInterface> MatchingBootloaders(HidLayer& hid, const DeviceSelector& selector);

// --list: one line per device, tab-separated.
int ListMode(const RunRequest& request, const ConsoleEnvironment& environment,
             ConsoleOutput& output);
// --check: the file against a map, without a device.
int CheckMode(const RunRequest& request, const ConsoleEnvironment& environment,
              ConsoleOutput& output);
// --info, --verify FILE.hex, --read OUT.hex: the device is read, never written to.
int ContentsMode(const RunRequest& request, const ConsoleEnvironment& environment,
                 ConsoleOutput& output);
// A download to one device, or --all and --station.
int DownloadMode(const RunRequest& request, const ConsoleEnvironment& environment,
                 ConsoleOutput& output);

// A mode: runs the request and returns the exit code.
using ModeFunction = int (*)(const RunRequest& request, const ConsoleEnvironment& environment,
                             ConsoleOutput& output);
// The mode of each kind of run, from one table.
ModeFunction ModeOf(RunKind kind);

// Runs the mode of the request's kind.
int RunMode(const RunRequest& request, const ConsoleEnvironment& environment,
            ConsoleOutput& output);
// --json: runs the mode with its events on standard output and every other line on standard
// error; list, check and the looks inside a device end with a "result" event.
int RunWithJsonEvents(RunRequest& request, const ConsoleEnvironment& environment);

// What a --watch round hears once its download has ended.
using RoundFinished = std::function<void(const DownloadRecord& record,
                                         const std::vector<HexFileFacts>& files,
                                         const HexRecords& hex)>;
// --watch: the first download, then one more whenever FILE.hex has changed or the device comes
// back (each compared first under --if-different, as `settings` says), until `interrupts` counts
// one. Returns the last round's exit code.
int WatchMode(HidLayer& hid, const DownloadSettings& settings, const std::atomic<int>* interrupts,
              ConsoleOutput& output, const RoundFinished& finished);
