#include "cli/ConsoleFrontEnd.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <ostream>

#include "cli/BenchRun.h"
#include "cli/DeviceContents.h"
#include "cli/DownloadLog.h"
#include "cli/HexCheck.h"
#include "cli/Interrupts.h"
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
constexpr int BarWidth = 30;
constexpr int NameWidth = 9;
constexpr std::chrono::milliseconds WatchInterval{50};
constexpr std::chrono::milliseconds DevicePollInterval{250};

using Clock = std::chrono::steady_clock;

std::string SecondsText(double seconds) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", seconds);
  return std::string(text.data()) + " s";
}

// One download: the form, its timer, and the watch over the device and its replies.
class ConsoleDownload final : public FormServices,
                              public ConsoleDownloadTask,
                              private ControlObserver {
 public:
  ConsoleDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings, EventLoop& loop);
  ~ConsoleDownload() override;
  ConsoleDownload(const ConsoleDownload&) = delete;
  ConsoleDownload& operator=(const ConsoleDownload&) = delete;

  void Start(std::function<void(int code)> done) override;
  bool UnderWay() const override { return Started && !Finished; }
  const DownloadRecord& Record() const override { return Outcome; }
  void Interrupt(int code) override;

  bool ExecuteOpenDialog(TOpenDialog& dialog) override {
    dialog.FileName = Settings.HexPath;
    return true;
  }
  void ShowError(const std::string& text) override;
  void CloseForm() override {}
  std::string ProgramPath() override { return Settings.ProgramPath; }
  void PostToMainThread(std::function<void()> call) override { Loop.Post(std::move(call)); }
  void StartTimer(int intervalMs, std::function<void()> tick) override {
    Timer1 = Loop.AddTimer(std::chrono::milliseconds(intervalMs), std::move(tick));
  }
  void ImageBuffersUnavailable() override;

 private:
  void ControlChanged(TControl& control) override;
  // Ends the download before the erase report when the file has nothing for the device; true
  // when it did.
  bool StopsBeforeErase(const TControl& control);
  // --erase ends at "Erase Complete"; true when it did.
  bool EndsAfterErase(const TControl& control);
  void Begin();
  void PollForDevice();
  // Clicks "Download Appware". Unless `last`, a device that is not there (yet) is no error.
  void TryDevice(bool last);
  void Watch();
  bool WaitingForReply() const;
  bool BootloaderPresent();
  std::string WhyNotOpenable(const HidInterface& candidate);
  void ExplainUnopenableDevice();
  // Prints "error: <text>"; the first becomes the download's result.
  void Fail(const std::string& text);
  void Finish(int code);
  // Closes the phase under way, if any, and starts `name` ("" for none).
  void EnterPhase(const std::string& name);

  void StopTimer(int& id) {
    if (id != 0) Loop.RemoveTimer(id);
    id = 0;
  }

  // Declared before the form: the reader thread reports into them, and posts to the loop, until
  // the form is gone.
  const DownloadSettings Settings;
  std::atomic<Clock::rep> LastReportTicks;
  std::atomic<uint64_t> ProgramReports = 0;
  ConsoleOutput& Output;
  TracingHidLayer Hid;
  EventLoop& Loop;
  TMainForm Form;
  ConsoleProgress Progress;
  int Timer1 = 0;
  int WatchTimer = 0;
  int DeviceTimer = 0;
  Clock::time_point WaitDeadline;
  bool Started = false;
  bool Finished = false;
  bool QuietNotFound = false;
  bool UnopenableNoted = false;
  // Ended by the loader itself mid-handler: what the form shows afterwards is not drawn.
  bool Silenced = false;
  std::function<void(int)> Done;
  DownloadRecord Outcome;
  std::string Phase;
  Clock::time_point PhaseStart;
  // Closed by Finish; a posted call that comes after the task is gone finds it expired.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
};

ConsoleDownload::ConsoleDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings,
                                 EventLoop& loop)
    : Settings(std::move(settings)),
      LastReportTicks(Clock::now().time_since_epoch().count()),
      Output(output),
      Hid(hid,
          [this](char direction, std::span<const uint8_t> bytes) {
            if (Settings.Trace != nullptr) Settings.Trace->Write(direction, bytes);
            if (direction == '>' && bytes.size() > CommandByte && bytes[CommandByte] == bcProgram) {
              ProgramReports.fetch_add(1, std::memory_order_relaxed);
            }
            LastReportTicks.store(Clock::now().time_since_epoch().count());
          }),
      Loop(loop),
      Form(*this, Hid, nullptr),
      Progress(Form, output) {
  Form.HexFileContents = Settings.HexBytes;
}

ConsoleDownload::~ConsoleDownload() {
  StopTimer(Timer1);
  StopTimer(WatchTimer);
  StopTimer(DeviceTimer);
  Form.FormClose();
}

void ConsoleDownload::Start(std::function<void(int code)> done) {
  Done = std::move(done);
  Outcome.Start = std::chrono::system_clock::now();
  // FormCreate starts the window's timer, which moves the erase bar and starts the program phase.
  Form.FormCreate();
  for (TControl* control : Form.Controls()) control->SetObserver(this);
  Form.LoadFirmwareButtonClick();
  WatchTimer = Loop.AddTimer(WatchInterval, [this] { Watch(); });
  Loop.Post([this, alive = std::weak_ptr<bool>(Alive)] {
    if (!alive.expired()) Begin();
  });
}

