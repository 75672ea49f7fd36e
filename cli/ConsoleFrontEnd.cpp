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
const char* const DefaultTimeoutText = "30";  // seconds
constexpr double MaxSeconds = 1e6;
constexpr double MinTimeoutSeconds = 0.001;

// One device per --simulate, each with a location and a serial number of its own: those the
// profile gives, else 1-1, 1-2, ... and SIM0001, SIM0002, ... in order. Empty when they load;
// otherwise why not.
std::string LoadSimulatedDevices(const ParsedCommandLine& parsed,
                                 std::vector<SimulatedDeviceConfig>& devices) {
  if (!parsed.IsSet("simulate")) return {};
  const std::vector<std::string>& values = parsed.Options.at("simulate");
  for (size_t index = 0; index < values.size(); ++index) {
    SimulatedDeviceConfig config = DefaultSimulatedProfile();
    if (!values[index].empty()) {
      const SimulatedProfile profile = LoadSimulatedProfile(values[index]);
      if (!profile.Valid) return "profile refused: " + profile.Error;
      config = profile.Config;
    }
    if (!config.Location) config.Location = "1-" + std::to_string(index + 1);
    if (!config.Serial) {
      std::array<char, 32> serial{};
      std::snprintf(serial.data(), serial.size(), "SIM%04zu", index + 1);
      config.Serial = serial.data();
    }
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

// The checks of the command line that choose the mode; the mode's own checks follow in its
// file. Returns a usage error's code, or none with `request` filled.
std::optional<int> ChooseMode(const ConsoleEnvironment& environment, RunRequest& request) {
  const ParsedCommandLine& parsed = request.Parsed;
  const bool list = parsed.IsSet("list");
  const bool check = parsed.IsSet("check");
  const std::vector<std::string>& files = parsed.Files;
  if (list && check) return UsageError(environment, "--list and --check do not go together.");
  if (list && !files.empty()) return UsageError(environment, "--list takes no FILE.hex.");
  std::optional<ContentsKind> contents;
  for (const auto& [name, mode] :
       {std::pair{"info", imInfo}, std::pair{"verify", imVerify}, std::pair{"read", imRead}}) {
    if (!parsed.IsSet(name)) continue;
    if (contents || list || check) {
      return UsageError(environment,
                        "Only one of --list, --check, --info, --verify and --read, please.");
    }
    if (!files.empty()) {
      return UsageError(environment, std::string("--") + name + " takes no " +
                                         (mode == imInfo ? "" : "other ") + "FILE.hex.");
    }
    contents = mode;
  }
  if (parsed.IsSet("read-all") && contents != imRead) {
    return UsageError(environment, "--read-all goes with --read.");
  }
  const bool erase = parsed.IsSet("erase");
  if (const std::string refused = EraseRefusal(parsed, contents.has_value()); !refused.empty()) {
    return UsageError(environment, refused);
  }
  if (!list && !contents && !erase && files.size() != 1) {
    return UsageError(environment,
                      files.empty() ? "No FILE.hex given." : "Only one FILE.hex, please.");
  }
  if (const std::string refused = RefusedCombination(parsed); !refused.empty()) {
    return UsageError(environment, refused);
  }
  const bool station = parsed.IsSet("all") || parsed.IsSet("station");
  if (list) {
    request.Mode = rmList;
  } else if (check) {
    request.Mode = rmCheck;
  } else if (contents) {
    request.Mode = rmContents;
    request.Contents = *contents;
  } else {
    request.Mode = station ? rmStation : rmDownload;
  }
  if (!list && !contents && !erase) request.Download.HexPath = files.front();
  request.Download.EraseOnly = erase;
  request.Download.IfDifferent = parsed.IsSet("if-different");
  request.Download.Watch = parsed.IsSet("watch");
  return std::nullopt;
}

// What every mode shares: the waits, the simulated devices, the device selector.
std::optional<int> ReadCommonOptions(const ConsoleEnvironment& environment, RunRequest& request) {
  const ParsedCommandLine& parsed = request.Parsed;
  DownloadSettings& settings = request.Download;
  settings.ProgramPath = environment.ProgramPath;
  if (parsed.IsSet("wait")) {
    settings.WaitSeconds = std::numeric_limits<double>::infinity();
    if (const std::optional<std::string> value = parsed.Value("wait")) {
      settings.WaitSeconds = ParseSeconds(*value, 0, MaxSeconds);
      if (!settings.WaitSeconds) {
        return UsageError(environment,
                          "--wait=SECONDS takes a number from 0 to 1000000, not '" + *value + "'.");
      }
    }
  }
  const std::string timeoutText =
      parsed.IsSet("timeout") ? parsed.Options.at("timeout").back() : DefaultTimeoutText;
  // Below a millisecond no reply could ever come in time.
  const std::optional<double> timeout = ParseSeconds(timeoutText, MinTimeoutSeconds, MaxSeconds);
  if (!timeout) {
    return UsageError(environment,
                      "--timeout takes a number from 0.001 to 1000000, not '" + timeoutText + "'.");
  }
  settings.TimeoutSeconds = *timeout;
  if (const std::string refused = LoadSimulatedDevices(parsed, request.Simulated);
      !refused.empty()) {
    return UsageError(environment, refused);
  }
  if (parsed.IsSet("device")) {
    std::string error;
    request.Selector = ParseDeviceSelector(parsed.Options.at("device").back(), error);
    if (!request.Selector) return UsageError(environment, error);
  }
  return std::nullopt;
}

// The plan of the run's files, inputs and outputs, made once the profiles are read (they name
// files too) and before any device is touched.
std::optional<int> CheckRunFiles(const ConsoleEnvironment& environment, const RunRequest& request) {
  std::vector<std::string> contents;
  for (const SimulatedDeviceConfig& device : request.Simulated) {
    if (!device.ContentsPath.empty()) contents.push_back(device.ContentsPath);
  }
  const bool bench = request.Mode == rmStation;
  if (const std::string shared = SharedPathRefusal(request.Parsed, bench, contents);
      !shared.empty()) {
    return UsageError(environment, shared);
  }
  return std::nullopt;
}

}  // namespace

int UsageError(const ConsoleEnvironment& environment, const std::string& text) {
  environment.Err << "error: " << EscapedText(text) << "\nTry '" << ProgramName << " --help'.\n";
  return ecUsage;
}

std::optional<int> OpenTrace(const ParsedCommandLine& parsed, const ConsoleEnvironment& environment,
                             std::optional<ReportTraceFile>& trace) {
  if (!parsed.IsSet("trace")) return std::nullopt;
  const std::string tracePath = parsed.Options.at("trace").back();
  trace.emplace(tracePath);
  if (trace->IsOpen()) return std::nullopt;
  return UsageError(environment,
                    "cannot write the trace file " + tracePath + ": " + trace->Error() + ".");
}

std::unique_ptr<HidLayer> MakeProgramHidLayer(const std::vector<SimulatedDeviceConfig>& simulated) {
  if (simulated.empty()) return std::make_unique<HidapiLayer>();
  if (simulated.size() == 1) {
    return std::make_unique<SimulatedHidLayer>(std::make_shared<SimulatedDevice>(simulated[0]));
  }
  auto layer = std::make_unique<SimulatedHidLayer>();
  for (size_t index = 0; index < simulated.size(); ++index) {
    layer->AddDevice(std::string(SimulatedHidLayer::BootloaderPath) + std::to_string(index + 1),
                     std::make_shared<SimulatedDevice>(simulated[index]));
  }
  return layer;
}

int RunConsoleLoader(const std::vector<std::string>& arguments,
                     const ConsoleEnvironment& environment) {
  RunRequest request;
  request.Parsed = ParseCommandLine(arguments, ConsoleOptions());
  const ParsedCommandLine& parsed = request.Parsed;
  if (!parsed.Error.empty()) return UsageError(environment, parsed.Error);
  if (parsed.IsSet("help")) {
    environment.Out << ConsoleHelpText();
    return ecVerified;
  }
  if (parsed.IsSet("version")) {
    environment.Out << ProgramName << ' ' << VersionText << '\n';
    return ecVerified;
  }
  if (const std::optional<int> refused = ChooseMode(environment, request)) return *refused;
  if (const std::optional<int> refused = ReadCommonOptions(environment, request)) return *refused;
  if (const std::optional<int> refused = CheckRunFiles(environment, request)) return *refused;

  if (parsed.IsSet("json")) return RunWithJsonEvents(request, environment);
  ConsoleOutput output(environment.Err, environment.ErrIsTerminal, parsed.IsSet("quiet"));
  return RunMode(request, environment, output);
}

int RunMode(const RunRequest& request, const ConsoleEnvironment& environment,
            ConsoleOutput& output) {
  switch (request.Mode) {
    case rmList:
      return ListMode(request, environment, output);
    case rmCheck:
      return CheckMode(request, environment, output);
    case rmContents:
      return ContentsMode(request, environment, output);
    case rmDownload:
    case rmStation:
      return DownloadMode(request, environment, output);
  }
  return ecUsage;
}
