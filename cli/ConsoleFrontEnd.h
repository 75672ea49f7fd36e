#pragma once
// The console front end of application-loader-cli: the same TMainForm as the window runs one
// download, with its phase indicators drawn as progress lines and its
// error boxes as "error: <text>" lines, and the outcome becomes the exit code. Plain C++: the
// download runs on an event loop of our own.

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/SimulatedDevice.h"
#include "core/device/TracingHidLayer.h"
#include "core/form/EventLoop.h"
#include "core/form/MainUnit.h"

enum ConsoleExitCode : int {
  ecVerified = 0,
  ecUsage = 1,
  ecDeviceNotFound = 2,
  ecHexFile = 3,
  ecVerifyFail = 4,
  ecDeviceLost = 5,        // also: no reply within --timeout
  ecInvalidMemoryMap = 6,  // also: the image buffers could not be allocated
  ecSomeFailed = 7,        // several devices (--all, --station): one or more did not verify
  ecWriteFailed = 8,       // a trace or a log line could not be written in full
};

// "The image buffers for the device's memory map cannot be allocated."
extern const char* const BuffersUnavailableText;

// The exit code a run ends with when the form shows an error box with `text`; none for a text
// the form never shows.
std::optional<ConsoleExitCode> ExitCodeOfError(std::string_view text);

// Progress and messages on standard error. On a terminal the current bar is redrawn in place;
// elsewhere every line is plain text with no control characters.
// A bench with several devices puts a line of its own in place of each device's (BenchRun.h).
class ConsoleOutput {
 public:
  ConsoleOutput(std::ostream& stream, bool terminal, bool quiet)
      : Stream(stream), Terminal(terminal), Quiet(quiet) {}
  virtual ~ConsoleOutput() = default;
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // The bar of phase `name` at `percent`. A terminal shows every change in place; elsewhere a
  // line is written when the bar appears (`appeared`) and whenever it reaches a further 10 %.
  virtual void Progress(const std::string& name, int percent, bool appeared);
  // The bar is gone: a terminal clears its line.
  virtual void EndProgress();
  // A line of information; nothing when quiet.
  virtual void Note(const std::string& text);
  // "error: <text>", also when quiet.
  virtual void Error(const std::string& text);
  // A line that explains the error before it, also when quiet.
  void Detail(const std::string& text);

  // "Program  [##########..........]  50%".
  static std::string BarLine(const std::string& name, int percent);

 private:
  void EndBarLine();

  std::ostream& Stream;
  const bool Terminal;
  const bool Quiet;
  bool BarOnLine = false;  // a terminal line holds a bar and no line end yet
  int LastStep = -1;       // the 10 % step of the last plain bar line
};

// Draws the form's phase indicators: each bar as a progress line named by its name label, each
// end label ("Erase Complete", ...) as a line. Buttons and name labels draw nothing.
class ConsoleProgress {
 public:
  ConsoleProgress(TMainForm& form, ConsoleOutput& output) : Form(form), Output(output) {}
  // `control` changed; draws what that means.
  void Draw(const TControl& control);

 private:
  struct BarState {
    bool Visible = false;
    int Position = -1;
  };
  // The name label of `bar`'s row, or null for a control that is no bar.
  const TLabel* NameOf(const TControl& bar) const;

  TMainForm& Form;
  ConsoleOutput& Output;
  std::map<const TControl*, BarState> Bars;
  std::map<const TControl*, bool> EndLabels;
};

// How one download is run.
struct DownloadSettings {
  std::string HexPath;
  // The file's bytes, read once before any device is looked for.
  std::shared_ptr<const std::vector<uint8_t>> HexBytes;
  // Set: look for the device until it opens or this many seconds have passed (may be infinite).
  std::optional<double> WaitSeconds;
  double TimeoutSeconds = 30;
  ReportTraceFile* Trace = nullptr;
  std::string ProgramPath;
  // A further error line after "Cannot find MIRELTA" (what --device looked for and what is
  // attached); empty for none.
  std::function<std::string()> ExplainNotFound;
  // --erase: ends with "Erase Complete", without the program and verify phases.
  bool EraseOnly = false;
};

// What one download did: a row of the bench's table and a line of the log.
struct DownloadRecord {
  std::chrono::system_clock::time_point Start{};
  std::chrono::system_clock::time_point End{};
  // The device it opened; none when it found none.
  std::optional<HidInterface> Device;
  // The device's reply to the query: its memory map.
  std::optional<Report> QueryReply;
  uint64_t ProgramReports = 0;
  // Seconds per phase reached, in order: "query", "erase", "program", "verify".
  std::vector<std::pair<std::string, double>> PhaseSeconds;
  // "Verify Complete", or the first error's text.
  std::string Result;
  int ExitCode = ecVerified;
  // Stopped by a signal: the phase it was in ("" before the device was open).
  std::optional<std::string> InterruptedIn;

  double Seconds() const { return std::chrono::duration<double>(End - Start).count(); }
};

// One download of the console front end, on an event loop it may share with the downloads of
// other devices: each has its own form and its own reader thread.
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
  // and ends with `code`.
  virtual void Interrupt(int code) { (void)code; }
};

// A download to the first bootloader that `hid` shows (hand it a SelectedHidLayer to choose
// one), drawn on `output`. `hid` and `output` must outlive it.
std::unique_ptr<ConsoleDownloadTask> MakeConsoleDownload(HidLayer& hid, ConsoleOutput& output,
                                                         DownloadSettings settings,
                                                         EventLoop& loop);

// Where a run prints and what it runs on. Tests give their own streams and devices.
struct ConsoleEnvironment {
  std::ostream& Out;
  std::ostream& Err;
  // Standard error is a terminal: progress is redrawn in place.
  bool ErrIsTerminal = false;
  // The HID layer of a download or of --list: one simulated device per --simulate, set up as
  // `simulated` says, in order; the real devices when there is none.
  std::function<std::unique_ptr<HidLayer>(const std::vector<SimulatedDeviceConfig>& simulated)>
      MakeHidLayer;
  std::string ProgramPath;
  // Starts catching Ctrl-C (SIGINT, SIGTERM) for --station and returns the count of those
  // caught so far; none: they end the program as usual.
  std::function<const std::atomic<int>*()> CatchInterrupts = {};
};

// The layers of the program itself: hidapi without simulated devices; one simulated device at
// SimulatedHidLayer::BootloaderPath; several at "sim:bootloader1", "sim:bootloader2", ...
std::unique_ptr<HidLayer> MakeProgramHidLayer(const std::vector<SimulatedDeviceConfig>& simulated);

// Runs application-loader-cli with `arguments` (the program name first) and returns its exit
// code. Runs its own event loop on the calling thread while a download runs.
int RunConsoleLoader(const std::vector<std::string>& arguments,
                     const ConsoleEnvironment& environment);

// The text of --help.
std::string ConsoleHelpText();