void ConsoleDownload::Begin() {
  if (!Settings.WaitSeconds) {
    TryDevice(true);
    return;
  }
  const double seconds = *Settings.WaitSeconds;
  WaitDeadline = std::isinf(seconds) ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
  if (!BootloaderPresent()) {
    Output.Note(std::isinf(seconds)
                    ? "Waiting for the device..."
                    : "Waiting up to " + SecondsText(seconds) + " for the device...");
  }
  PollForDevice();
  if (!Started && !Finished) {
    DeviceTimer = Loop.AddTimer(DevicePollInterval, [this] { PollForDevice(); });
  }
}

void ConsoleDownload::PollForDevice() {
  const bool last = Clock::now() >= WaitDeadline;
  if (last || BootloaderPresent()) TryDevice(last);
  if (Started || Finished) StopTimer(DeviceTimer);
}

void ConsoleDownload::TryDevice(bool last) {
  QuietNotFound = !last;
  Form.DownloadFirmwareButtonClick();
  QuietNotFound = false;
  if (Finished) return;  // another loader holds the device, say
  if (Form.DeviceOpen) {
    Started = true;
    // The form took the first bootloader it was shown.
    for (const HidInterface& candidate : Hid.Enumerate()) {
      if (!MatchesBootloader(candidate.HardwareId)) continue;
      Outcome.Device = candidate;
      break;
    }
    EnterPhase("query");
    return;
  }
  if (last || UnopenableNoted) return;
  // Present but not openable: often the moment before udev grants access. Say why, once.
  for (const HidInterface& candidate : Hid.Enumerate()) {
    if (!MatchesBootloader(candidate.HardwareId)) continue;
    const std::string reason = WhyNotOpenable(candidate);
    Output.Note("The bootloader at " + candidate.Path + " cannot be opened yet" +
                (reason.empty() ? "." : ": " + reason) + " Still waiting.");
    UnopenableNoted = true;
    return;
  }
}

bool ConsoleDownload::BootloaderPresent() {
  for (const HidInterface& candidate : Hid.Enumerate()) {
    if (MatchesBootloader(candidate.HardwareId)) return true;
  }
  return false;
}

// A lost device is the form's own box; only the time-out is watched here.
void ConsoleDownload::Watch() {
  if (!Started || Finished) return;
  const Clock::duration quiet =
      Clock::now() - Clock::time_point(Clock::duration(LastReportTicks.load()));
  if (WaitingForReply() && quiet > std::chrono::duration<double>(Settings.TimeoutSeconds)) {
    Fail("No reply from the device for " + SecondsText(Settings.TimeoutSeconds) + ".");
    Finish(ecDeviceLost);
  }
}

// After the erase-done report the form waits for its own timer, not for the device.
bool ConsoleDownload::WaitingForReply() const {
  switch (Form.LoaderState) {
    case lsQuery:
    case lsVerify:
      return true;
    case lsErase:
      return Form.EraseRunning;
    case lsIdle:
      return false;
  }
  return false;
}

void ConsoleDownload::ShowError(const std::string& text) {
  if (QuietNotFound && text == DeviceNotFoundText) return;
  Fail(text);
  if (text == DeviceNotFoundText) {
    ExplainUnopenableDevice();
    if (Settings.ExplainNotFound) {
      if (const std::string line = Settings.ExplainNotFound(); !line.empty()) Output.Error(line);
    }
  }
  // Every box of the form ends its download; the form shows no text without a code.
  Finish(ExitCodeOfError(text).value_or(ecUsage));
}

void ConsoleDownload::ImageBuffersUnavailable() {
  Fail(BuffersUnavailableText);
  Finish(ecInvalidMemoryMap);
}

std::string ConsoleDownload::WhyNotOpenable(const HidInterface& candidate) {
  // The form opens twice; a later open that worked has cleared the reason of one that failed.
  std::string reason = Hid.LastOpenError();
  for (const HidAccess access : {haWrite, haRead}) {
    if (!reason.empty()) break;
    if (!Hid.Open(candidate.Path, access)) reason = Hid.LastOpenError();
  }
  return reason;
}

void ConsoleDownload::ExplainUnopenableDevice() {
  for (const HidInterface& candidate : Hid.Enumerate()) {
    if (!MatchesBootloader(candidate.HardwareId)) continue;
    const std::string reason = WhyNotOpenable(candidate);
    Output.Error("A bootloader is present at " + candidate.Path + " but cannot be opened" +
                 (reason.empty() ? "." : ": " + reason));
    return;
  }
}

void ConsoleDownload::ControlChanged(TControl& control) {
  if (Silenced || StopsBeforeErase(control)) return;
  Progress.Draw(control);
  if (!Started || !control.Visible()) return;
  if (EndsAfterErase(control)) return;
  if (&control == &Form.EraseProgressBar && Phase == "query") {
    // Shown while the query reply is handled: InReport still holds it.
    Outcome.QueryReply = Form.InReport;
    EnterPhase("erase");
  } else if (&control == &Form.EraseEndLabel) {
    EnterPhase("program");
  } else if (&control == &Form.ProgramEndLabel) {
    EnterPhase("verify");
  } else if (&control == &Form.VerifyEndLabel) {
    if (Outcome.Result.empty()) Outcome.Result = control.Caption();
    Finish(ecVerified);
  }
}

