/*
 * Turns command line arguments into one run and its exit code. The arguments become options, which
 * are completed from the manifest, copied into download settings and joined by the simulated
 * devices; once the file plan accepts them all, the run goes to the mode chosen by its kind, with
 * or without JSON events. Refusals found on the way become usage errors and no mode starts. The
 * helpers for the trace file and the HID layer are separate from that path and are called on their
 * own.
 */
#include "cli/ConsoleFrontEnd.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <ostream>

#include "cli/ConsoleOutput.h"
#include "cli/Modes.h"
#include "cli/Options.h"
#include "cli/OutputPaths.h"
#include "cli/RunChecks.h"
#include "cli/RunGuards.h"
#include "core/device/DeviceSelector.h"
#include "core/device/HardwareId.h"
#include "core/device/HidapiLayer.h"
#include "core/device/SimulatedProfile.h"
#include "core/device/TracingHidLayer.h"
#include "core/form/EventLoop.h"
#include "core/image/HexFile.h"
#include "core/startup/CommandLine.h"

namespace {

const char* const ProgramName = "application-loader-cli";

// One device per --simulate, each with a location and a serial number of its own: those the
// profile gives, else 1-1, 1-2, ... and SIM0001, SIM0002, ... in order. Empty when they load;
// otherwise why not.
std::string LoadSimulatedDevices(const std::vector<std::optional<std::string>>& profiles,
                                 std::vector<SimulatedDeviceConfig>& devices) {
  // Devices are appended as they pass, so after a refusal `devices` still holds the ones before
  // it.
  for (size_t index = 0; index < profiles.size(); ++index) {
    SimulatedDeviceConfig config = DefaultSimulatedProfile();
    if (profiles[index]) {
      const SimulatedProfile profile = LoadSimulatedProfile(*profiles[index]);
      if (!profile.Valid) return "profile refused: " + profile.Error;
      config = profile.Config;
    }
    // Numbered by position, not by how many lacked a location: a third profile without one gets
    // 1-3 even if the first two named theirs.
    if (!config.Location) config.Location = "1-" + std::to_string(index + 1);
    if (!config.Serial) {
      std::array<char, 32> serial{};
      // Four digits at least: index 0 gives SIM0001, index 9999 gives SIM10000, well within the 32
      // characters.
      std::snprintf(serial.data(), serial.size(), "SIM%04zu", index + 1);
      config.Serial = serial.data();
    }
    // Filled-in locations are compared too: if the first profile names 1-2 and the second names
    // none, the second also becomes 1-2 and is refused.
    for (const SimulatedDeviceConfig& other : devices) {
      if (other.Location == config.Location) {
        return "two simulated devices at usb:" + *config.Location + ": give each profile a " +
               "\"location\" of its own.";
      }
    }
    devices.push_back(std::move(config));
  }
  return {};
}

// Each kind of run and its mode; a download with --all or --station is the station's, which
// DownloadMode runs.
const struct {
  RunKind Kind;
  ModeFunction Mode;
} Modes[] = {
    {rkDownload, DownloadMode}, {rkErase, DownloadMode},   {rkList, ListMode},
    {rkCheck, CheckMode},       {rkInfo, ContentsMode},    {rkVerify, ContentsMode},
    {rkRead, ContentsMode},
};

// The plan of the run's files, inputs and outputs, made once the profiles are read (they name
// files too) and before any device is touched.
std::optional<int> CheckRunFiles(const ConsoleEnvironment& environment, const RunRequest& request) {
  // A refusal is printed here and comes back as the exit code; nullopt lets the run go on.
  if (const std::optional<std::string> refused =
          RunFilePlan(request.Options, request.Simulated).Refusal()) {
    return UsageError(environment, *refused);
  }
  return std::nullopt;
}

}  // namespace

// Copies only what the options alone decide. Image records, additions, events, manifest facts and
// backup keep their defaults here.
DownloadSettings RunSettingsOf(const RunOptions& options, const std::string& programPath) {
  DownloadSettings settings;
  settings.HexPaths = options.HexPaths;
  settings.EraseOnly = options.Kind == rkErase;
  settings.IfDifferent = options.IfDifferent;
  settings.Watch = options.Watch;
  settings.Keep = options.Keep;
  settings.ProgramPath = programPath;
  settings.WaitSeconds = options.WaitSeconds;
  settings.TimeoutSeconds = options.TimeoutSeconds;
  if (const std::optional<SerialOptions>& serial = options.Serial) {
    // Held by shared pointer, so copies of these settings draw from one numbering rather than each
    // starting its own.
    settings.Serials = std::make_shared<SerialNumbering>(serial->Address, serial->Format,
                                                         serial->Start, serial->Step,
                                                         serial->CounterPath);
  }
  return settings;
}

