#pragma once
// Progress and messages of the command-line loader on standard error: the form's phase
// indicators drawn as progress lines, its error boxes as "error: <text>" lines.

#include <iosfwd>
#include <map>
#include <optional>
#include <string>

#include "core/run/RunOutcome.h"
#include "core/form/MainUnit.h"

// How a mode ended, as it said so: the outcome and the text of its --json result.
struct RunEnd {
  RunOutcome Outcome = roDone;
  std::string Text;
};

// Progress and messages on standard error. On a terminal the current bar is redrawn in place;
// elsewhere every line is plain text with no control characters.
// A bench with several devices puts a line of its own in place of each device's (StationRun.h).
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
  // The mode ends with `outcome`: a failure's `text` is said as an error; returns the outcome's
  // exit code. A failure said before keeps its own outcome; a success gives way to a failure
  // (a trace that lost a line after a read that worked).
  int End(RunOutcome outcome, const std::string& text = {});
  // The same for an end the mode has said in its own way.
  int EndSaid(const RunEnd& end);
  // What the mode ended with, its text or else the last note; none when it said nothing (a
  // download, which gives its own result).
  std::optional<RunEnd> Ending() const;

  // "Program  [##########..........]  50%".
  static std::string BarLine(const std::string& name, int percent);

 private:
  void EndBarLine();

  std::ostream& Stream;
  const bool Terminal;
  const bool Quiet;
  bool BarOnLine = false;  // a terminal line holds a bar and no line end yet
  int LastStep = -1;       // the 10 % step of the last plain bar line
  std::optional<RunEnd> Ended;
  std::string LastNote;
};

// Draws the form's phase indicators: each bar as a progress line named by its name label, each
// end label ("Erase Complete", ...) as a line. Buttons and name labels draw nothing.
class ConsoleProgress {
 public:
  ConsoleProgress(const TMainForm& form, ConsoleOutput& output) : Form(form), Output(output) {}
  // `control` changed; draws what that means.
  void Draw(const TControl& control);

 private:
  struct BarState {
    bool Visible = false;
    int Position = -1;
  };
  const TMainForm& Form;
  ConsoleOutput& Output;
  std::map<const TControl*, BarState> Bars;
  std::map<const TControl*, bool> EndLabels;
};