bool ConsoleDownload::StopsBeforeErase(const TControl& control) {
  if (!Started || Settings.EraseOnly || Phase != "query" || &control != &Form.EraseProgressBar ||
      !control.Visible() || !Settings.HexBytes) {
    return false;
  }
  if (ProgrammedBytesPlaced(*Settings.HexBytes, Form.InReport) > 0) return false;
  // The form writes the erase next; without a write handle it writes nothing.
  Outcome.QueryReply = Form.InReport;
  Form.WriteHandle.reset();
  Silenced = true;
  Fail(NothingToLoadText(Settings.HexPath));
  Finish(ecHexFile);
  return true;
}

bool ConsoleDownload::EndsAfterErase(const TControl& control) {
  if (!Settings.EraseOnly || &control != &Form.EraseEndLabel) return false;
  Silenced = true;
  Outcome.Result = control.Caption();
  Finish(ecVerified);
  return true;
}

void ConsoleDownload::Interrupt(int code) {
  if (Finished) return;
  Outcome.InterruptedIn = Phase;
  Outcome.End = std::chrono::system_clock::now();
  Output.Error(Phase.empty() ? std::string("Interrupted.")
                             : "Interrupted in the " + Phase +
                                   " phase: the device is left as it is; download again.");
  Outcome.Result = "interrupted";
  Silenced = true;
  Finish(code);
}

void ConsoleDownload::Fail(const std::string& text) {
  Output.Error(text);
  if (Outcome.Result.empty()) Outcome.Result = text;
}

void ConsoleDownload::EnterPhase(const std::string& name) {
  const Clock::time_point now = Clock::now();
  if (!Phase.empty()) {
    Outcome.PhaseSeconds.emplace_back(Phase,
                                      std::chrono::duration<double>(now - PhaseStart).count());
  }
  Phase = name;
  PhaseStart = now;
}

void ConsoleDownload::Finish(int code) {
  if (Finished) return;
  Finished = true;
  StopTimer(Timer1);
  StopTimer(WatchTimer);
  StopTimer(DeviceTimer);
  EnterPhase("");
  Outcome.ProgramReports = ProgramReports.load();
  Outcome.ExitCode = code;
  // Out of the form's handler before the device is let go and the owner hears of it.
  Loop.Post([this, code, alive = std::weak_ptr<bool>(Alive)] {
    if (alive.expired()) return;
    Form.FormClose();
    Outcome.End = std::chrono::system_clock::now();
    if (Done) Done(code);
  });
}

// Options of the command line, in the order --help lists them.
const std::vector<OptionSpec>& ConsoleOptions() {
  static const std::vector<OptionSpec> options{
      {"simulate", 0, ovOptional, "PROFILE.json",
       "Uses the simulated bootloader device instead of a real one. --simulate=PROFILE.json sets "
       "it up from a profile (memory map, timing, faults, location, serial, when it is "
       "attached). Given more than once, each gives one more simulated device, in order."},
      {"device", 0, ovRequired, "SELECTOR",
       "Downloads to exactly this device: a path (/dev/hidraw3), usb:LOCATION (usb:1-1.4, the "
       "socket it is plugged into) or serial:TEXT. --list shows each device's selector."},
      {"all", 0, ovNone, "",
       "Downloads FILE.hex to every attached bootloader at the same time and ends with a table: "
       "device, result, exit code, seconds. Exit code 0 when every device verified, else 7."},
      {"station", 0, ovNone, "",
       "Runs a station: waits for a board to be attached, downloads, says PASS or FAIL (with the "
       "bell on a terminal), waits until the board is removed, and starts over, until Ctrl-C. "
       "With --all every socket runs its own cycle."},
      {"log", 0, ovRequired, "FILE",
       "Appends one JSON object per download to FILE, one line each (JSON Lines), each line "
       "synced to the disk before the next download."},
      {"wait", 0, ovOptional, "SECONDS",
       "Waits for the device to appear (and to open) instead of failing at once; without a "
       "limit, or at most SECONDS with --wait=SECONDS."},
      {"timeout", 0, ovRequired, "SECONDS",
       "Ends with exit code 5 when a reply that the download waits for has not come for SECONDS "
       "(default 30; fractions allowed)."},
      {"trace", 0, ovRequired, "FILE",
       "Writes every report of the download to FILE, one line each: '> ' and the 65 bytes of a "
       "report written, '< ' and the bytes of a report read, in lower-case hex. Nothing else "
       "goes into FILE. With several devices, one file per device, its location in the name "
       "(trace-1-1.4.txt)."},
      {"list", 0, ovNone, "",
       "Lists the matching devices, one per line: selector, path, USB location, serial number "
       "and hardware ID, tab-separated, '-' for what is not known. Exits."},
      {"check", 0, ovNone, "",
       "Reads FILE.hex against the memory map of the --simulate profile (or of the default "
       "simulated device) without a device, and prints the bytes placed per region, the packets "
       "that hold data and the bytes dropped (outside the map, or written over by a later "
       "record)."},
      {"info", 0, ovNone, "",
       "Asks the device for its memory map and prints it: bytes per packet, bytes per address "
       "unit, and each region's type, start, length in units and in bytes, and whether a "
       "download programs it (type 3 is not programmed), with the device's path and hardware ID. "
       "Nothing is erased or programmed."},
      {"verify", 0, ovRequired, "FILE.hex",
       "Reads FILE.hex as a download would and compares the device with it, without erasing or "
       "programming: every block that holds data in every programmed region, last blocks "
       "included, read back with the download's read-back requests. Ends with 0 when the device "
       "holds the image, or with 4 and \"Download Verify Fail\", the first differing device "
       "address with the expected and the read byte, and the number of blocks that differ."},
      {"read", 0, ovRequired, "OUT.hex",
       "Reads every region of the device (type 3 too) and writes it to OUT.hex as Intel HEX, at "
       "the addresses the loader reads a file from, so that loading OUT.hex gives the device's "
       "image back. Records that hold only blank bytes are left out. OUT.hex appears, or is "
       "replaced, only once it is complete. Nothing is erased or programmed."
       " A symlink is followed and the file it names replaced (the link stays); a replaced file "
       "keeps its mode; a folder, a FIFO or a device is refused; - writes to standard output."},
      {"read-all", 0, ovNone, "", "With --read: keeps the records that hold only blank bytes."},
      {"erase", 0, ovNone, "",
       "Erases the device on purpose, as a download's erase phase does (the erase report, then "
       "the wait for its end), and ends with \"Erase Complete\". Nothing is programmed. Takes "
       "no FILE.hex."},
      {"quiet", 'q', ovNone, "", "Prints only errors."},
      {"help", 'h', ovNone, "", "Shows this help and exits."},
      {"version", 'v', ovNone, "", "Shows the version and exits."},
  };
  return options;
}

