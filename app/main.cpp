// The program entry: the loader window on the real device, or on the simulated bootloader,
// with the report trace if asked for, and with a HEX file already chosen if one is named.

#include <QApplication>
#include <QMessageBox>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "ChmHelpProvider.h"
#include "CommandLine.h"
#include "HidapiLayer.h"
#include "LoaderWindow.h"
#include "SimulatedDevice.h"
#include "SimulatedProfile.h"
#include "TracingHidLayer.h"

namespace {

void ShowException(const QString& message) {
  QMessageBox::critical(nullptr, QStringLiteral("Error"), message);
}

// Options that cannot be used end the program as an unknown option does: a line on standard
// error and exit code 1, before any window opens.
int Refuse(const std::string& text) {
  std::cerr << "application-loader: " << text << '\n';
  return 1;
}

const std::vector<OptionSpec>& WindowOptions() {
  static const std::vector<OptionSpec> options{
      {"simulate", 0, ovOptional, "PROFILE.json",
       "Use the simulated bootloader device; --simulate=PROFILE.json sets it up from a profile."},
      {"trace", 0, ovRequired, "FILE",
       "Write every report written ('> ') and read ('< ') to FILE, in hex."},
      {"help", 'h', ovNone, "", "Displays help on commandline options."},
      {"version", 'v', ovNone, "", "Displays version information."},
  };
  return options;
}

int Run(QApplication& application) {
  // Qt has taken its own options (-platform, ...); the rest are ours, in the system's 8-bit form.
  std::vector<std::string> arguments;
  for (const QString& argument : QApplication::arguments()) {
    arguments.push_back(argument.toLocal8Bit().toStdString());
  }
  const ParsedCommandLine parsed = ParseCommandLine(arguments, WindowOptions());
  if (!parsed.Error.empty()) return Refuse(parsed.Error);
  if (parsed.IsSet("help")) {
    std::cout << "Usage: application-loader [options] [FILE.hex]\n"
                 "Loads an application image (Intel HEX) into a MIRELTA device.\n\nOptions:\n"
              << OptionsHelp(WindowOptions())
              << "\nArguments:\n  FILE.hex\n        Starts with FILE.hex chosen, as if picked with "
                 "\"Load Appware\".\n";
    return 0;
  }
  if (parsed.IsSet("version")) {
    std::cout << "application-loader " << VersionText << '\n';
    return 0;
  }
  if (parsed.Files.size() > 1) return Refuse("only one FILE.hex, please.");

  std::unique_ptr<HidLayer> device;
  if (parsed.IsSet("simulate")) {
    SimulatedProfile profile;
    profile.Valid = true;
    if (const std::optional<std::string> value = parsed.Value("simulate")) {
      profile = LoadSimulatedProfile(*value);
    }
    if (!profile.Valid) return Refuse("profile refused: " + profile.Error);
    device = std::make_unique<SimulatedHidLayer>(std::make_shared<SimulatedDevice>(profile.Config));
  } else {
    device = std::make_unique<HidapiLayer>();
  }
  // The trace file outlives the form, whose reader thread writes to it.
  std::optional<ReportTraceFile> traceFile;
  std::optional<TracingHidLayer> traced;
  if (parsed.IsSet("trace")) {
    const std::string path = parsed.Options.at("trace").back();
    traceFile.emplace(path);
    if (!traceFile->IsOpen()) {
      return Refuse("cannot write the trace file " + path + ": " + traceFile->Error() + ".");
    }
    traced.emplace(*device, [&traceFile](char direction, std::span<const uint8_t> bytes) {
      traceFile->Write(direction, bytes);
    });
  }
  HidLayer& hid = traced ? static_cast<HidLayer&>(*traced) : *device;

  ChmHelpProvider help;
  QtFormServices services;
  TMainForm form(services, hid, &help);
  LoaderWindow window(form);
  services.SetWindow(&window);
  if (!parsed.Files.empty()) window.OpenHexFile(QString::fromLocal8Bit(parsed.Files.front()));
  window.show();
  return application.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("application-loader");
  QApplication::setApplicationVersion(VersionText);
  // Lets the desktop match the window to its menu entry and icon.
  QGuiApplication::setDesktopFileName("com.mirelta.ApplicationLoader");
  try {
    return Run(application);
  } catch (const std::exception& error) {
    ShowException(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ShowException(QString());
  }
  return 0;
}