ModeFunction ModeOf(RunKind kind) {
  // A kind without a row falls through to DownloadMode.
  for (const auto& row : Modes) {
    if (row.Kind == kind) return row.Mode;
  }
  return DownloadMode;
}

// Returns the exit code as well as printing, so that a caller can refuse in one return statement.
int UsageError(const ConsoleEnvironment& environment, const std::string& text) {
  environment.Err << "error: " << EscapedText(text) << "\nTry '" << ProgramName << " --help'.\n";
  return ecUsage;
}

std::optional<int> OpenTrace(const RunOptions& options, const ConsoleEnvironment& environment,
                             std::optional<ReportTraceFile>& trace) {
  if (!options.TracePath) return std::nullopt;
  // Built in place in the caller's optional, which is thus filled even when opening fails; the
  // return value, not the optional, tells whether to go on. Without a trace path it is left
  // untouched.
  trace.emplace(*options.TracePath);
  if (trace->IsOpen()) return std::nullopt;
  return UsageError(environment, "cannot write the trace file " + *options.TracePath + ": " +
                                     trace->Error() + ".");
}

// No simulated devices means the real HID layer; otherwise only simulated ones are shown.
std::unique_ptr<HidLayer> MakeProgramHidLayer(const std::vector<SimulatedDeviceConfig>& simulated) {
  if (simulated.empty()) return std::make_unique<HidapiLayer>();
  if (simulated.size() == 1) {
    return std::make_unique<SimulatedHidLayer>(std::make_shared<SimulatedDevice>(simulated[0]));
  }
  auto layer = std::make_unique<SimulatedHidLayer>();
  for (size_t index = 0; index < simulated.size(); ++index) {
    // Each device needs a path of its own, so 1, 2 and so on is appended to the common one; a lone
    // device above needs no suffix.
    layer->AddDevice(std::string(SimulatedHidLayer::BootloaderPath) + std::to_string(index + 1),
                     std::make_shared<SimulatedDevice>(simulated[index]));
  }
  return layer;
}

int RunConsoleLoader(const std::vector<std::string>& arguments,
                     const ConsoleEnvironment& environment) {
  const ParsedRunOptions parsed = ParseRunOptions(arguments);
  if (!parsed.Error.empty()) return UsageError(environment, parsed.Error);
  RunRequest request;
  request.Options = parsed.Options;
  // A reference, not a copy: the path taken from the manifest below is seen through `options` as
  // well.
  const RunOptions& options = request.Options;
  // Help and version are answered before the manifest, a profile or any other named file is read.
  if (options.Help) {
    environment.Out << ConsoleHelpText();
    return ecVerified;
  }
  if (options.Version) {
    environment.Out << ProgramName << ' ' << VersionText << '\n';
    return ecVerified;
  }
  if (options.ManifestPath) {
    // Read before the file plan, which then knows the file it names; a manifest that cannot be
    // used is the mode's first word, so that --json gives it its result.
    request.Manifest = ReadRunManifest(*options.ManifestPath);
    // Files on the command line win; the manifest's own path only fills an empty list.
    if (request.Options.HexPaths.empty() && request.Manifest->HexPath) {
      request.Options.HexPaths = {*request.Manifest->HexPath};
    }
  }
  // Has to follow the manifest step, since the settings copy HexPaths as they are now.
  request.Download = RunSettingsOf(options, environment.ProgramPath);
  if (const std::string refused = LoadSimulatedDevices(options.Profiles, request.Simulated);
      !refused.empty()) {
    return UsageError(environment, refused);
  }
  if (const std::optional<int> refused = CheckRunFiles(environment, request)) return *refused;

  // The JSON branch is handed no ConsoleOutput; the plain one makes it here, on Err, and it lasts
  // for the whole mode.
  if (options.Json) return RunWithJsonEvents(request, environment);
  ConsoleOutput output(environment.Err, environment.ErrIsTerminal, options.Quiet);
  return RunMode(request, environment, output);
}

int RunMode(const RunRequest& request, const ConsoleEnvironment& environment,
            ConsoleOutput& output) {
  return ModeOf(request.Options.Kind)(request, environment, output);
}