// Further forms on "  or:" lines, which help2man puts into the manual page's synopsis.
const char* const HelpUsage = R"(Usage: application-loader-cli [options] FILE.hex
  or:  application-loader-cli --device SELECTOR [options] FILE.hex
  or:  application-loader-cli --all [--station] [--log FILE] [options] FILE.hex
  or:  application-loader-cli --check [--simulate=PROFILE.json] FILE.hex
  or:  application-loader-cli --list [--simulate[=PROFILE.json]]...
  or:  application-loader-cli --info [options]
  or:  application-loader-cli --verify FILE.hex [options]
  or:  application-loader-cli --read OUT.hex [--read-all] [options]
  or:  application-loader-cli --erase [options])";

const char* const HelpDescription = R"(
Loads an application image (Intel HEX) into a MIRELTA device through its USB HID bootloader:
erase, program, verify; the same download as the window's.

Options:
)";

const char* const HelpEpilogue = R"(
Arguments:
  FILE.hex
        The Intel HEX file to load.

Progress goes to standard error: one line per phase (Erase, Program, Verify) with its bar and
percentage, redrawn in place on a terminal; on a pipe or in a file, a plain line when the bar
appears and at every further 10 %. "Erase Complete", "Program Complete" and "Verify Complete"
follow as lines. Every error is a line "error: <text>" with the window's text. The program phase
starts on the one-second tick after the erase, as in the window.

The HEX file is read once before the device is looked for, so a broken file never reaches the
device. Without --device or --all a download touches only the first bootloader found, as the
window does.

