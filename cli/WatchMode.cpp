// --watch and --if-different: a loader that follows the build, and that leaves a device alone
// when it already holds the image.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/ConsoleOutput.h"
#include "cli/DownloadLog.h"
#include "cli/Interrupts.h"
#include "cli/JsonEvents.h"
#include "cli/Modes.h"
#include "cli/RunChecks.h"
#include "core/run/Interruptions.h"
#include "core/device/BootloaderSearch.h"
#include "core/image/HexFile.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds InterruptPollInterval{50};
// A round hears Ctrl-C within this.
// How long FILE.hex must keep its size and time before it is taken: a build tool writing it in
// pieces has finished by then. LOADER_WATCH_SETTLE_MS changes it (tests make it short).
constexpr std::chrono::milliseconds DefaultSettle{300};

std::chrono::milliseconds SettleTime() {
  if (const char* text = std::getenv("LOADER_WATCH_SETTLE_MS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0 && value <= 60000) {
      return std::chrono::milliseconds(value);
    }
  }
  return DefaultSettle;
}

// What tells that a file was written: its size and time, and whether it is there at all. A
// rename puts another file in its place: it has a time of its own.
struct FileStamp {
  bool Exists = false;
  uintmax_t Size = 0;
  std::filesystem::file_time_type Time{};
  bool operator==(const FileStamp&) const = default;
};

// The stamps of all the files: one that changes is a new version of the set.
std::vector<FileStamp> StampsOf(const std::vector<std::string>& paths);

FileStamp StampOf(const std::string& path) {
  std::error_code error;
  FileStamp stamp;
  stamp.Size = std::filesystem::file_size(path, error);
  if (error) return {};
  stamp.Time = std::filesystem::last_write_time(path, error);
  if (error) return {};
  stamp.Exists = true;
  return stamp;
}

std::vector<FileStamp> StampsOf(const std::vector<std::string>& paths) {
  std::vector<FileStamp> stamps;
  stamps.reserve(paths.size());
  for (const std::string& path : paths) stamps.push_back(StampOf(path));
  return stamps;
}

// Every file is there.
bool AllExist(const std::vector<FileStamp>& stamps) {
  return std::all_of(stamps.begin(), stamps.end(),
                     [](const FileStamp& stamp) { return stamp.Exists; });
}

// The newest write among the files: the change a round follows.
std::filesystem::file_time_type NewestTime(const std::vector<FileStamp>& stamps) {
  std::filesystem::file_time_type newest{};
  for (const FileStamp& stamp : stamps) newest = std::max(newest, stamp.Time);
  return newest;
}

// One download on an event loop of its own, as a download without --watch runs.
DownloadRecord RunDownload(HidLayer& hid, const DownloadSettings& settings, ConsoleOutput& output) {
  EventLoop loop;
  const std::unique_ptr<ConsoleDownloadTask> download =
      MakeConsoleDownload(hid, output, settings, loop);
  download->Start([&loop](int code) { loop.Exit(code); });
  if (const std::atomic<int>* interrupts = settings.Interrupts) {
    WatchInterruptions(loop, *interrupts,
                       [&download](int /*count*/) { download->Interrupt(InterruptExitCode()); });
  }
  loop.Run();
  return download->Record();
}

std::string ClockText() {
  // "10:21:03.250Z" out of "2026-12-16T10:21:03.250Z".
  return UtcTimeText(std::chrono::system_clock::now()).substr(11);
}

}  // namespace

