/*
 * Runs one download from the command line and turns its outcome into an exit code.
 * RunConsoleLoader parses the options, answers help, version, list and check itself, and otherwise
 * reads the HEX file once and hands a HID layer and the settings to ConsoleDownload. That class
 * drives a TMainForm on its own event loop: control changes go through ControlChanged to
 * ConsoleProgress and on to ConsoleOutput, error boxes arrive in ShowError, and timers poll for
 * the device and watch for silence. These paths end in Finish, where the first outcome decides the
 * exit code.
 */
#include "ConsoleFrontEnd.h"

#include <QCommandLineParser>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>

#include "CommandLine.h"
#include "HardwareId.h"
#include "HexCheck.h"
#include "HexFile.h"
#include "HidapiLayer.h"
#include "SimulatedProfile.h"
#include "TracingHidLayer.h"

namespace {

const char* const ProgramName = "application-loader-cli";
const char* const DeviceLostText = "Lost the device during the download.";
const char* const BuffersUnavailableText =
    "The image buffers for the device's memory map cannot be allocated.";
// The --timeout option has its own default, the text "30", which RunConsoleLoader parses and
// stores over this value; the two have to change together.
constexpr double DefaultTimeoutSeconds = 30;
// Keeps the deadline in Start within range: 1e6 seconds are 1e15 nanoseconds, far below the limit
// of a 64-bit count. The usage errors spell the limit out as 1000000.
constexpr double MaxSeconds = 1e6;
constexpr int BarWidth = 30;
constexpr int NameWidth = 9;
constexpr std::chrono::milliseconds WatchInterval{50};
constexpr std::chrono::milliseconds DevicePollInterval{250};

using Clock = std::chrono::steady_clock;

// QString::number gives up to six significant digits and no trailing zeros: 30 becomes "30 s" and
// 2.5 becomes "2.5 s".
std::string SecondsText(double seconds) {
  return QString::number(seconds).toStdString() + " s";
}

std::string LocalPath(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

struct DownloadSettings {
  std::string HexPath;
  // Set: look for the device until it opens or this many seconds have passed (may be infinite).
  std::optional<double> WaitSeconds;
  double TimeoutSeconds = DefaultTimeoutSeconds;
  // Not owned; null means no trace. RunConsoleLoader keeps the file alive for longer than the
  // download.
  ReportTraceFile* Trace = nullptr;
  std::string ProgramPath;
};

// One download: the form, its timer, and the watch over the device and its replies.
class ConsoleDownload final : public FormServices, private ControlObserver {
 public:
  ConsoleDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings);
  // Run closes the form as well, so after a finished run this is the second FormClose; the form
  // has to accept both.
  ~ConsoleDownload() override { Form.FormClose(); }
  ConsoleDownload(const ConsoleDownload&) = delete;
  ConsoleDownload& operator=(const ConsoleDownload&) = delete;

  // Runs the download on an event loop of its own and returns the exit code.
  int Run();

  // Answers the form's file dialog at once with the path from the command line, as if the user had
  // picked it.
  bool ExecuteOpenDialog(TOpenDialog& dialog) override {
    dialog.FileName = Settings.HexPath;
    return true;
  }
  void ShowError(const std::string& text) override;
  // There is no window to close; a run ends through Finish.
  void CloseForm() override {}
  std::string ProgramPath() override { return Settings.ProgramPath; }
  void ImageBuffersUnavailable() override;

 private:
  void ControlChanged(TControl& control) override;
  void Start();
  void PollForDevice();
  // Clicks "Download Appware". Unless `last`, a device that is not there (yet) is no error.
  void TryDevice(bool last);
  void Watch();
  bool WaitingForReply() const;
  bool BootloaderPresent();
  std::string WhyNotOpenable(const HidInterface& candidate);
  void ExplainUnopenableDevice();
  void Finish(int code);

  // Declared before the form: the reader thread reports into them until the form is gone.
  const DownloadSettings Settings;
  // Clock ticks of the last report in either direction. Atomic because the callback in the
  // constructor can store it on the reader thread while Watch loads it on the loop's thread.
  std::atomic<Clock::rep> LastReportTicks;
  ConsoleOutput& Output;
  TracingHidLayer Hid;
  TMainForm Form;
  ConsoleProgress Progress;
  QEventLoop Loop;
  QTimer Timer1;
  QTimer WatchTimer;
  QTimer DeviceTimer;
  // Set and used only under --wait; time_point::max() stands for no limit.
  Clock::time_point WaitDeadline;
  // Set once a click has left the form with an open device. Until then Watch does nothing and a
  // visible end label does not count as success.
  bool Started = false;
  bool Finished = false;
  // True only during the click of an attempt that is not the last, so ShowError can swallow the
  // "not found" box of that click alone.
  bool QuietNotFound = false;
  bool UnopenableNoted = false;
};

// The callback given to Hid uses Settings and LastReportTicks, so both must be initialized before
// Hid, which the declaration order ensures.
ConsoleDownload::ConsoleDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings)
    : Settings(std::move(settings)),
      LastReportTicks(Clock::now().time_since_epoch().count()),
      Output(output),
      Hid(hid,
          [this](char direction, std::span<const uint8_t> bytes) {
            if (Settings.Trace != nullptr) Settings.Trace->Write(direction, bytes);
            LastReportTicks.store(Clock::now().time_since_epoch().count());
          }),
      Form(*this, Hid, nullptr),
      Progress(Form, output) {}