Benches:
  Every device has a selector that keeps naming it: usb:LOCATION, the bus and port chain as
  the kernel names it (usb:1-1.4), so the same socket of a bench always has the same name; a
  device with no known location is named by serial:TEXT, else by its path. --list shows them.
  A selector that matches nothing ends with exit code 2 and a line naming what was looked for
  and what is attached.
  --all downloads to every device at once, each on its own reader thread and its own form; the
  file is read once. A terminal shows one line per device, redrawn in place; on a pipe each line
  names its device ("usb:1-2: Program  [###...]  10%"). At the end a table on standard output:
  device, result text, exit code, seconds. Exit code 0 when every device verified, otherwise 7
  ("one or more devices failed") with each device's own code in the table.
  --station waits for a board, downloads, prints a PASS or FAIL line (with the bell on a
  terminal), waits until the board is removed and starts over. With --all every socket runs its
  own cycle; without it one board at a time (the one --device names, if given). The first
  Ctrl-C (SIGINT, SIGTERM) lets running downloads finish, then prints "Passed: N, failed: M" on
  standard output and ends with 0 when none failed, else 7; a second Ctrl-C stops at once and
  names each device left mid-download.
  --log FILE appends one JSON object per download, one line each: start and end (UTC, ISO
  8601), path, location, serial, hardwareId, hexFile, hexSize, hexSha256, regions (type, start,
  length and bytesPlaced of each region of the device's map), programReports, phaseSeconds
  (query, erase, program, verify), result, interruptedIn (only when Ctrl-C or SIGTERM stopped
  the download: the phase it was in) and exitCode. A line is written whole, then synced to
  the disk; loaders appending to one log at once never mix their lines. A log that cannot be
  opened is a usage error before any device is touched.
  One loader per device: a download locks its device (an advisory lock on the hidraw node)
  before its first report and keeps it to the end. A second loader, window or command line,
  finds it locked, writes nothing and ends with exit code 2 and "The device is in use by
  another loader."

  A bench of four sockets that programs boards all day and keeps a record:
    application-loader-cli --all --station --log bench.jsonl firmware.hex

--info, --verify and --read never erase or program. They find the device, wait for it (--wait),
give up after --timeout and write --trace as a download does; --verify shows a Verify bar and
"Verify Complete", --read a Read bar and "Read Complete". A device that goes away meanwhile ends
them with "Lost the device while reading it." and exit code 5; --read then leaves no OUT.hex
behind and an earlier OUT.hex as it was. With two bytes per address unit, OUT.hex holds the six
bytes of address 0x1400 at file addresses 0 to 5, where the loader takes them from.

Without a profile, --simulate gives the default simulated device: 56 bytes per packet, one
byte per address unit, regions 0x1000 (0x7000 units, type 1) and 0x300000 (14 units, type 3),
3 s to erase, 1 ms per report. With one --simulate its path is sim:bootloader; with several,
sim:bootloader1, sim:bootloader2, ... at usb:1-1, usb:1-2, ... with serials SIM0001,
SIM0002, ... unless a profile gives its own. A profile is a JSON object; every field may be
left out:
  bytesPerPacket, bytesPerAddress  0 to 255
  regions                 up to 4 objects {"type": 0-255, "start": ADDRESS, "length": UNITS};
                          numbers, or strings in decimal or "0x" hex
  eraseMs, reportMs       milliseconds the erase keeps the device busy; per report on the link
  disconnectAfterReports  the device drops off after that many reports (written and read)
  silentAfterReports      the device stops answering after that many reports
  corruptReadBackAt       a device address whose read-back returns wrong data
  shortReads              every read returns only that many bytes (1 to 64)
  contents                a HEX file (its path relative to the profile) whose image, read as a
                          download reads it, the device holds from the start
  location, serial        where the device sits ("1-1.4") and its serial number ("" for none)
  appearMs                the device is attached that long after the start (default 0)
  presentMs, absentMs     then stays that long, is removed for absentMs, comes back, and so on

Exit codes:
  0  the download was verified (--list: a device was listed; --check: the file was read;
     --info: the map was shown; --verify: the device holds the image; --read: OUT.hex written;
     --erase: the device was erased)
  1  usage error: unknown option, missing or extra FILE.hex, a bad number, a profile refused,
     a trace file, a log or an OUT.hex that cannot be written, options that do not go together
  2  device not found, or found but not openable (--list: none found); nothing matches
     --device; the device is in use by another loader
  3  HEX file error: cannot open (the file's name and the system's reason follow), bad line
     (1), checksum error (2); a file that places no byte in a region that a download programs
     (a region whose type is not 3), refused after the query and before the erase (download,
     --all, --station, --verify); an input that goes on past 64 MiB of text
  4  "Download Verify Fail": the read-back differs from the image (also --verify)
  5  the device was lost during the download or the read, a reply did not come within
     --timeout, or (--info, --verify, --read) a reply did not answer its request
  6  the device reported a memory map the loader cannot use, or the image buffers for it
     cannot be allocated
  7  --all, --station: one or more devices failed (each device's own code is in the table)
  8  a trace or a log line could not be written in full: "could not write FILE: reason";
     the download (or a station's current download) ended first, a station then stops; a
     download that failed keeps its own code
  130, 143
     stopped by Ctrl-C (SIGINT) or SIGTERM during a download: the log line says "interrupted"
     and the phase; the device is left as it is (erased or half programmed): download again

A trace, a log or OUT.hex that is the same file as FILE.hex, a profile or another output is a
usage error (exit code 1), whatever the spelling. The trace is created only once FILE.hex has
been read. A closed pipe on standard output or error never stops a download. Control characters
in names and texts are shown as \xNN.
)";

int UsageError(const ConsoleEnvironment& environment, const std::string& text) {
  environment.Err << "error: " << EscapedText(text) << "\nTry '" << ProgramName << " --help'.\n";
  return ecUsage;
}

// --trace FILE, when given, in `trace`. A usage error when the file cannot be written.
std::optional<int> OpenTrace(const ParsedCommandLine& parsed, const ConsoleEnvironment& environment,
                             std::optional<ReportTraceFile>& trace) {
  if (!parsed.IsSet("trace")) return std::nullopt;
  const std::string tracePath = parsed.Options.at("trace").back();
  trace.emplace(tracePath);
  if (trace->IsOpen()) return std::nullopt;
  return UsageError(environment,
                    "cannot write the trace file " + tracePath + ": " + trace->Error() + ".");
}

// --info, --verify FILE.hex or --read OUT.hex: the device is read, never written to.
int RunInspection(const ParsedCommandLine& parsed, InspectionMode mode,
                  const DownloadSettings& download,
                  const std::vector<SimulatedDeviceConfig>& simulated,
                  const std::optional<DeviceSelector>& selector,
                  const ConsoleEnvironment& environment, ConsoleOutput& output) {
  InspectionSettings settings;
  settings.Mode = mode;
  if (mode != imInfo) {
    const char* const name = mode == imVerify ? "verify" : "read";
    settings.HexPath = parsed.Value(name).value_or("");
    if (settings.HexPath.empty()) {
      return UsageError(environment, std::string("--") + name + " needs a file name.");
    }
  }
  settings.ReadAll = parsed.IsSet("read-all");
  settings.WaitSeconds = download.WaitSeconds;
  settings.TimeoutSeconds = download.TimeoutSeconds;
  std::optional<ReadTarget> target;
  if (mode == imRead && settings.HexPath != "-") {
    target = ResolveReadTarget(settings.HexPath);
    if (!target->Error.empty()) {
      output.Error(target->Error + ".");
      return ecUsage;
    }
    settings.HexPath = target->Path;
  }
  if (const std::optional<int> refused = RefuseUnreadableHex(settings, output)) return *refused;
  std::optional<ReportTraceFile> trace;
  if (const std::optional<int> refused = OpenTrace(parsed, environment, trace)) return *refused;
  if (trace) settings.Trace = &*trace;
  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(simulated);
  std::optional<ModeKeeper> keeper;
  if (target) keeper.emplace(*target);
  const bool cleanUp = target && environment.CatchInterrupts;
  if (cleanUp) RemoveOnInterrupt(PartialPaths(target->Path));
  int code = ecVerified;
  if (!selector) {
    code = RunDeviceInspection(*hid, settings, environment.Out, output);
  } else {
    // The device --device names, and no other: the others are not even listed.
    SelectedHidLayer selected(
        *hid, [&selector](const HidInterface& candidate) { return selector->Matches(candidate); });
    code = RunDeviceInspection(selected, settings, environment.Out, output);
  }
  if (cleanUp) KeepOnInterrupt();
  if (code == ecVerified && keeper) {
    if (const std::string refused = keeper->Finish(); !refused.empty()) output.Error(refused);
  }
  if (trace) {
    if (const std::string failure = trace->WriteError(); !failure.empty()) {
      code = WriteFailed(output, parsed.Options.at("trace").back(), failure, code);
    }
  }
  return code;
}

int CheckMode(const std::string& hexPath, const SimulatedDeviceConfig& device,
              const ConsoleEnvironment& environment, ConsoleOutput& output) {
  const HexCheck check = CheckHexFile(hexPath, device);
  switch (check.Status) {
    case hcInvalidMap:
      output.Error(InvalidMemoryMapText);
      return ecInvalidMemoryMap;
    case hcAllocationFailed:
      output.Error(BuffersUnavailableText);
      return ecInvalidMemoryMap;
    case hcHexError:
      output.Error(HexLoadErrorText(check.HexResult));
      return ecHexFile;
    case hcChecked:
      break;
  }
  environment.Out << HexCheckSummary(check);
  return ecVerified;
}

// The bootloaders that `selector` picks out.
std::vector<HidInterface> MatchingBootloaders(HidLayer& hid, const DeviceSelector& selector) {
  std::vector<HidInterface> matching = Bootloaders(hid.Enumerate());
  std::erase_if(matching, [&selector](const HidInterface& d) { return !selector.Matches(d); });
  return matching;
}

// One line per device, tab-separated: the selector that keeps naming it, its path, its USB
// location, its serial number ("-" for what is not known) and its hardware ID.
int ListMode(HidLayer& hid, const std::optional<DeviceSelector>& selector,
             const ConsoleEnvironment& environment, ConsoleOutput& output) {
  const std::vector<HidInterface> found =
      selector ? MatchingBootloaders(hid, *selector) : Bootloaders(hid.Enumerate());
  const auto known = [](const std::string& text) { return text.empty() ? "-" : EscapedText(text); };
  for (const HidInterface& device : found) {
    environment.Out << EscapedText(StableSelector(device)) << '\t' << EscapedText(device.Path)
                    << '\t' << known(device.Location) << '\t' << known(device.Serial) << '\t'
                    << EscapedText(device.HardwareId) << '\n';
  }
  if (!found.empty()) return ecVerified;
  output.Error(DeviceNotFoundText);
  if (selector) {
    output.Error("Nothing attached matches --device " + selector->Text() +
                 ". Attached: " + DescribeDevices(Bootloaders(hid.Enumerate())) + ".");
  }
  return ecDeviceNotFound;
}

// Options that do not go together; empty when the line is fine.
std::string RefusedCombination(const ParsedCommandLine& parsed) {
  const bool bench = parsed.IsSet("all") || parsed.IsSet("station");
  if (parsed.IsSet("all") && parsed.IsSet("device")) {
    return "--all and --device do not go together: --all takes every device.";
  }
  if ((parsed.IsSet("list") || parsed.IsSet("check")) && bench) {
    return std::string("--") + (parsed.IsSet("all") ? "all" : "station") +
           " goes with a download, "
           "not with --" +
           (parsed.IsSet("list") ? "list" : "check") + ".";
  }
  for (const char* looking : {"info", "verify", "read"}) {
    if (parsed.IsSet(looking) && (bench || parsed.IsSet("log"))) {
      return std::string("--") + looking + " reads one device: it goes with neither --all, " +
             "--station nor --log.";
    }
  }
  if (bench && parsed.IsSet("wait")) {
    return "--wait does not go with --all or --station: a station waits for the boards itself.";
  }
  if ((parsed.IsSet("list") || parsed.IsSet("check")) && parsed.IsSet("log")) {
    return "--log goes with a download.";
  }
  if (parsed.IsSet("device") && parsed.Options.at("device").size() > 1) {
    return "Only one --device, please (or --all for every device).";
  }
  return {};
}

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

// Where the per-device trace files go.
std::string TraceFolder(const std::string& tracePath) {
  const std::filesystem::path folder = std::filesystem::path(tracePath).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

const char* const BuffersUnavailableText =
    "The image buffers for the device's memory map cannot be allocated.";

std::optional<ConsoleExitCode> ExitCodeOfError(std::string_view text) {
  if (text == DeviceNotFoundText || text == DeviceInUseText) return ecDeviceNotFound;
  if (text == VerifyFailText) return ecVerifyFail;
  if (text == InvalidMemoryMapText) return ecInvalidMemoryMap;
  if (text == DeviceLostText) return ecDeviceLost;
  for (const HexLoadResult result : {hrCannotOpen, hrLineError, hrChecksumError}) {
    if (text == HexLoadErrorText(result)) return ecHexFile;
  }
  return std::nullopt;
}

std::string ConsoleOutput::BarLine(const std::string& name, int percent) {
  percent = std::clamp(percent, 0, 100);
  const int filled = percent * BarWidth / 100;
  std::string line = name;
  if (line.size() < NameWidth) line.resize(NameWidth, ' ');
  line += '[';
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(BarWidth - filled), '.');
  line += "] ";
  const std::string number = std::to_string(percent);
  line.append(3 - number.size(), ' ');
  return line + number + "%";
}

void ConsoleOutput::Progress(const std::string& name, int percent, bool appeared) {
  if (Quiet) return;
  if (Terminal) {
    // Back to the line's start, the bar, then away with whatever was longer.
    Stream << '\r' << BarLine(name, percent) << "\033[K" << std::flush;
    BarOnLine = true;
    return;
  }
  const int step = percent / 10;
  if (!appeared && step <= LastStep) return;
  LastStep = step;
  Stream << BarLine(name, percent) << '\n' << std::flush;
}

void ConsoleOutput::EndProgress() {
  if (!BarOnLine) return;
  Stream << "\r\033[K" << std::flush;
  BarOnLine = false;
}

void ConsoleOutput::Note(const std::string& text) {
  if (Quiet) return;
  // The line takes the bar's place, as an end label takes it in the window.
  EndProgress();
  Stream << EscapedText(text) << '\n' << std::flush;
}

void ConsoleOutput::Error(const std::string& text) {
  // The bar stays on view where it stopped.
  EndBarLine();
  Stream << "error: " << EscapedText(text) << '\n' << std::flush;
}

void ConsoleOutput::Detail(const std::string& text) {
  EndBarLine();
  Stream << EscapedText(text) << '\n' << std::flush;
}

void ConsoleOutput::EndBarLine() {
  if (!BarOnLine) return;
  Stream << '\n';
  BarOnLine = false;
}

const TLabel* ConsoleProgress::NameOf(const TControl& bar) const {
  if (&bar == &Form.EraseProgressBar) return &Form.EraseLabel;
  if (&bar == &Form.ProgramProgressBar) return &Form.ProgramLabel;
  if (&bar == &Form.VerifyProgressBar) return &Form.VerifyLabel;
  return nullptr;
}

void ConsoleProgress::Draw(const TControl& control) {
  if (const TLabel* name = NameOf(control)) {
    const int position = static_cast<const TProgressBar&>(control).Position();
    BarState& state = Bars[&control];
    if (control.Visible() && (!state.Visible || position != state.Position)) {
      Output.Progress(name->Caption(), position, !state.Visible);
    } else if (!control.Visible() && state.Visible) {
      Output.EndProgress();
    }
    state = {control.Visible(), position};
    return;
  }
  if (&control == &Form.EraseEndLabel || &control == &Form.ProgramEndLabel ||
      &control == &Form.VerifyEndLabel) {
    bool& shown = EndLabels[&control];
    if (control.Visible() && !shown) Output.Note(control.Caption());
    shown = control.Visible();
  }
}

std::unique_ptr<ConsoleDownloadTask> MakeConsoleDownload(HidLayer& hid, ConsoleOutput& output,
                                                         DownloadSettings settings,
                                                         EventLoop& loop) {
  return std::make_unique<ConsoleDownload>(hid, output, std::move(settings), loop);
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

std::string ConsoleHelpText() {
  return std::string(HelpUsage) + '\n' + HelpDescription + OptionsHelp(ConsoleOptions()) +
         HelpEpilogue;
}

int RunConsoleLoader(const std::vector<std::string>& arguments,
                     const ConsoleEnvironment& environment) {
  const ParsedCommandLine parsed = ParseCommandLine(arguments, ConsoleOptions());
  if (!parsed.Error.empty()) return UsageError(environment, parsed.Error);
  if (parsed.IsSet("help")) {
    environment.Out << ConsoleHelpText();
    return ecVerified;
  }
  if (parsed.IsSet("version")) {
    environment.Out << ProgramName << ' ' << VersionText << '\n';
    return ecVerified;
  }

  const bool list = parsed.IsSet("list");
  const bool check = parsed.IsSet("check");
  const bool all = parsed.IsSet("all");
  const bool station = parsed.IsSet("station");
  const std::vector<std::string>& files = parsed.Files;
  if (list && check) return UsageError(environment, "--list and --check do not go together.");
  if (list && !files.empty()) return UsageError(environment, "--list takes no FILE.hex.");
  std::optional<InspectionMode> inspection;
  for (const auto& [name, mode] :
       {std::pair{"info", imInfo}, std::pair{"verify", imVerify}, std::pair{"read", imRead}}) {
    if (!parsed.IsSet(name)) continue;
    if (inspection || list || check) {
      return UsageError(environment,
                        "Only one of --list, --check, --info, --verify and --read, please.");
    }
    if (!files.empty()) {
      return UsageError(environment, std::string("--") + name + " takes no " +
                                         (mode == imInfo ? "" : "other ") + "FILE.hex.");
    }
    inspection = mode;
  }
  if (parsed.IsSet("read-all") && inspection != imRead) {
    return UsageError(environment, "--read-all goes with --read.");
  }
  const bool erase = parsed.IsSet("erase");
  if (const std::string refused = EraseRefusal(parsed, inspection.has_value()); !refused.empty()) {
    return UsageError(environment, refused);
  }
  if (!list && !inspection && !erase && files.size() != 1) {
    return UsageError(environment,
                      files.empty() ? "No FILE.hex given." : "Only one FILE.hex, please.");
  }
  if (const std::string refused = RefusedCombination(parsed); !refused.empty()) {
    return UsageError(environment, refused);
  }
  if (const std::string shared = SharedPathRefusal(parsed, all || station); !shared.empty()) {
    return UsageError(environment, shared);
  }

  DownloadSettings settings;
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
  const std::optional<double> timeout = ParseSeconds(timeoutText, 0, MaxSeconds);
  if (!timeout || *timeout <= 0) {
    return UsageError(environment, "--timeout takes a number above 0 and up to 1000000, not '" +
                                       timeoutText + "'.");
  }
  settings.TimeoutSeconds = *timeout;

  std::vector<SimulatedDeviceConfig> simulated;
  if (const std::string refused = LoadSimulatedDevices(parsed, simulated); !refused.empty()) {
    return UsageError(environment, refused);
  }
  std::optional<DeviceSelector> selector;
  if (parsed.IsSet("device")) {
    std::string error;
    selector = ParseDeviceSelector(parsed.Options.at("device").back(), error);
    if (!selector) return UsageError(environment, error);
  }

  ConsoleOutput output(environment.Err, environment.ErrIsTerminal, parsed.IsSet("quiet"));
  if (list) {
    const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(simulated);
    return ListMode(*hid, selector, environment, output);
  }
  if (inspection) {
    return RunInspection(parsed, *inspection, settings, simulated, selector, environment, output);
  }
  settings.HexPath = erase ? std::string() : files.front();
  settings.EraseOnly = erase;
  if (check) {
    return CheckMode(settings.HexPath,
                     simulated.empty() ? DefaultSimulatedProfile() : simulated.front(), environment,
                     output);
  }

  // A log that cannot be written refuses the run before any device is touched.
  std::optional<DownloadLog> log;
  if (parsed.IsSet("log")) {
    const std::string logPath = parsed.Options.at("log").back();
    log.emplace(logPath);
    if (!log->IsOpen()) {
      return UsageError(environment, "cannot write the log " + logPath + ": " + log->Error() + ".");
    }
  }
  const bool bench = all || station;
  std::optional<ReportTraceFile> trace;
  if (bench && parsed.IsSet("trace")) {
    // One file per device, made when its download starts: its folder must be there now.
    const std::string folder = TraceFolder(parsed.Options.at("trace").back());
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      return UsageError(environment, "cannot write the trace files in " + folder + ": " +
                                         (error ? error.message() : "not a folder") + ".");
    }
  }
  // Read once, for every device. The reader checks every line whatever the map: with none, it
  // reads the file and places nothing.
  bool tooLong = false;
  std::optional<std::vector<uint8_t>> hexBytes =
      erase ? std::vector<uint8_t>()
            : ReadBoundedHexFile(settings.HexPath, MaxHexTextBytes, tooLong);
  if (tooLong) {
    output.Error(HexTooLongText(settings.HexPath, MaxHexTextBytes));
    return ecHexFile;
  }
  if (!hexBytes) {
    output.Error(HexLoadErrorText(hrCannotOpen));
    ExplainCannotOpen(output, settings.HexPath);
    return ecHexFile;
  }
  MemoryMap noMap;
  if (const HexLoadResult result = LoadHexText(*hexBytes, noMap); result != hrLoaded) {
    output.Error(HexLoadErrorText(result));
    return ecHexFile;
  }
  settings.HexBytes = std::make_shared<const std::vector<uint8_t>>(std::move(*hexBytes));
  const HexFileFacts hex = DescribeHexFile(settings.HexPath, *settings.HexBytes);
  // Only now: a run that stopped at the file leaves an earlier trace as it was.
  if (!bench) {
    if (const std::optional<int> refused = OpenTrace(parsed, environment, trace)) return *refused;
    if (trace) settings.Trace = &*trace;
  }

  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(simulated);
  if (bench) {
    BenchSettings benchSettings;
    benchSettings.Download = settings;
    if (parsed.IsSet("trace")) benchSettings.TracePath = parsed.Options.at("trace").back();
    benchSettings.Log = log ? &*log : nullptr;
    benchSettings.Hex = hex;
    benchSettings.Station = station;
    benchSettings.All = all;
    benchSettings.Selector = selector;
    benchSettings.Terminal = environment.ErrIsTerminal;
    benchSettings.Quiet = parsed.IsSet("quiet");
    if (environment.CatchInterrupts) {
      benchSettings.Interrupts = environment.CatchInterrupts();
    }
    return RunBench(*hid, benchSettings, environment.Out, environment.Err);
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
  const std::shared_ptr<const std::vector<uint8_t>> bytes = settings.HexBytes;
  EventLoop loop;
  const std::unique_ptr<ConsoleDownloadTask> download =
      MakeConsoleDownload(chosen, output, std::move(settings), loop);
  download->Start([&loop](int code) { loop.Exit(code); });
  WatchInterrupts(environment, loop, *download);
  int code = loop.Run();
  if (log && !log->Append(DownloadLogLine(download->Record(), hex, *bytes))) {
    code = WriteFailed(output, log->Path(), log->Error(), code);
  }
  if (trace) {
    if (const std::string failure = trace->WriteError(); !failure.empty()) {
      code = WriteFailed(output, parsed.Options.at("trace").back(), failure, code);
    }
  }
  return code;
}
