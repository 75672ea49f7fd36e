#include <filesystem>
#include <optional>

#include "cli/ConsoleOutput.h"
#include "cli/DownloadLog.h"
#include "cli/ImageAdditionInputs.h"
#include "cli/JsonEvents.h"
#include "cli/Modes.h"
#include "cli/OutputPaths.h"
#include "cli/RunChecks.h"
#include "cli/RunGuards.h"
#include "cli/StationRun.h"
#include "core/image/HexFile.h"

namespace {

// Where the per-device trace files go.
std::string TraceFolder(const std::string& tracePath) {
  const std::filesystem::path folder = std::filesystem::path(tracePath).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

// --log FILE: one that cannot be written refuses the run before any device is touched.
std::optional<int> OpenLog(const RunOptions& options, const ConsoleEnvironment& environment,
                           std::optional<DownloadLog>& log) {
  if (!options.LogPath) return std::nullopt;
  const std::string& logPath = *options.LogPath;
  log.emplace(logPath);
  if (log->IsOpen()) return std::nullopt;
  return UsageError(environment, "cannot write the log " + logPath + ": " + log->Error() + ".");
}

// --backup FILE: where it goes, and a file that cannot be written there refuses the run before
// any device is touched; it is written once the kept data has been read. One that exists is
// never replaced: it may hold the only copy of a board's data, from a download that did not
// finish, and a second run would back up the erased data over it.
std::optional<int> CheckBackup(const RunOptions& options, const ConsoleEnvironment& environment,
                               DownloadSettings& settings) {
  if (!options.BackupPath) return std::nullopt;
  ReadTarget target = CheckHexOutput(*options.BackupPath);
  if (!target.Error.empty()) return UsageError(environment, target.Error + ".");
  if (std::error_code error; std::filesystem::exists(target.Path, error)) {
    return UsageError(environment,
                      "--backup " + *options.BackupPath +
                          " exists already: it may hold the kept data of a download that did not "
                          "finish. Put it back (" +
                          RestoreCommand(settings.HexPaths, *options.BackupPath) +
                          ") or move it away, then download again.");
  }
  settings.Backup = std::move(target);
  settings.BackupName = options.BackupPath;
  return std::nullopt;
}

// A station writes one trace per device, made when its download starts: the folder must be
// there now.
std::optional<int> CheckTraceFolder(const RunOptions& options,
                                    const ConsoleEnvironment& environment) {
  if (!options.TracePath) return std::nullopt;
  const std::string folder = TraceFolder(*options.TracePath);
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return std::nullopt;
  return UsageError(environment, "cannot write the trace files in " + folder + ": " +
                                     (error ? error.message() : "not a folder") + ".");
}

// Reads FILE.hex and the files after it once, for every device and every log line: their
// combined records are placed into each device's map. The reader checks every line whatever the
// map, and two files over one byte are refused, so a broken set of files never reaches a device.
// The files' bytes are kept only for the digests (the log's, the events', the manifest's).
std::optional<int> ReadHexFiles(DownloadSettings& settings, bool hashed,
                                const std::optional<RunManifest>& manifest, ConsoleOutput& output,
                                std::vector<HexFileFacts>& facts) {
  // --watch reads every version of the files itself, and waits out one it cannot read.
  if (settings.EraseOnly || settings.Watch) {
    settings.HexFileRecords = std::make_shared<const HexRecords>();
    return std::nullopt;
  }
  RunImageFiles files = ReadRunImageFiles(settings.HexPaths, hashed || manifest.has_value());
  if (!files.Records) {
    const int code = output.End(files.Refusal, files.Error);
    if (!files.Detail.empty()) output.Detail(files.Detail);
    return code;
  }
  if (manifest) {
    // The manifest names the first file, the others are placed beside it: the digest of exactly
    // its bytes placed, before any device is looked for.
    const std::string& hexPath = settings.HexPaths.front();
    if (const std::optional<std::string> refused =
            DigestRefusal(*manifest, hexPath, files.Bytes.front())) {
      return output.End(roDigestDiffers, *refused);
    }
    settings.Manifest = manifest->Facts();
    settings.ExpectedMap = manifest->Manifest->MemoryMap;
    output.Note(ManifestCheckedText(*manifest, hexPath));
    if (settings.Events != nullptr) WriteManifestEvent(*settings.Events, *manifest, hexPath);
  }
  settings.HexFileRecords = std::move(files.Records);
  facts = std::move(files.Files);
  if (settings.Events != nullptr) settings.Events->Files(facts);
  return std::nullopt;
}

int StationMode(const RunRequest& request, const ConsoleEnvironment& environment,
                const DownloadSettings& settings, DownloadLog* log,
                const LoggedFiles& files, ConsoleOutput& output) {
  const RunOptions& options = request.Options;
  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(request.Simulated);
  StationSettings stationSettings;
  stationSettings.Download = settings;
  stationSettings.TracePath = options.TracePath;
  stationSettings.Files = std::make_shared<const FilePlan>(RunFilePlan(options, request.Simulated));
  stationSettings.Log = log;
  stationSettings.Placed = files;
  stationSettings.Station = options.Station;
  stationSettings.All = options.All;
  stationSettings.Selector = options.Device;
  stationSettings.Terminal = environment.ErrIsTerminal;
  stationSettings.Quiet = options.Quiet;
  if (environment.CatchInterrupts) stationSettings.Interrupts = environment.CatchInterrupts();
  return output.EndSaid(RunStation(*hid, stationSettings, environment.Out, environment.Err));
}

// One download, to the first bootloader or the one --device names; its log line and the
// trace's and the log's write errors afterwards.
int SingleDownload(const RunRequest& request, const ConsoleEnvironment& environment,
                   DownloadSettings settings, DownloadLog* log,
                   const LoggedFiles& files, ConsoleOutput& output) {
  const RunOptions& options = request.Options;
  // Only now that the file has been read: a run that stopped at the file leaves an earlier
  // trace as it was.
  std::optional<ReportTraceFile> trace;
  if (const std::optional<int> refused = OpenTrace(options, environment, trace)) return *refused;
  if (trace) settings.Trace = &*trace;
  if (environment.CatchInterrupts) settings.Interrupts = environment.CatchInterrupts();

  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(request.Simulated);
  std::optional<SelectedHidLayer> selected;
  if (const std::optional<DeviceSelector>& selector = request.Options.Device) {
    // A serial number two devices share names neither.
    const std::vector<HidInterface> matching = MatchingBootloaders(*hid, *selector);
    if (matching.size() > 1) {
      return output.End(roNotFound, selector->Text() + " matches " +
                                        std::to_string(matching.size()) +
                                        " devices: " + DescribeDevices(matching) +
                                        ". Choose one by usb:LOCATION or by its path.");
    }
    selected.emplace(
        *hid, [selector](const HidInterface& candidate) { return selector->Matches(candidate); });
    settings.ExplainNotFound = [&hid, selector] {
      return "Nothing attached matches --device " + selector->Text() +
             ". Attached: " + DescribeDevices(Bootloaders(hid->Enumerate())) + ".";
    };
  }
  if (settings.EraseOnly && !selected) {
    // Erasing on purpose the first board found, among several, would wipe one by chance.
    if (const std::vector<HidInterface> present = Bootloaders(hid->Enumerate());
        present.size() > 1) {
      return output.End(roNotFound, "--erase finds " + std::to_string(present.size()) +
                                        " devices: " + DescribeDevices(present) +
                                        ". Choose one with --device.");
    }
  }
  HidLayer& chosen = selected ? static_cast<HidLayer&>(*selected) : *hid;
  if (settings.Watch) {
    return WatchMode(chosen, settings, settings.Interrupts, output,
                     [&](const DownloadRecord& record, const std::vector<HexFileFacts>& roundFiles,
                         const HexRecords& /*records*/) {
                       if (log != nullptr &&
                           !log->Append(DownloadLogLine(record, {roundFiles, files.AddedFiles}))) {
                         // The round's own result has been given; the watch goes on.
                         output.Error(WriteFailureText(log->Path(), log->Error()));
                       }
                     });
  }
  EventLoop loop;
  const std::unique_ptr<ConsoleDownloadTask> download =
      MakeConsoleDownload(chosen, output, std::move(settings), loop);
  download->Start([&loop](int code) { loop.Exit(code); });
  WatchInterrupts(environment, loop, *download);
  // The download's own result said how it went on the device; a record it could not keep is
  // the run's last word (WriteFailed ends the run with it).
  int code = loop.Run();
  if (log != nullptr && !log->Append(DownloadLogLine(download->Record(), files))) {
    code = WriteFailed(output, log->Path(), log->Error(), code);
  }
  if (trace) {
    if (const std::string failure = trace->WriteError(); !failure.empty()) {
      code = WriteFailed(output, *options.TracePath, failure, code);
    }
  }
  return code;
}

}  // namespace

int DownloadMode(const RunRequest& request, const ConsoleEnvironment& environment,
                 ConsoleOutput& output) {
  if (request.Manifest && !request.Manifest->Manifest) {
    return output.End(roManifestError, request.Manifest->Error);
  }
  const bool station = request.Options.Bench();
  std::optional<DownloadLog> log;
  if (const std::optional<int> refused = OpenLog(request.Options, environment, log)) {
    return *refused;
  }
  if (station) {
    if (const std::optional<int> refused = CheckTraceFolder(request.Options, environment)) {
      return *refused;
    }
  }
  DownloadSettings settings = request.Download;
  if (const std::optional<int> refused = CheckBackup(request.Options, environment, settings)) {
    return *refused;
  }
  // A counter that holds no number, or a first number too large for its format, refuses the
  // run before any device is touched.
  if (settings.Serials) {
    if (const std::string refused = settings.Serials->Check(); !refused.empty()) {
      return UsageError(environment, refused + ".");
    }
  }
  LoggedFiles files;
  const bool hashed = log.has_value() || settings.Events != nullptr;
  if (const std::optional<int> refused =
          ReadHexFiles(settings, hashed, request.Manifest, output, files.Files)) {
    return *refused;
  }
  // --patch and --bin, once for every device and every round.
  RunAdditions added = ReadRunAdditions(request.Options, log.has_value());
  if (!added.Error.empty()) return output.End(roHexError, added.Error);
  settings.ImageAdditions = std::move(added.Additions);
  files.AddedFiles = std::move(added.Files);
  DownloadLog* const logged = log ? &*log : nullptr;
  if (station) return StationMode(request, environment, settings, logged, files, output);
  return SingleDownload(request, environment, std::move(settings), logged, files, output);
}