int ConsoleDownload::Run() {
  Form.FormCreate();
  // Observers are set after FormCreate, so what it does to the controls is not drawn as progress.
  for (TControl* control : Form.Controls()) control->SetObserver(this);
  Form.LoadFirmwareButtonClick();

  // The window's timer: it moves the erase bar and starts the program phase.
  Timer1.setInterval(Form.Timer1.Interval);
  QObject::connect(&Timer1, &QTimer::timeout, [this] { Form.Timer1Timer(); });
  // The form's own Interval and Enabled are read once, here; changing them later would not affect
  // this Qt timer.
  if (Form.Timer1.Enabled) Timer1.start();
  WatchTimer.setInterval(WatchInterval);
  QObject::connect(&WatchTimer, &QTimer::timeout, [this] { Watch(); });
  WatchTimer.start();
  DeviceTimer.setInterval(DevicePollInterval);
  QObject::connect(&DeviceTimer, &QTimer::timeout, [this] { PollForDevice(); });

  // Queued so that Start runs inside exec(): Finish can then end the loop, whereas an exit()
  // called before exec() would be lost.
  QTimer::singleShot(0, &Loop, [this] { Start(); });
  const int code = Loop.exec();
  Form.FormClose();
  return code;
}

void ConsoleDownload::Start() {
  // Without --wait there is a single attempt, and a missing device is an error at once.
  if (!Settings.WaitSeconds) {
    TryDevice(true);
    return;
  }
  const double seconds = *Settings.WaitSeconds;
  // Infinity cannot be converted to the clock's integer ticks, so it gets its own deadline, which
  // PollForDevice never reaches.
  WaitDeadline = std::isinf(seconds) ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
  // The waiting note is left out when a bootloader is already listed, as the first poll follows
  // directly.
  if (!BootloaderPresent()) {
    Output.Note(std::isinf(seconds)
                    ? "Waiting for the device..."
                    : "Waiting up to " + SecondsText(seconds) + " for the device...");
  }
  // The first poll does not wait for the timer. With --wait=0 the deadline has already passed
  // here, so this is the one and last attempt.
  PollForDevice();
  if (!Started && !Finished) DeviceTimer.start();
}

void ConsoleDownload::PollForDevice() {
  // At the deadline the click is made even with no device listed, because the form's own "not
  // found" error is what ends the run. Before it, a click is made only when a bootloader is
  // present.
  const bool last = Clock::now() >= WaitDeadline;
  if (last || BootloaderPresent()) TryDevice(last);
  if (Started || Finished) DeviceTimer.stop();
}

