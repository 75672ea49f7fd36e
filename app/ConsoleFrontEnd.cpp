#include "ConsoleFrontEnd.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>

#include "CommandLine.h"
#include "DeviceInspection.h"
#include "EventLoop.h"
#include "HardwareId.h"
#include "HexCheck.h"
#include "HexFile.h"
#include "HidapiLayer.h"
#include "SimulatedProfile.h"
#include "TracingHidLayer.h"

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

struct DownloadSettings {
  std::string HexPath;
  // Set: look for the device until it opens or this many seconds have passed (may be infinite).
  std::optional<double> WaitSeconds;
  double TimeoutSeconds = 30;
  ReportTraceFile* Trace = nullptr;
  std::string ProgramPath;
};

// One download: the form, its timer, and the watch over the device and its replies.
class ConsoleDownload final : public FormServices, private ControlObserver {
 public:
  ConsoleDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings);
  ~ConsoleDownload() override { Form.FormClose(); }
  ConsoleDownload(const ConsoleDownload&) = delete;
  ConsoleDownload& operator=(const ConsoleDownload&) = delete;

  // Runs the download on an event loop of its own and returns the exit code.
  int Run();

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

  void StopTimer(int& id) {
    if (id != 0) Loop.RemoveTimer(id);
    id = 0;
  }

  // Declared before the form: the reader thread reports into them, and posts to the loop, until
  // the form is gone.
  const DownloadSettings Settings;
  std::atomic<Clock::rep> LastReportTicks;
  ConsoleOutput& Output;
  TracingHidLayer Hid;
  EventLoop Loop;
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
};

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
  // FormCreate starts the window's timer, which moves the erase bar and starts the program phase.
  Form.FormCreate();
  for (TControl* control : Form.Controls()) control->SetObserver(this);
  Form.LoadFirmwareButtonClick();
  WatchTimer = Loop.AddTimer(WatchInterval, [this] { Watch(); });

  Loop.Post([this] { Start(); });
  const int code = Loop.Run();
  Form.FormClose();
  return code;
}

void ConsoleDownload::Start() {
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
  if (Form.DeviceOpen) {
    Started = true;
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
      return Form.EraseRunning;
    case lsIdle:
      return false;
  }
  return false;
}

void ConsoleDownload::ShowError(const std::string& text) {
  if (QuietNotFound && text == DeviceNotFoundText) return;
  Output.Error(text);
  if (text == DeviceNotFoundText) ExplainUnopenableDevice();
  // Every box of the form ends its download; the form shows no text without a code.
  Finish(ExitCodeOfError(text).value_or(ecUsage));
}

void ConsoleDownload::ImageBuffersUnavailable() {
  Output.Error(BuffersUnavailableText);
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
  Progress.Draw(control);
  if (&control == &Form.VerifyEndLabel && control.Visible() && Started) Finish(ecVerified);
}

void ConsoleDownload::Finish(int code) {
  if (Finished) return;
  Finished = true;
  StopTimer(Timer1);
  StopTimer(WatchTimer);
  StopTimer(DeviceTimer);
  Loop.Exit(code);
}

// Options of the command line, in the order --help lists them.
const std::vector<OptionSpec>& ConsoleOptions() {
  static const std::vector<OptionSpec> options{
      {"simulate", 0, ovOptional, "PROFILE.json",
       "Uses the simulated bootloader device instead of a real one. --simulate=PROFILE.json sets "
       "it up from a profile (memory map, timing, faults)."},
      {"wait", 0, ovOptional, "SECONDS",
       "Waits for the device to appear (and to open) instead of failing at once; without a "
       "limit, or at most SECONDS with --wait=SECONDS."},
      {"timeout", 0, ovRequired, "SECONDS",
       "Ends with exit code 5 when a reply that the download waits for has not come for SECONDS "
       "(default 30; fractions allowed)."},
      {"trace", 0, ovRequired, "FILE",
       "Writes every report of the download to FILE, one line each: '> ' and the 65 bytes of a "
       "report written, '< ' and the bytes of a report read, in lower-case hex. Nothing else "
       "goes into FILE."},
      {"list", 0, ovNone, "",
       "Lists the matching devices (path and hardware ID, one per line) and exits."},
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
       "replaced, only once it is complete. Nothing is erased or programmed."},
      {"read-all", 0, ovNone, "", "With --read: keeps the records that hold only blank bytes."},
      {"quiet", 'q', ovNone, "", "Prints only errors."},
      {"help", 'h', ovNone, "", "Shows this help and exits."},
      {"version", 'v', ovNone, "", "Shows the version and exits."},
  };
  return options;
}

const char* const HelpUsage = R"(Usage: application-loader-cli [options] FILE.hex
       application-loader-cli --check [--simulate=PROFILE.json] FILE.hex
       application-loader-cli --list [--simulate[=PROFILE.json]]
       application-loader-cli --info [options]
       application-loader-cli --verify FILE.hex [options]
       application-loader-cli --read OUT.hex [--read-all] [options])";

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
device. A download touches only the first bootloader found, as the window does.

