// --watch and --if-different: a loader that follows the build, and that leaves a device alone
// when it already holds the image.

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

constexpr std::chrono::milliseconds PollInterval{50};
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
  // --watch goes with a download, which always names its file.
  const std::string hexPath = settings.HexPath.value_or(std::string());
  DownloadSettings round = settings;
  round.HexFileRecords.reset();
  std::vector<uint8_t> loadedBytes;  // the version the rounds load
  FileStamp seen = StampOf(hexPath);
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
  output.Note("Watching " + hexPath + "; Ctrl-C ends.");
  while (interrupts == nullptr || interrupts->load() == 0) {
    const FileStamp stamp = StampOf(hexPath);
    if (!(stamp == seen)) {
      seen = stamp;
      seenAt = Clock::now();
      changePending = stamp.Exists;
    }
    if (changePending && Clock::now() - seenAt >= settle) {
      changePending = false;
      RunHexFile file = ReadRunHexFile(hexPath, true);
      if (const std::string& error = file.Error; !error.empty()) {
        output.Error(error);
        if (!file.Detail.empty()) output.Detail(file.Detail);
        lastCode = ecHexFile;
        // Refused before any device is touched, as a download refuses it.
        if (settings.Events != nullptr) {
          settings.Events->Result(nullptr, ecHexFile, RunOutcomeName(roHexError), error, 0);
        }
      } else if (!round.HexFileRecords || file.Bytes != loadedBytes) {
        round.HexFileRecords = std::move(file.Records);
        loadedBytes = std::move(file.Bytes);
        if (trigger != "start") trigger = "file";
        changedAt = stamp.Time;
      }
    }
    const bool nowPresent = !Bootloaders(hid.Enumerate()).empty();
    if (nowPresent && !present && trigger.empty()) trigger = "device";
    present = nowPresent;
    if (trigger.empty() || !present || !round.HexFileRecords) {
      std::this_thread::sleep_for(PollInterval);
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
    if (finished) finished(record, loadedBytes, *round.HexFileRecords);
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