// Success is read from the form's DeviceOpen after the click, not from a result. While waiting,
// only the "not found" box is held back; any other error box still ends the run through ShowError.
void ConsoleDownload::TryDevice(bool last) {
  QuietNotFound = !last;
  Form.DownloadFirmwareButtonClick();
  QuietNotFound = false;
  if (Form.DeviceOpen) {
    Started = true;
    return;
  }
  // On the last attempt ShowError explains an unopenable device itself, so a note here would say
  // it twice.
  if (last || UnopenableNoted) return;
  // Present but not openable: often the moment before udev grants access. Say why, once.
  for (const HidInterface& candidate : Hid.Enumerate()) {
    if (!MatchesBootloader(candidate.HardwareId)) continue;
    const std::string reason = WhyNotOpenable(candidate);
    Output.Note("The bootloader at " + candidate.Path + " cannot be opened yet" +
                (reason.empty() ? "." : ": " + reason) + " Still waiting.");
    UnopenableNoted = true;
    // Only the first match is explained, as a download uses only the first bootloader.
    return;
  }
}

// Enumerates without opening anything, so repeated polls do not occupy the device.
bool ConsoleDownload::BootloaderPresent() {
  for (const HidInterface& candidate : Hid.Enumerate()) {
    if (MatchesBootloader(candidate.HardwareId)) return true;
  }
  return false;
}

// Runs every 50 ms once the device is open. A closed device is checked before the silence, since a
// lost device is silent too and would otherwise be reported as a timeout.
void ConsoleDownload::Watch() {
  if (!Started || Finished) return;
  if (!Form.DeviceOpen) {
    Output.Error(DeviceLostText);
    Finish(ecDeviceLost);
    return;
  }
  // Silence is measured from the last report written or read, so each report starts the time
  // again. With --timeout=2.5 and the last report 2.6 s ago, the run ends here with code 5 if a
  // reply is due.
  const Clock::duration quiet =
      Clock::now() - Clock::time_point(Clock::duration(LastReportTicks.load()));
  if (WaitingForReply() && quiet > std::chrono::duration<double>(Settings.TimeoutSeconds)) {
    Output.Error("No reply from the device for " + SecondsText(Settings.TimeoutSeconds) + ".");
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
      // During the erase state a reply is due only while the erase itself runs; without this test
      // a short --timeout could expire during the pause before the program phase.
      return Form.EraseRunning;
    case lsIdle:
      return false;
  }
  return false;
}

void ConsoleDownload::ShowError(const std::string& text) {
  // A swallowed box neither prints nor finishes, so the device timer goes on polling.
  if (QuietNotFound && text == DeviceNotFoundText) return;
  Output.Error(text);
  // The explanation has to come before Finish and after the error line it adds to.
  if (text == DeviceNotFoundText) ExplainUnopenableDevice();
  // Every box of the form ends its download; the form shows no text without a code.
  Finish(ExitCodeOfError(text).value_or(ecUsage));
}

// Shares exit code 6 with an unusable memory map; only the text tells the two apart.
void ConsoleDownload::ImageBuffersUnavailable() {
  Output.Error(BuffersUnavailableText);
  Finish(ecInvalidMemoryMap);
}

// Finds a reason by taking the one left by an earlier failed open, or else by opening again, first
// for writing and then for reading, until one fails with a reason. Returns an empty string when
// neither gives one, and the callers then end their sentence with a full stop.
std::string ConsoleDownload::WhyNotOpenable(const HidInterface& candidate) {
  // The form opens twice; a later open that worked has cleared the reason of one that failed.
  std::string reason = Hid.LastOpenError();
  for (const HidAccess access : {haWrite, haRead}) {
    if (!reason.empty()) break;
    // The result is only tested, never kept: this open serves to provoke the error text.
    if (!Hid.Open(candidate.Path, access)) reason = Hid.LastOpenError();
  }
  return reason;
}

// Prints nothing when no bootloader is listed, so a device that is really absent gives just the
// "not found" line.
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
  Progress.Draw(control);
  // The verify end label is the only sign of success. It is drawn first, so its line is out before
  // the loop is told to stop.
  if (&control == &Form.VerifyEndLabel && control.Visible() && Started) Finish(ecVerified);
}

