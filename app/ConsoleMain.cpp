// application-loader-cli: one download with the window's download control, without a window.

#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "ConsoleFrontEnd.h"

namespace {

// Redrawing in place needs a terminal that understands it.
bool ErrIsTerminal() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName("application-loader-cli");
  QCoreApplication::setApplicationVersion(VersionText);
  try {
    const ConsoleEnvironment environment{std::cout, std::cerr, ErrIsTerminal(), MakeProgramHidLayer,
                                         QCoreApplication::applicationFilePath().toStdString()};
    return RunConsoleLoader(QCoreApplication::arguments(), environment);
  } catch (const std::exception& error) {
    // Not expected (memory, say); still an outcome rather than an abort.
    std::cerr << "error: " << error.what() << '\n';
    return ecUsage;
  }
}
