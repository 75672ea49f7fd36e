#include <filesystem>
#include <optional>

#include "cli/ConsoleOutput.h"
#include "cli/DownloadLog.h"
#include "cli/Modes.h"
#include "cli/StationRun.h"
#include "core/image/HexFile.h"

namespace {

// Where the per-device trace files go.
std::string TraceFolder(const std::string& tracePath) {
  const std::filesystem::path folder = std::filesystem::path(tracePath).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

int DownloadMode(const RunRequest& request, const ConsoleEnvironment& environment,
                 ConsoleOutput& output) {
  const ParsedCommandLine& parsed = request.Parsed;
  const std::optional<DeviceSelector>& selector = request.Selector;
  DownloadSettings settings = request.Download;
  // A log that cannot be written refuses the run before any device is touched.
  std::optional<DownloadLog> log;
  if (parsed.IsSet("log")) {
    const std::string logPath = parsed.Options.at("log").back();
    log.emplace(logPath);
    if (!log->IsOpen()) {
      return UsageError(environment, "cannot write the log " + logPath + ": " + log->Error() + ".");
    }
  }
  const bool bench = request.Mode == rmStation;
  settings.IfDifferent = parsed.IsSet("if-different");
  std::optional<ReportTraceFile> trace;
  if (bench && parsed.IsSet("trace")) {
    // One file per device, made when its download starts: its folder must be there now.
    const std::string folder = TraceFolder(parsed.Options.at("trace").back());
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      return UsageError(environment, "cannot write the trace files in " + folder + ": " +
                                         (error ? error.message() : "not a folder") + ".");
    }
  } else {
    if (const std::optional<int> refused = OpenTrace(parsed, environment, trace)) return *refused;
    if (trace) settings.Trace = &*trace;
  }
  // Read once, for every device. The reader checks every line whatever the map: with none, it
  // reads the file and places nothing. --watch reads every version itself.
  const bool watch = parsed.IsSet("watch");
  std::optional<std::vector<uint8_t>> hexBytes = ReadHexFileBytes(settings.HexPath);
  if (!hexBytes && !watch) {
    output.Error(HexLoadErrorText(hrCannotOpen));
    return ecHexFile;
  }
  MemoryMap noMap;
  if (const HexLoadResult result = hexBytes ? LoadHexText(*hexBytes, noMap) : hrCannotOpen;
      result != hrLoaded && !watch) {
    output.Error(HexLoadErrorText(result));
    return ecHexFile;
  }
  settings.HexBytes = std::make_shared<const std::vector<uint8_t>>(
      hexBytes ? std::move(*hexBytes) : std::vector<uint8_t>{});
  const HexFileFacts hex = DescribeHexFile(settings.HexPath, *settings.HexBytes);

  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(request.Simulated);
  if (bench) {
    StationSettings stationSettings;
    stationSettings.Download = settings;
    if (parsed.IsSet("trace")) stationSettings.TracePath = parsed.Options.at("trace").back();
    stationSettings.Log = log ? &*log : nullptr;
    stationSettings.Hex = hex;
    stationSettings.Station = parsed.IsSet("station");
    stationSettings.All = parsed.IsSet("all");
    stationSettings.Selector = selector;
    stationSettings.Terminal = environment.ErrIsTerminal;
    stationSettings.Quiet = parsed.IsSet("quiet");
    if (stationSettings.Station && environment.CatchInterrupts) {
      stationSettings.Interrupts = environment.CatchInterrupts();
    }
    return RunStation(*hid, stationSettings, environment.Out, environment.Err);
  }

  std::optional<SelectedHidLayer> selected;
  if (selector) {
    // A serial number two devices share names neither.
    const std::vector<HidInterface> matching = MatchingBootloaders(*hid, *selector);
    if (matching.size() > 1) {
      output.Error(selector->Text() + " matches " + std::to_string(matching.size()) + " devices: " +
                   DescribeDevices(matching) + ". Choose one by usb:LOCATION or by its path.");
      return ecDeviceNotFound;
    }
    selected.emplace(
        *hid, [selector](const HidInterface& candidate) { return selector->Matches(candidate); });
    settings.ExplainNotFound = [&hid, selector] {
      return "Nothing attached matches --device " + selector->Text() +
             ". Attached: " + DescribeDevices(Bootloaders(hid->Enumerate())) + ".";
    };
  }
  HidLayer& chosen = selected ? static_cast<HidLayer&>(*selected) : *hid;
  if (watch) {
    const std::atomic<int>* interrupts =
        environment.CatchInterrupts ? environment.CatchInterrupts() : nullptr;
    return WatchMode(chosen, settings, interrupts, output,
                     [&log, &output, &settings](const DownloadRecord& record,
                                                const std::vector<uint8_t>& bytes) {
                       if (log && !log->Append(DownloadLogLine(
                                      record, DescribeHexFile(settings.HexPath, bytes), bytes))) {
                         output.Error("cannot write the log " + log->Path() + ": " +
                                      log->Error() + ".");
                       }
                     });
  }
  const std::shared_ptr<const std::vector<uint8_t>> bytes = settings.HexBytes;
  EventLoop loop;
  const std::unique_ptr<ConsoleDownloadTask> download =
      MakeConsoleDownload(chosen, output, std::move(settings), loop);
  download->Start([&loop](int code) { loop.Exit(code); });
  const int code = loop.Run();
  if (log && !log->Append(DownloadLogLine(download->Record(), hex, *bytes))) {
    output.Error("cannot write the log " + log->Path() + ": " + log->Error() + ".");
  }
  return code;
}