// Only the first call counts, so an error that follows another outcome cannot change the exit
// code. The timers stop before the loop exits, so no late tick clicks or watches again; the code
// becomes the result of Loop.exec() in Run.
void ConsoleDownload::Finish(int code) {
  if (Finished) return;
  Finished = true;
  Timer1.stop();
  WatchTimer.stop();
  DeviceTimer.stop();
  Loop.exit(code);
}

// Options of the command line.
struct ConsoleOptions {
  QCommandLineOption Help{{"h", "help"}, "Shows this help and exits."};
  QCommandLineOption Version{{"v", "version"}, "Shows the version and exits."};
  // Declared without a value name, so the parser sees a plain flag, like "wait" below. Their
  // values are taken off beforehand by TakeOptionalValues, whose call in RunConsoleLoader must
  // list each option of this kind.
  QCommandLineOption Simulate{
      "simulate",
      "Uses the simulated bootloader device instead of a real one. --simulate=PROFILE.json sets "
      "it up from a profile (memory map, timing, faults)."};
  QCommandLineOption Wait{
      "wait",
      "Waits for the device to appear (and to open) instead of failing at once; without a limit, "
      "or at most SECONDS with --wait=SECONDS."};
  // The last argument is what parser.value() returns when the option is absent, so
  // RunConsoleLoader needs no separate case for a missing --timeout.
  QCommandLineOption Timeout{"timeout",
                             "Ends with exit code 5 when a reply that the download waits for has "
                             "not come for SECONDS (default 30; fractions allowed).",
                             "SECONDS", "30"};
  QCommandLineOption Trace{"trace",
                           "Writes every report of the download to FILE, one line each: '> ' and "
                           "the 65 bytes of a report written, '< ' and the bytes of a report "
                           "read, in lower-case hex. Nothing else goes into FILE.",
                           "FILE"};
  QCommandLineOption List{"list",
                          "Lists the matching devices (path and hardware ID, one per line) and "
                          "exits."};
  QCommandLineOption Check{
      "check",
      "Reads FILE.hex against the memory map of the --simulate profile (or of the default "
      "simulated device) without a device, and prints the bytes placed per region, the packets "
      "that hold data and the bytes dropped (outside the map, or written over by a later "
      "record)."};
  QCommandLineOption Quiet{{"q", "quiet"}, "Prints only errors."};

  void AddTo(QCommandLineParser& parser) const {
    parser.setApplicationDescription(
        "Loads an application image (Intel HEX) into a MIRELTA device through its USB HID "
        "bootloader: erase, program, verify; the same download as the window's.");
    parser.addOptions({Help, Version, Simulate, Wait, Timeout, Trace, List, Check, Quiet});
    parser.addPositionalArgument("FILE.hex", "The Intel HEX file to load.");
  }
};

// Further forms on "  or:" lines, which help2man puts into the manual page's synopsis.
const char* const HelpUsage = R"(Usage: application-loader-cli [options] FILE.hex
  or:  application-loader-cli --check [--simulate=PROFILE.json] FILE.hex
  or:  application-loader-cli --list [--simulate[=PROFILE.json]])";

// The figures and exit codes in this text are typed in, not derived: a change to ConsoleExitCode,
// to the 10 % steps in ConsoleOutput::Progress or to the default simulated device has to be
// repeated here.
const char* const HelpEpilogue = R"(
Progress goes to standard error: one line per phase (Erase, Program, Verify) with its bar and
percentage, redrawn in place on a terminal; on a pipe or in a file, a plain line when the bar
appears and at every further 10 %. "Erase Complete", "Program Complete" and "Verify Complete"
follow as lines. Every error is a line "error: <text>" with the window's text. The program phase
starts on the one-second tick after the erase, as in the window.

The HEX file is read once before the device is looked for, so a broken file never reaches the
device. A download touches only the first bootloader found, as the window does.

