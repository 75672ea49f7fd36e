/*
 * Turns the window program's arguments into either an early end, with an exit code and text, or
 * the device layer and start file that the window runs on. The constructor does this in one pass:
 * parse, answer help or version, choose the device, check the file plan, then open the trace. An
 * early end returns at once and can leave Device null, so EndsNow has to be checked before Hid is
 * called.
 */
#include "gui/common/WindowProgramSetup.h"

#include <optional>

#include "core/device/HidapiLayer.h"
#include "core/device/SimulatedDevice.h"
#include "core/device/SimulatedProfile.h"
#include "core/form/MainUnit.h"
#include "core/run/FilePlan.h"
#include "core/startup/CommandLine.h"

namespace {

const std::vector<OptionSpec>& WindowOptions() {
  // Built once on first use; the parser and the help text both read this table.
  static const std::vector<OptionSpec> options{
      {"simulate", 0, ovOptional, "PROFILE.json",
       "Use the simulated bootloader device; --simulate=PROFILE.json sets it up from a profile."},
      {"trace", 0, ovRequired, "FILE",
       "Write every report written ('> ') and read ('< ') to FILE, in hex."},
      {"help", 'h', ovNone, "", "Displays help on commandline options."},
      {"version", 'v', ovNone, "", "Displays version information.", 'V'},
  };
  return options;
}

}  // namespace

WindowProgramSetup::WindowProgramSetup(const std::vector<std::string>& arguments) {
  const ParsedCommandLine parsed = ParseCommandLine(arguments, WindowOptions());
  if (!parsed.Error.empty()) {
    Refuse(parsed.Error);
    return;
  }
  // Help is tested before version, so it wins when both are given.
  if (parsed.IsSet("help")) {
    ExitCode = 0;
    Output =
        "Usage: application-loader [options] [FILE.hex]\n"
        "Loads an application image (Intel HEX) into a MIRELTA device.\n\nOptions:\n" +
        OptionsHelp(WindowOptions()) +
        "\nArguments:\n  FILE.hex\n        Starts with FILE.hex chosen, as if picked with \"Load "
        "Appware\".\n";
    return;
  }
  if (parsed.IsSet("version")) {
    ExitCode = 0;
    Output = std::string("application-loader ") + VersionText + '\n';
    return;
  }
  if (parsed.Files.size() > 1) {
    Refuse("only one FILE.hex, please.");
    return;
  }
  if (!parsed.Files.empty()) HexFile = parsed.Files.front();

  // The plan of the program's files, made before the trace is opened (opening empties it).
  FilePlan files;
  if (!HexFile.empty()) files.Input("FILE.hex", HexFile);
  if (parsed.IsSet("simulate")) {
    SimulatedProfile profile;
    // A bare --simulate loads nothing, so the default profile must count as valid; a named file
    // replaces the whole struct, Valid included.
    profile.Valid = true;
    if (const std::optional<std::string> value = parsed.Value("simulate")) {
      files.Input("--simulate", *value);
      profile = LoadSimulatedProfile(*value);
    }
    if (!profile.Valid) {
      Refuse("profile refused: " + profile.Error);
      return;
    }
    if (profile.Config.ContentsPath) {
      files.Input("the profile's contents", *profile.Config.ContentsPath);
    }
    Device = std::make_unique<SimulatedHidLayer>(std::make_shared<SimulatedDevice>(profile.Config));
  } else {
    Device = std::make_unique<HidapiLayer>();
  }
  // The same last value is opened below, so the path checked is the path written.
  if (parsed.IsSet("trace")) files.Output("--trace", parsed.Options.at("trace").back());
  if (const std::optional<std::string> refused = files.Refusal()) {
    Refuse(*refused);
    return;
  }
  if (parsed.IsSet("trace")) {
    const std::string path = parsed.Options.at("trace").back();
    TraceFile = std::make_unique<ReportTraceFile>(path);
    if (!TraceFile->IsOpen()) {
      Refuse("cannot write the trace file " + path + ": " + TraceFile->Error() + ".");
      return;
    }
    // The callback keeps a plain pointer to the file, which TraceFile must go on owning while
    // Traced exists.
    Traced = std::make_unique<TracingHidLayer>(
        *Device, [file = TraceFile.get()](char direction, std::span<const uint8_t> bytes) {
          file->Write(direction, bytes);
        });
  }
}

// Members go in reverse order of declaration: Traced first, then the trace file and the device it
// was given.
WindowProgramSetup::~WindowProgramSetup() = default;

HidLayer& WindowProgramSetup::Hid() {
  return Traced ? static_cast<HidLayer&>(*Traced) : *Device;
}

// Only records the outcome; the constructor must return after each call, or setup would carry on.
void WindowProgramSetup::Refuse(const std::string& text) {
  // As an unknown option ends it: a line on standard error and exit code 1.
  ExitCode = 1;
  Error = "application-loader: " + text;
}
