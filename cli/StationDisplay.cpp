/*
 * Keeps a block of device rows at the bottom of a terminal and prints lasting lines above it by
 * erasing the block, writing the line and drawing the block again. DeviceOutput feeds one row, or
 * writes labelled lines when there is no terminal. Erase and Redraw expect their caller to hold
 * Lock.
 */
#include "cli/StationDisplay.h"

#include <utility>

#include "cli/RunChecks.h"

size_t StationDisplay::AddRow(const std::string& label) {
  std::lock_guard lock(Lock);
  Rows.push_back({label, {}});
  return Rows.size() - 1;
}

void StationDisplay::SetRow(size_t row, const std::string& text) {
  std::lock_guard lock(Lock);
  if (row >= Rows.size() || Rows[row].Text == text) return;
  Rows[row].Text = text;
  if (Terminal && !Quiet) Redraw();
}

void StationDisplay::Line(const std::string& text, bool always) {
  std::lock_guard lock(Lock);
  if (Quiet && !always) return;
  if (Terminal) Erase();
  Stream << text << '\n';
  if (Terminal && !Quiet) Redraw();
  Stream << std::flush;
}

void StationDisplay::Clear() {
  std::lock_guard lock(Lock);
  if (!Terminal) return;
  Erase();
  Stream << std::flush;
}

void StationDisplay::Erase() {
  if (Drawn == 0) return;
  // To the start of the first device line, then away with everything below.
  Stream << "\033[" << Drawn << "F\033[J";
  // Zero keeps the next Redraw from climbing over lines that stay.
  Drawn = 0;
}

void StationDisplay::Redraw() {
  size_t width = 0;
  for (const Row& row : Rows) width = std::max(width, row.Label.size());
  if (Drawn > 0) Stream << "\033[" << Drawn << "F";
  for (const Row& row : Rows) {
    std::string label = row.Label;
    label.resize(width, ' ');
    // The text may be shorter than the one it overwrites, so the rest of the old line is wiped.
    Stream << label << "  " << row.Text << "\033[K\n";
  }
  Stream << "\033[J" << std::flush;
  Drawn = Rows.size();
}

DeviceOutput::DeviceOutput(StationDisplay& display, std::ostream& stream, std::string label)
    : ConsoleOutput(stream, false, display.IsQuiet()),
      Display(display),
      Label(std::move(label)),
      Row(display.AddRow(Label)) {}

void DeviceOutput::Progress(const std::string& name, int percent, bool appeared) {
  if (Display.IsTerminal()) {
    Display.SetRow(Row, BarLine(name, percent));
    return;
  }
  // Without a terminal a bar is printed once per ten percent: 42 gives step 4, 49 is then dropped,
  // 50 prints again.
  const int step = percent / 10;
  if (!appeared && step <= LastStep) return;
  LastStep = step;
  Display.Line(Label + ": " + BarLine(name, percent));
}

void DeviceOutput::Note(const std::string& text) {
  // Lets the next progress print even at 0 percent.
  LastStep = -1;
  if (Display.IsTerminal()) {
    Display.SetRow(Row, text);
    return;
  }
  Display.Line(Label + ": " + text);
}

void DeviceOutput::Error(const std::string& text) {
  const std::string shown = EscapedText(text);
  // A later SetRow replaces this text; the line printed next stays, even when quiet.
  if (Display.IsTerminal()) Display.SetRow(Row, "error: " + shown);
  Display.Line(Label + ": error: " + shown, true);
}

void DeviceOutput::Status(const std::string& text) {
  if (Display.IsTerminal()) {
    Display.SetRow(Row, text);
    return;
  }
  Display.Line(Label + ": " + text);
}
