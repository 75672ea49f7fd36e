// The program entry: the loader window on the real device, or on the simulated bootloader.

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <exception>
#include <memory>

#include "ChmHelpProvider.h"
#include "HidapiLayer.h"
#include "LoaderWindow.h"
#include "SimulatedDevice.h"

namespace {

// A simulated bootloader that behaves like the real one on a desk: a few seconds to erase, one
// report per USB frame.
std::unique_ptr<HidLayer> MakeSimulatedLayer() {
  SimulatedDeviceConfig config;
  config.EraseTime = std::chrono::seconds(3);
  config.ReportTime = std::chrono::milliseconds(1);
  return std::make_unique<SimulatedHidLayer>(std::make_shared<SimulatedDevice>(config));
}

void ShowException(const QString& message) {
  QMessageBox::critical(nullptr, QStringLiteral("Error"), message);
}

int Run(QApplication& application) {
  QCommandLineParser parser;
  parser.setApplicationDescription("Loads an application image (Intel HEX) into a MIRELTA device.");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption simulate("simulate", "Use the simulated bootloader device.");
  parser.addOption(simulate);
  parser.process(application);

  std::unique_ptr<HidLayer> hid;
  if (parser.isSet(simulate)) {
    hid = MakeSimulatedLayer();
  } else {
    hid = std::make_unique<HidapiLayer>();
  }
  ChmHelpProvider help;
  QtFormServices services;
  TMainForm form(services, *hid, &help);
  LoaderWindow window(form);
  services.SetWindow(&window);
  window.show();
  return application.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("application-loader");
  QApplication::setApplicationVersion(VersionText);
  try {
    Run(application);
  } catch (const std::exception& error) {
    ShowException(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ShowException(QString());
  }
  return 0;
}
