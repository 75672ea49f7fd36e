#pragma once
// What a bench shows: the progress of several devices on one stream, and each device's output.

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "cli/ConsoleOutput.h"

// The progress of several devices on one stream. On a terminal, one line per device, redrawn
// in place under the lines that stay (errors, verdicts); elsewhere every line is plain text
// that names its device.
class StationDisplay {
 public:
  StationDisplay(std::ostream& stream, bool terminal, bool quiet)
      : Stream(stream), Terminal(terminal), Quiet(quiet) {}
  ~StationDisplay() { Clear(); }
  StationDisplay(const StationDisplay&) = delete;
  StationDisplay& operator=(const StationDisplay&) = delete;

  // A device's line on a terminal; returns its number.
  size_t AddRow(const std::string& label);
  void SetRow(size_t row, const std::string& text);
  // A line that stays, above the devices' lines; `always` also when quiet.
  void Line(const std::string& text, bool always = false);
  // Takes the devices' lines away (a terminal), so that what follows starts on a clean line.
  void Clear();
  bool IsTerminal() const { return Terminal; }
  bool IsQuiet() const { return Quiet; }

 private:
  void Redraw();
  void Erase();

  struct Row {
    std::string Label;
    std::string Text;
  };
  std::ostream& Stream;
  const bool Terminal;
  const bool Quiet;
  // The devices' threads draw at once: one line at a time.
  std::recursive_mutex Lock;
  std::vector<Row> Rows;
  size_t Drawn = 0;  // rows on the screen below the lines that stay
};

// One device's ConsoleOutput on a StationDisplay.
class DeviceOutput final : public ConsoleOutput {
 public:
  DeviceOutput(StationDisplay& display, std::ostream& stream, std::string label);

  void Progress(const std::string& name, int percent, bool appeared) override;
  void EndProgress() override {}
  void Note(const std::string& text) override;
  void Error(const std::string& text) override;
  // The device's line without a download: "waiting for a board".
  void Status(const std::string& text);

 private:
  StationDisplay& Display;
  const std::string Label;
  const size_t Row;
  int LastStep = -1;
};
