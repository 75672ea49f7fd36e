// The program entry: the loader window on the real device, or on the simulated bootloader,
// with the report trace if asked for, and with a HEX file already chosen if one is named.

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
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

int Run(QApplication& application) {
  QStringList arguments = QApplication::arguments();
  const std::map<QString, QString> values = TakeOptionalValues(arguments, {"simulate"});
  QCommandLineParser parser;
  parser.setApplicationDescription("Loads an application image (Intel HEX) into a MIRELTA device.");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption simulate(
      "simulate",
      "Use the simulated bootloader device; --simulate=PROFILE.json sets it up from a profile.");
  const QCommandLineOption trace(
      "trace", "Write every report written ('> ') and read ('< ') to FILE, in hex.", "FILE");
  parser.addOptions({simulate, trace});
  parser.addPositionalArgument(
      "FILE.hex", "Starts with FILE.hex chosen, as if picked with \"Load Appware\".", "[FILE.hex]");
  parser.process(arguments);
  const QStringList files = parser.positionalArguments();
  if (files.size() > 1) return Refuse("only one FILE.hex, please.");

  std::unique_ptr<HidLayer> device;
  if (parser.isSet(simulate)) {
    SimulatedProfile profile;
    profile.Valid = true;
    if (const auto value = values.find("simulate"); value != values.end()) {
      profile = LoadSimulatedProfile(value->second);
    }
    if (!profile.Valid) return Refuse("profile refused: " + profile.Error);
    device = std::make_unique<SimulatedHidLayer>(std::make_shared<SimulatedDevice>(profile.Config));
  } else {
    device = std::make_unique<HidapiLayer>();
  }
  // The trace file outlives the form, whose reader thread writes to it.
  std::optional<ReportTraceFile> traceFile;
  std::optional<TracingHidLayer> traced;
  if (parser.isSet(trace)) {
    const std::string path = QFile::encodeName(parser.value(trace)).toStdString();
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
  if (!files.isEmpty()) window.OpenHexFile(files.front());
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