Without a profile, --simulate gives the default simulated device: 56 bytes per packet, one
byte per address unit, regions 0x1000 (0x7000 units, type 1) and 0x300000 (14 units, type 3),
3 s to erase, 1 ms per report. A profile is a JSON object; every field may be left out:
  bytesPerPacket, bytesPerAddress  0 to 255
  regions                 up to 4 objects {"type": 0-255, "start": ADDRESS, "length": UNITS};
                          numbers, or strings in decimal or "0x" hex
  eraseMs, reportMs       milliseconds the erase keeps the device busy; per report on the link
  disconnectAfterReports  the device drops off after that many reports (written and read)
  silentAfterReports      the device stops answering after that many reports
  corruptReadBackAt       a device address whose read-back returns wrong data
  shortReads              every read returns only that many bytes (1 to 64)

Exit codes:
  0  the download was verified (--list: a device was listed; --check: the file was read)
  1  usage error: unknown option, missing or extra FILE.hex, a bad number, a profile refused,
     a trace file that cannot be written
  2  device not found, or found but not openable (--list: none found)
  3  HEX file error: cannot open, bad line (1), checksum error (2)
  4  "Download Verify Fail": the read-back differs from the image
  5  the device was lost during the download, or a reply did not come within --timeout
  6  the device reported a memory map the loader cannot use, or the image buffers for it
     cannot be allocated
)";

// Writes straight to the error stream because the option checks run before a ConsoleOutput exists.
int UsageError(const ConsoleEnvironment& environment, const std::string& text) {
  environment.Err << "error: " << text << "\nTry '" << ProgramName << " --help'.\n";
  return ecUsage;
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
  // The summary goes to standard output and errors to standard error. Dropped bytes are only
  // reported: the exit code is still 0.
  environment.Out << HexCheckSummary(check);
  return ecVerified;
}

int ListMode(HidLayer& hid, const ConsoleEnvironment& environment, ConsoleOutput& output) {
  bool any = false;
  for (const HidInterface& candidate : hid.Enumerate()) {
    if (!MatchesBootloader(candidate.HardwareId)) continue;
    // A tab separates the path from the hardware ID, so scripts can split the line even if the
    // path has spaces.
    environment.Out << candidate.Path << '\t' << candidate.HardwareId << '\n';
    any = true;
  }
  if (any) return ecVerified;
  output.Error(DeviceNotFoundText);
  return ecDeviceNotFound;
}

}  // namespace

// Matches the whole text exactly, so it must use the same constants and HexLoadErrorText as the
// form. A text not known here gives no code, and ShowError then falls back to ecUsage.
std::optional<ConsoleExitCode> ExitCodeOfError(std::string_view text) {
  if (text == DeviceNotFoundText) return ecDeviceNotFound;
  if (text == VerifyFailText) return ecVerifyFail;
  if (text == InvalidMemoryMapText) return ecInvalidMemoryMap;
  // A new failing HexLoadResult has to be added to this list, or its error would end with the
  // usage code.
  for (const HexLoadResult result : {hrCannotOpen, hrLineError, hrChecksumError}) {
    if (text == HexLoadErrorText(result)) return ecHexFile;
  }
  return std::nullopt;
}

std::string ConsoleOutput::BarLine(const std::string& name, int percent) {
  percent = std::clamp(percent, 0, 100);
  // Integer division rounds down: 50 % fills 15 of 30 cells and 99 % fills 29, so the bar is full
  // only at 100 %.
  const int filled = percent * BarWidth / 100;
  std::string line = name;
  // Pads short names so the bars line up, "Program" by two spaces; a longer name is kept whole and
  // pushes its bar right.
  if (line.size() < NameWidth) line.resize(NameWidth, ' ');
  line += '[';
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(BarWidth - filled), '.');
  line += "] ";
  const std::string number = std::to_string(percent);
  // The clamp above keeps the number to one to three digits; a fourth would make this unsigned
  // subtraction wrap round.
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
  // A plain line is due when the tens digit rises: after 47 % (step 4), 49 % prints nothing and 50
  // % prints. A jump from 12 % to 47 % gives one line, not three.
  const int step = percent / 10;
  // A bar that has just appeared prints whatever LastStep holds; otherwise a phase starting at 0 %
  // would stay silent after one that ended at step 10.
  if (!appeared && step <= LastStep) return;
  LastStep = step;
  Stream << BarLine(name, percent) << '\n' << std::flush;
}