int WatchMode(HidLayer& hid, const DownloadSettings& settings, const std::atomic<int>* interrupts,
              ConsoleOutput& output, const RoundFinished& finished) {
  const std::chrono::milliseconds settle = SettleTime();
  // --watch goes with a download, which always names its files; all are read anew together.
  const std::vector<std::string>& hexPaths = settings.HexPaths;
  DownloadSettings round = settings;
  round.HexFileRecords.reset();
  std::vector<std::vector<uint8_t>> loadedBytes;  // the version the rounds load
  std::vector<HexFileFacts> loadedFiles;
  std::vector<FileStamp> seen = StampsOf(hexPaths);
  Clock::time_point seenAt = Clock::now();
  // The file is read here, as every later version is: one that cannot be read is waited out.
  bool changePending = true;
  // What starts the next round: the start itself, a new file, the device back.
  std::string trigger = "start";
  // The time of the version the next round loads; the epoch when none is waiting.
  std::filesystem::file_time_type changedAt{};
  bool present = false;
  int rounds = 0;
  int lastCode = ecVerified;
  bool roundInterrupted = false;
  output.Note("Watching " + ImageFilesName(hexPaths) + "; Ctrl-C ends.");
  while (interrupts == nullptr || interrupts->load() == 0) {
    const std::vector<FileStamp> stamps = StampsOf(hexPaths);
    if (stamps != seen) {
      seen = stamps;
      seenAt = Clock::now();
      changePending = AllExist(stamps);
    }
    if (changePending && Clock::now() - seenAt >= settle) {
      changePending = false;
      RunImageFiles file = ReadRunImageFiles(hexPaths, true);
      if (const std::string& error = file.Error; !error.empty()) {
        output.Error(error);
        if (!file.Detail.empty()) output.Detail(file.Detail);
        lastCode = ExitCodeOf(file.Refusal);
        // Refused before any device is touched, as a download refuses it.
        if (settings.Events != nullptr) {
          settings.Events->Result(nullptr, lastCode, RunOutcomeName(file.Refusal), error, 0);
        }
      } else if (!round.HexFileRecords || file.Bytes != loadedBytes) {
        round.HexFileRecords = std::move(file.Records);
        loadedBytes = std::move(file.Bytes);
        loadedFiles = std::move(file.Files);
        if (settings.Events != nullptr) settings.Events->Files(loadedFiles);
        if (trigger != "start") trigger = "file";
        changedAt = NewestTime(stamps);
      }
    }
    const bool nowPresent = !Bootloaders(hid.Enumerate()).empty();
    if (nowPresent && !present && trigger.empty()) trigger = "device";
    present = nowPresent;
    if (trigger.empty() || !present || !round.HexFileRecords) {
      std::this_thread::sleep_for(InterruptPollInterval);
      continue;
    }

    ++rounds;
    // From the file's last write to this round's start: what a developer waits after a build.
    std::optional<double> changeSeconds;
    if (trigger == "file" && changedAt != std::filesystem::file_time_type{}) {
      const auto written = std::chrono::file_clock::to_sys(changedAt);
      changeSeconds =
          std::chrono::duration<double>(std::chrono::system_clock::now() - written).count();
    }
    JsonEventWriter::Json event = JsonEventWriter::Event("round");
    event["round"] = rounds;
    event["trigger"] = trigger;
    if (changeSeconds) event["changeSeconds"] = std::round(*changeSeconds * 1000) / 1000;
    if (settings.Events != nullptr) settings.Events->Write(event);
    const DownloadRecord record = RunDownload(hid, round, output);
    const int code = record.ExitCode;
    const std::string& text = record.Result;
    roundInterrupted = record.InterruptedIn.has_value();
    if (finished) finished(record, loadedFiles, *round.HexFileRecords);
    lastCode = code;
    std::string line = ClockText();
    line += " round " + std::to_string(rounds) + " (" + trigger + "): ";
    line += text + " (exit code " + std::to_string(code) + ")";
    output.Note(line);
    trigger.clear();
    changedAt = {};
    // The download held the device: it is seen again, present or not, from here.
    present = !Bootloaders(hid.Enumerate()).empty();
  }
  // Ended by a signal: the run was interrupted. A round it stopped has said so; between
  // rounds the run says it itself.
  if (interrupts == nullptr || interrupts->load() == 0) return lastCode;
  const int code = InterruptExitCode();
  if (!roundInterrupted && settings.Events != nullptr) {
    settings.Events->Result(nullptr, code, RunOutcomeName(InterruptOutcome()), InterruptedText, 0);
  }
  return code;
}
