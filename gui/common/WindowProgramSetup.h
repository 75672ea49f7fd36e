#pragma once
// The window program's command line, the same on every system: --simulate[=PROFILE.json],
// --trace FILE, --help, --version, and one FILE.hex to start with. It decides what the window runs
// on before any window opens. Plain C++; the Qt window and the native Windows window share it.

#include <memory>
#include <string>
#include <vector>

#include "core/device/HidLayer.h"
#include "core/device/TracingHidLayer.h"

class WindowProgramSetup {
 public:
  // Reads `arguments` (the program name first, 8-bit text). Opens the trace file when asked.
  explicit WindowProgramSetup(const std::vector<std::string>& arguments);
  ~WindowProgramSetup();
  WindowProgramSetup(const WindowProgramSetup&) = delete;
  WindowProgramSetup& operator=(const WindowProgramSetup&) = delete;

  // True when the program ends without a window: --help or --version (ExitCode 0, the text in
  // Output), or an option refused (ExitCode 1, "application-loader: <why>" in Error).
  bool EndsNow() const { return ExitCode >= 0; }
  int ExitCode = -1;
  std::string Output;
  std::string Error;

  // The devices the window looks for: the simulated bootloader under --simulate, hidapi's
  // otherwise, behind the report trace under --trace. Valid while this object lives, and only
  // when the program goes on.
  HidLayer& Hid();
  // FILE.hex of the command line: the window starts with it chosen. Empty when none was given.
  std::string HexFile;

 private:
  void Refuse(const std::string& text);

  std::unique_ptr<HidLayer> Device;
  // The trace file outlives the form, whose reader thread writes to it.
  std::unique_ptr<ReportTraceFile> TraceFile;
  std::unique_ptr<TracingHidLayer> Traced;
};