void ConsoleOutput::EndProgress() {
  // BarOnLine is set only in the terminal branch of Progress, so no escape sequence reaches a pipe
  // or a file.
  if (!BarOnLine) return;
  Stream << "\r\033[K" << std::flush;
  BarOnLine = false;
}

void ConsoleOutput::Note(const std::string& text) {
  if (Quiet) return;
  // The line takes the bar's place, as an end label takes it in the window.
  EndProgress();
  Stream << text << '\n' << std::flush;
}

// Does not look at Quiet, since errors are printed even then.
void ConsoleOutput::Error(const std::string& text) {
  // The bar stays on view where it stopped.
  EndBarLine();
  Stream << "error: " << text << '\n' << std::flush;
}

void ConsoleOutput::EndBarLine() {
  if (!BarOnLine) return;
  Stream << '\n';
  BarOnLine = false;
}

// Tells the bars apart by address. Draw casts whatever gets a label here to TProgressBar, so only
// progress bars may be added.
const TLabel* ConsoleProgress::NameOf(const TControl& bar) const {
  if (&bar == &Form.EraseProgressBar) return &Form.EraseLabel;
  if (&bar == &Form.ProgramProgressBar) return &Form.ProgramLabel;
  if (&bar == &Form.VerifyProgressBar) return &Form.VerifyLabel;
  return nullptr;
}

void ConsoleProgress::Draw(const TControl& control) {
  if (const TLabel* name = NameOf(control)) {
    const int position = static_cast<const TProgressBar&>(control).Position();
    // The first access creates an entry that is hidden at position -1, so a bar's first visible
    // change counts as its appearance.
    BarState& state = Bars[&control];
    if (control.Visible() && (!state.Visible || position != state.Position)) {
      Output.Progress(name->Caption(), position, !state.Visible);
    } else if (!control.Visible() && state.Visible) {
      Output.EndProgress();
    }
    // Stored even when nothing was drawn, so a repeated notice without a change prints nothing and
    // a bar shown again counts as new.
    state = {control.Visible(), position};
    return;
  }
  if (&control == &Form.EraseEndLabel || &control == &Form.ProgramEndLabel ||
      &control == &Form.VerifyEndLabel) {
    // Remembers whether the label is on view, so each appearance prints one line however many
    // notices come; hiding it makes it ready to print again.
    bool& shown = EndLabels[&control];
    if (control.Visible() && !shown) Output.Note(control.Caption());
    shown = control.Visible();
  }
}

std::unique_ptr<HidLayer> MakeProgramHidLayer(
    const std::optional<SimulatedDeviceConfig>& simulated) {
  if (simulated) {
    return std::make_unique<SimulatedHidLayer>(std::make_shared<SimulatedDevice>(*simulated));
  }
  return std::make_unique<HidapiLayer>();
}

std::string ConsoleHelpText() {
  QCommandLineParser parser;
  ConsoleOptions options;
  options.AddTo(parser);
  // The parser names the running binary; the help names the program.
  QString text = parser.helpText();
  const qsizetype lineEnd = text.indexOf('\n');
  // Only the first line of the parser's text, its usage line, is replaced; the description and the
  // option list stay.
  text.replace(0, lineEnd, HelpUsage);
  return text.toStdString() + HelpEpilogue;
}

