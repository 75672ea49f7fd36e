#pragma once
// The console front end of application-loader-cli: the same TMainForm as the window runs one
// download, with its phase indicators drawn as progress lines and its
// error boxes as "error: <text>" lines, and the outcome becomes the exit code. Plain C++: the
// download runs on an event loop of our own.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MainUnit.h"
#include "SimulatedDevice.h"

enum ConsoleExitCode : int {
  ecVerified = 0,
  ecUsage = 1,
  ecDeviceNotFound = 2,
  ecHexFile = 3,
  ecVerifyFail = 4,
  ecDeviceLost = 5,        // also: no reply within --timeout
  ecInvalidMemoryMap = 6,  // also: the image buffers could not be allocated
};

// "The image buffers for the device's memory map cannot be allocated."
extern const char* const BuffersUnavailableText;

// The exit code a run ends with when the form shows an error box with `text`; none for a text
// the form never shows.
std::optional<ConsoleExitCode> ExitCodeOfError(std::string_view text);

// Progress and messages on standard error. On a terminal the current bar is redrawn in place;
// elsewhere every line is plain text with no control characters.
class ConsoleOutput {
 public:
  ConsoleOutput(std::ostream& stream, bool terminal, bool quiet)
      : Stream(stream), Terminal(terminal), Quiet(quiet) {}

  // The bar of phase `name` at `percent`. A terminal shows every change in place; elsewhere a
  // line is written when the bar appears (`appeared`) and whenever it reaches a further 10 %.
  void Progress(const std::string& name, int percent, bool appeared);
  // The bar is gone: a terminal clears its line.
  void EndProgress();
  // A line of information; nothing when quiet.
  void Note(const std::string& text);
  // "error: <text>", also when quiet.
  void Error(const std::string& text);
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

// Where a run prints and what it runs on. Tests give their own streams and devices.
struct ConsoleEnvironment {
  std::ostream& Out;
  std::ostream& Err;
  // Standard error is a terminal: progress is redrawn in place.
  bool ErrIsTerminal = false;
  // The HID layer of a download or of --list: the simulated device set up as `simulated` under
  // --simulate, the real devices otherwise.
  std::function<std::unique_ptr<HidLayer>(const std::optional<SimulatedDeviceConfig>& simulated)>
      MakeHidLayer;
  std::string ProgramPath;
};

// The layers of the program itself: a SimulatedHidLayer over a new device, or hidapi.
std::unique_ptr<HidLayer> MakeProgramHidLayer(
    const std::optional<SimulatedDeviceConfig>& simulated);

// Runs application-loader-cli with `arguments` (the program name first) and returns its exit
// code. Runs its own event loop on the calling thread while a download runs.
int RunConsoleLoader(const std::vector<std::string>& arguments,
                     const ConsoleEnvironment& environment);

// The text of --help.
std::string ConsoleHelpText();