--info, --verify and --read never erase or program. They find the device, wait for it (--wait),
give up after --timeout and write --trace as a download does; --verify shows a Verify bar and
"Verify Complete", --read a Read bar and "Read Complete". A device that goes away meanwhile ends
them with "Lost the device while reading it." and exit code 5; --read then leaves no OUT.hex
behind and an earlier OUT.hex as it was. With two bytes per address unit, OUT.hex holds the six
bytes of address 0x1400 at file addresses 0 to 5, where the loader takes them from.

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
  contents                a HEX file (its path relative to the profile) whose image, read as a
                          download reads it, the device holds from the start

Exit codes:
  0  the download was verified (--list: a device was listed; --check: the file was read;
     --info: the map was shown; --verify: the device holds the image; --read: OUT.hex written)
  1  usage error: unknown option, missing or extra FILE.hex, a bad number, a profile refused,
     a trace file or an OUT.hex that cannot be written
  2  device not found, or found but not openable (--list: none found)
  3  HEX file error: cannot open, bad line (1), checksum error (2)
  4  "Download Verify Fail": the read-back differs from the image (also --verify)
  5  the device was lost during the download or the read, a reply did not come within
     --timeout, or (--info, --verify, --read) a reply did not answer its request
  6  the device reported a memory map the loader cannot use, or the image buffers for it
     cannot be allocated
)";

int UsageError(const ConsoleEnvironment& environment, const std::string& text) {
  environment.Err << "error: " << text << "\nTry '" << ProgramName << " --help'.\n";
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
                  const std::optional<SimulatedDeviceConfig>& simulated,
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
  std::optional<ReportTraceFile> trace;
  if (const std::optional<int> refused = OpenTrace(parsed, environment, trace)) return *refused;
  if (trace) settings.Trace = &*trace;
  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(simulated);
  return RunDeviceInspection(*hid, settings, environment.Out, output);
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

int ListMode(HidLayer& hid, const ConsoleEnvironment& environment, ConsoleOutput& output) {
  bool any = false;
  for (const HidInterface& candidate : hid.Enumerate()) {
    if (!MatchesBootloader(candidate.HardwareId)) continue;
    environment.Out << candidate.Path << '\t' << candidate.HardwareId << '\n';
    any = true;
  }
  if (any) return ecVerified;
  output.Error(DeviceNotFoundText);
  return ecDeviceNotFound;
}

}  // namespace

const char* const BuffersUnavailableText =
    "The image buffers for the device's memory map cannot be allocated.";

std::optional<ConsoleExitCode> ExitCodeOfError(std::string_view text) {
  if (text == DeviceNotFoundText) return ecDeviceNotFound;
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
  Stream << text << '\n' << std::flush;
}

void ConsoleOutput::Error(const std::string& text) {
  // The bar stays on view where it stopped.
  EndBarLine();
  Stream << "error: " << text << '\n' << std::flush;
}

void ConsoleOutput::Detail(const std::string& text) {
  EndBarLine();
  Stream << text << '\n' << std::flush;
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

std::unique_ptr<HidLayer> MakeProgramHidLayer(
    const std::optional<SimulatedDeviceConfig>& simulated) {
  if (simulated) {
    return std::make_unique<SimulatedHidLayer>(std::make_shared<SimulatedDevice>(*simulated));
  }
  return std::make_unique<HidapiLayer>();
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
  if (!list && !inspection && files.size() != 1) {
    return UsageError(environment,
                      files.empty() ? "No FILE.hex given." : "Only one FILE.hex, please.");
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
  const std::string timeoutText = parsed.IsSet("timeout") ? parsed.Options.at("timeout").back()
                                                          : DefaultTimeoutText;
  const std::optional<double> timeout = ParseSeconds(timeoutText, 0, MaxSeconds);
  if (!timeout || *timeout <= 0) {
    return UsageError(environment, "--timeout takes a number above 0 and up to 1000000, not '" +
                                       timeoutText + "'.");
  }
  settings.TimeoutSeconds = *timeout;

  std::optional<SimulatedDeviceConfig> simulated;
  if (parsed.IsSet("simulate")) {
    simulated = DefaultSimulatedProfile();
    if (const std::optional<std::string> value = parsed.Value("simulate")) {
      const SimulatedProfile profile = LoadSimulatedProfile(*value);
      if (!profile.Valid) return UsageError(environment, "profile refused: " + profile.Error);
      simulated = profile.Config;
    }
  }

  ConsoleOutput output(environment.Err, environment.ErrIsTerminal, parsed.IsSet("quiet"));
  if (list) {
    const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(simulated);
    return ListMode(*hid, environment, output);
  }
  if (inspection) {
    return RunInspection(parsed, *inspection, settings, simulated, environment, output);
  }
  settings.HexPath = files.front();
  if (check) {
    return CheckMode(settings.HexPath, simulated.value_or(DefaultSimulatedProfile()), environment,
                     output);
  }

  std::optional<ReportTraceFile> trace;
  if (const std::optional<int> refused = OpenTrace(parsed, environment, trace)) return *refused;
  if (trace) settings.Trace = &*trace;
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