int RunConsoleLoader(QStringList arguments, const ConsoleEnvironment& environment) {
  // Has to come before parse(), which rejects "--wait=5" because a flag takes no value.
  const std::map<QString, QString> values = TakeOptionalValues(arguments, {"simulate", "wait"});
  QCommandLineParser parser;
  const ConsoleOptions options;
  options.AddTo(parser);
  if (!parser.parse(arguments)) return UsageError(environment, parser.errorText().toStdString());
  // Help and version are answered before the file checks, so they work without a FILE.hex.
  if (parser.isSet(options.Help)) {
    environment.Out << ConsoleHelpText();
    return ecVerified;
  }
  if (parser.isSet(options.Version)) {
    environment.Out << ProgramName << ' ' << VersionText << '\n';
    return ecVerified;
  }

  const bool list = parser.isSet(options.List);
  const bool check = parser.isSet(options.Check);
  const QStringList files = parser.positionalArguments();
  if (list && check) return UsageError(environment, "--list and --check do not go together.");
  if (list && !files.isEmpty()) return UsageError(environment, "--list takes no FILE.hex.");
  if (!list && files.size() != 1) {
    return UsageError(environment,
                      files.isEmpty() ? "No FILE.hex given." : "Only one FILE.hex, please.");
  }

  DownloadSettings settings;
  settings.ProgramPath = environment.ProgramPath;
  if (parser.isSet(options.Wait)) {
    // A bare --wait has no limit; a value, if given, replaces the infinity below.
    settings.WaitSeconds = std::numeric_limits<double>::infinity();
    if (const auto value = values.find("wait"); value != values.end()) {
      // A refused value empties WaitSeconds, which the next line tests; left empty it would mean
      // no waiting at all.
      settings.WaitSeconds = ParseSeconds(value->second, 0, MaxSeconds);
      if (!settings.WaitSeconds) {
        return UsageError(environment, "--wait=SECONDS takes a number from 0 to 1000000, not '" +
                                           value->second.toStdString() + "'.");
      }
    }
  }
  const QString timeoutText = parser.value(options.Timeout);
  const std::optional<double> timeout = ParseSeconds(timeoutText, 0, MaxSeconds);
  // ParseSeconds includes its lower bound, so zero needs a test of its own; for --wait zero is
  // allowed and means one attempt.
  if (!timeout || *timeout <= 0) {
    return UsageError(environment, "--timeout takes a number above 0 and up to 1000000, not '" +
                                       timeoutText.toStdString() + "'.");
  }
  settings.TimeoutSeconds = *timeout;

  // Empty without --simulate, which makes MakeHidLayer choose the real devices; --check falls back
  // to the default profile instead.
  std::optional<SimulatedDeviceConfig> simulated;
  if (parser.isSet(options.Simulate)) {
    simulated = DefaultSimulatedProfile();
    if (const auto value = values.find("simulate"); value != values.end()) {
      const SimulatedProfile profile = LoadSimulatedProfile(value->second);
      if (!profile.Valid) return UsageError(environment, "profile refused: " + profile.Error);
      simulated = profile.Config;
    }
  }

  ConsoleOutput output(environment.Err, environment.ErrIsTerminal, parser.isSet(options.Quiet));
  if (list) {
    const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(simulated);
    return ListMode(*hid, environment, output);
  }
  settings.HexPath = LocalPath(files.front());
  if (check) {
    return CheckMode(settings.HexPath, simulated.value_or(DefaultSimulatedProfile()), environment,
                     output);
  }

  std::optional<ReportTraceFile> trace;
  if (parser.isSet(options.Trace)) {
    const std::string tracePath = LocalPath(parser.value(options.Trace));
    trace.emplace(tracePath);
    if (!trace->IsOpen()) {
      return UsageError(environment,
                        "cannot write the trace file " + tracePath + ": " + trace->Error() + ".");
    }
    // Points into the local optional. It is declared before the download and so destroyed after
    // it, as is the HID layer below.
    settings.Trace = &*trace;
  }
  // The reader checks every line whatever the map: with none, it reads the file and places
  // nothing.
  MemoryMap noMap;
  if (const HexLoadResult result = LoadHexImage(settings.HexPath, noMap); result != hrLoaded) {
    output.Error(HexLoadErrorText(result));
    return ecHexFile;
  }

  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(simulated);
  ConsoleDownload download(*hid, output, std::move(settings));
  return download.Run();
}
