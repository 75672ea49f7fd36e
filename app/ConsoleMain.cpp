// application-loader-cli: one download with the window's download control, without a window.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ConsoleFrontEnd.h"
#include "ProgramPath.h"

#if defined(_WIN32)
#include <io.h>
#include <stdio.h>
#define LOADER_ISATTY _isatty
#define LOADER_STDERR_FILENO _fileno(stderr)
#else
#include <unistd.h>
#define LOADER_ISATTY ::isatty
#define LOADER_STDERR_FILENO STDERR_FILENO
#endif

namespace {

std::atomic<int> Interrupts{0};

// Only counts: the station looks at the count on its own loop.
extern "C" void CountInterrupt(int /*signal*/) {
  Interrupts.fetch_add(1);
}

const std::atomic<int>* CatchInterrupts() {
  std::signal(SIGINT, CountInterrupt);
  std::signal(SIGTERM, CountInterrupt);
  return &Interrupts;
}

// Redrawing in place needs a terminal that understands it.
bool ErrIsTerminal() {
  const char* term = std::getenv("TERM");
  return LOADER_ISATTY(LOADER_STDERR_FILENO) == 1 &&
         !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    const std::vector<std::string> arguments(argv, argv + argc);
    const ConsoleEnvironment environment{std::cout,
                                         std::cerr,
                                         ErrIsTerminal(),
                                         MakeProgramHidLayer,
                                         CurrentProgramPath(argc > 0 ? argv[0] : ""),
                                         CatchInterrupts};
    return RunConsoleLoader(arguments, environment);
  } catch (const std::exception& error) {
    // Not expected (memory, say); still an outcome rather than an abort.
    std::cerr << "error: " << error.what() << '\n';
    return ecUsage;
  }
}
