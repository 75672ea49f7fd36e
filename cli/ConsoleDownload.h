#pragma once
// One download of application-loader-cli: the same TMainForm as the window's, with the settings
// this loader chooses (erase only, compare first, a reply time-out), its phases and outcome heard
// as the form's events.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/OutputPaths.h"
#include "core/run/RunOutcome.h"
#include "core/device/TracingHidLayer.h"
#include "core/form/EventLoop.h"
#include "core/form/MainUnit.h"
#include "core/image/HexFile.h"
#include "core/run/DownloadRecord.h"
#include "core/run/FirmwareManifest.h"
#include "core/run/RunSettings.h"
#include "core/run/SerialCounter.h"

class ConsoleOutput;
class JsonEventWriter;

// How one download is run.
struct DownloadSettings : DeviceRunSettings {
  // FILE.hex and the files after it; none with --erase.
  std::vector<std::string> HexPaths;
  // The files, read once before any device is looked for, combined into one image.
  std::shared_ptr<const HexRecords> HexFileRecords;
  // Bytes placed besides the file (--patch, --bin), handed to the form's ImageAdditions; none:
  // the file alone.
  std::shared_ptr<const std::vector<ImageAddition>> ImageAdditions;
  std::string ProgramPath;
  // A further error line after "Cannot find MIRELTA" (what --device looked for and what is
  // attached); empty for none.
  std::function<std::string()> ExplainNotFound;
  // --erase: ends with "Erase Complete", without the program and verify phases.
  bool EraseOnly = false;
  // --json: the download's events go here too; none without.
  JsonEventWriter* Events = nullptr;
  // --if-different: the device is compared with the image first, and left alone when it holds
  // it already.
  bool IfDifferent = false;
  // --watch: FILE.hex is read anew for every round (WatchMode).
  bool Watch = false;
  // --manifest: what the record names of it, and the map it expects (none: any map). A device
  // that answers another map is refused when the map arrives, before its erase.
  std::optional<ManifestFacts> Manifest;
  std::optional<ExpectedMemoryMap> ExpectedMap;
  // --keep: the device's data kept across the erase, saved first to Backup (--backup, checked
  // before any device: CheckHexOutput).
  std::vector<KeptRange> Keep;
  std::optional<ReadTarget> Backup;
  // --backup as the command line gave it, for the messages.
  std::optional<std::string> BackupName;
  // --serial: the board takes its number here when its map comes, and settles it when the
  // download ends; shared by every download of the run. None without.
  std::shared_ptr<SerialNumbering> Serials;
};

// One download of the console front end on an event loop of its own: the loop's thread runs the
// form and waits for the device's next report and the form's next tick itself (no reader
// thread), so a report costs a write and a read.
class ConsoleDownloadTask {
 public:
  virtual ~ConsoleDownloadTask() = default;
  // Starts the download; `done` runs on the loop, with the exit code, once it has ended and let
  // the device go. The task may be destroyed from `done`.
  virtual void Start(std::function<void(int code)> done) = 0;
  // The device is open and the download has not ended yet.
  virtual bool UnderWay() const = 0;
  virtual const DownloadRecord& Record() const = 0;
  // Ctrl-C: stops where it is (the device is left as it is), with the result "interrupted",
  // and ends with `code`. Any thread.
  virtual void Interrupt(int code) = 0;
};

// How the data kept in `backup` goes back onto a device erased by a download of `hexPaths`:
// "application-loader-cli FILE.hex BACKUP.hex", a download of the files and the backup.
std::string RestoreCommand(const std::vector<std::string>& hexPaths, const std::string& backup);

// A download to the first bootloader that `hid` shows (hand it a SelectedHidLayer to choose
// one), drawn on `output`, run on `loop`, which it has to itself. `hid` and `output` must
// outlive it.
std::unique_ptr<ConsoleDownloadTask> MakeConsoleDownload(HidLayer& hid, ConsoleOutput& output,
                                                         DownloadSettings settings,
                                                         EventLoop& loop);
