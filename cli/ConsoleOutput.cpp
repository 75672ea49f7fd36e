/*
 * Writes progress bars and messages to one stream and remembers how the mode ended.
 * ConsoleProgress::Draw compares a changed control with the state it last saw and calls Progress,
 * EndProgress or Note only when something visible changed. BarOnLine marks a terminal line still
 * without its end, so a message first clears that line or breaks it. End and EndSaid settle the
 * outcome that Ending later reports.
 */
#include "cli/ConsoleOutput.h"

#include <algorithm>
#include <ostream>

#include "cli/RunChecks.h"

namespace {
constexpr int BarWidth = 30;
constexpr int NameWidth = 9;
}  // namespace

std::string ConsoleOutput::BarLine(const std::string& name, int percent) {
  percent = std::clamp(percent, 0, 100);
  // Division rounds down: 50 fills 15 of the 30 places and 99 fills 29, so the bar is full only at
  // 100.
  const int filled = percent * BarWidth / 100;
  std::string line = name;
  if (line.size() < NameWidth) line.resize(NameWidth, ' ');
  line += '[';
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(BarWidth - filled), '.');
  line += "] ";
  const std::string number = std::to_string(percent);
  // The clamp above leaves one to three digits, so this unsigned subtraction cannot wrap.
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
  // At 37 the step is 3, and the next line comes at 40. A bar that appears is written regardless
  // and resets LastStep, or a new phase would stay silent after one that reached 100.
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
  // Kept even when quiet, because Ending falls back on it for an end without text.
  LastNote = text;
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

int ConsoleOutput::End(RunOutcome outcome, const std::string& text) {
  if (ExitCodeOf(outcome) != ecVerified) Error(text);
  return EndSaid({outcome, text});
}

int ConsoleOutput::EndSaid(const RunEnd& end) {
  const bool failure = ExitCodeOf(end.Outcome) != ecVerified;
  if (!Ended || (failure && ExitCodeOf(Ended->Outcome) == ecVerified)) Ended = end;
  // The code of the end that was kept, which may differ from the one just passed in.
  return ExitCodeOf(Ended->Outcome);
}

std::optional<RunEnd> ConsoleOutput::Ending() const {
  if (!Ended) return std::nullopt;
  RunEnd ending = *Ended;
  if (ending.Text.empty()) ending.Text = LastNote;
  return ending;
}

void ConsoleOutput::EndBarLine() {
  if (!BarOnLine) return;
  Stream << '\n';
  BarOnLine = false;
}

void ConsoleProgress::Draw(const TControl& control) {
  for (const TMainForm::TIndicatorRow& row : Form.IndicatorRows()) {
    if (&control == row.Bar) {
      const int position = row.Bar->Position();
      // A bar seen for the first time starts as hidden at -1, so its first visible draw counts as
      // appearing.
      BarState& state = Bars[&control];
      if (control.Visible() && (!state.Visible || position != state.Position)) {
        Output.Progress(row.Name->Caption(), position, !state.Visible);
      } else if (!control.Visible() && state.Visible) {
        Output.EndProgress();
      }
      state = {control.Visible(), position};
      return;
    }
    if (&control == row.End) {
      bool& shown = EndLabels[&control];
      if (control.Visible() && !shown) Output.Note(control.Caption());
      shown = control.Visible();
      return;
    }
  }
}
