// The program entry: the loader window on the real device, or on the simulated bootloader,
// with the report trace if asked for, and with a HEX file already chosen if one is named.

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "gui/common/WindowProgramSetup.h"
#include "gui/qt/ChmHelpProvider.h"
#include "gui/qt/LoaderWindow.h"
#include "gui/qt/WindowStateFile.h"

namespace {

void ShowException(const QString& message) {
  QMessageBox::critical(nullptr, QStringLiteral("Error"), message);
}

int Run(QApplication& application) {
  // Qt has taken its own options (-platform, ...); the rest are ours, in the system's 8-bit form.
  std::vector<std::string> arguments;
  for (const QString& argument : QApplication::arguments()) {
    arguments.push_back(argument.toLocal8Bit().toStdString());
  }
  WindowProgramSetup setup(arguments);
  if (setup.EndsNow()) {
    std::cout << setup.Output;
    if (!setup.Error.empty()) std::cerr << setup.Error << '\n';
    return setup.ExitCode;
  }

  ChmHelpProvider help;
  QtFormServices services;
  TMainForm form(services, setup.Hid(), &help);
  LoaderWindow window(form);
  services.SetWindow(&window);
  if (!setup.HexFile.empty()) window.OpenHexFile(QString::fromLocal8Bit(setup.HexFile));
  window.show();
  // Off unless a test that drives the program on a display asks for it.
  const std::unique_ptr<WindowStateFile> stateFile = WindowStateFileFromEnvironment(window);
  return application.exec();
}

// Whether Qt has a display to open: an X or Wayland one, or a platform named for it (its
// environment variable or its -platform option).
bool DisplayGiven(int argc, char* argv[]) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "-platform") == 0 || std::strcmp(argv[index], "--platform") == 0) {
      return true;
    }
  }
  return false;
}

// Without a display Qt would end the program with its own text (and exit code 134): --help,
// --version and a refused option still answer, anything else is told what the window needs.
int RunWithoutDisplay(int argc, char* argv[]) {
  const WindowProgramSetup setup(std::vector<std::string>(argv, argv + argc));
  if (setup.EndsNow()) {
    std::cout << setup.Output;
    if (!setup.Error.empty()) std::cerr << setup.Error << '\n';
    return setup.ExitCode;
  }
  std::cerr << "application-loader: the window needs a display (DISPLAY and WAYLAND_DISPLAY are "
               "not set); application-loader-cli loads a device without one.\n";
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!DisplayGiven(argc, argv)) return RunWithoutDisplay(argc, argv);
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
