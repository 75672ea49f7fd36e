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

#include "cli/ConsoleFrontEnd.h"
#include "cli/Interrupts.h"
#include "core/startup/ProgramPath.h"

#if defined(_WIN32)
#include <windows.h>

#include <streambuf>
#include <string_view>
#else
#include <unistd.h>
#endif

namespace {

// Only counts: a download and a bench look at the count on their own loop.
const std::atomic<int>* CatchInterrupts() {
  return CountInterrupts();
}

#if defined(_WIN32)
// Standard error on a Windows console. The text goes to the console as it is, except the
// escape sequence that clears the rest of a line: consoles before Windows 10, and Wine's, show
// it as text, so the console's own functions clear the line instead.
class ConsoleErrorBuffer : public std::streambuf {
 public:
  explicit ConsoleErrorBuffer(HANDLE console) : Console(console) {}
  ConsoleErrorBuffer(const ConsoleErrorBuffer&) = delete;
  ConsoleErrorBuffer& operator=(const ConsoleErrorBuffer&) = delete;
  ~ConsoleErrorBuffer() override { Flush(); }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) Pending += static_cast<char>(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    Pending.append(text, static_cast<size_t>(count));
    return count;
  }
  int sync() override {
    Flush();
    return 0;
  }

 private:
  static constexpr std::string_view ClearToEnd = "\033[K";

  void Flush() {
    size_t start = 0;
    for (size_t clear; (clear = Pending.find(ClearToEnd, start)) != std::string::npos;
         start = clear + ClearToEnd.size()) {
      Write(std::string_view(Pending).substr(start, clear - start));
      ClearRestOfLine();
    }
    // The start of a sequence at the very end waits for the rest of it.
    const std::string_view rest = std::string_view(Pending).substr(start);
    size_t kept = 0;
    for (size_t length = ClearToEnd.size() - 1; length > 0 && kept == 0; --length) {
      if (rest.ends_with(ClearToEnd.substr(0, length))) kept = length;
    }
    Write(rest.substr(0, rest.size() - kept));
    Pending.erase(0, Pending.size() - kept);
  }

  void Write(std::string_view text) {
    DWORD written = 0;
    if (text.empty()) return;
    ::WriteConsoleA(Console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  void ClearRestOfLine() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(Console, &info)) return;
    const COORD cursor = info.dwCursorPosition;
    DWORD written = 0;
    ::FillConsoleOutputCharacterA(Console, ' ', static_cast<DWORD>(info.dwSize.X - cursor.X),
                                  cursor, &written);
    ::FillConsoleOutputAttribute(Console, info.wAttributes,
                                 static_cast<DWORD>(info.dwSize.X - cursor.X), cursor, &written);
  }

  HANDLE Console;
  std::string Pending;
};

// Puts `buffer` behind std::cerr for as long as it lives; null: leaves std::cerr alone.
class ErrorStreamRedirect {
 public:
  explicit ErrorStreamRedirect(std::streambuf* buffer)
      : Previous(buffer != nullptr ? std::cerr.rdbuf(buffer) : nullptr) {}
  ~ErrorStreamRedirect() {
    if (Previous != nullptr) std::cerr.rdbuf(Previous);
  }
  ErrorStreamRedirect(const ErrorStreamRedirect&) = delete;
  ErrorStreamRedirect& operator=(const ErrorStreamRedirect&) = delete;

 private:
  std::streambuf* Previous;
};
#endif

// Redrawing in place needs a terminal that understands it.
bool ErrIsTerminal() {
#if defined(_WIN32)
  // A console, not a pipe, a file or NUL (which the C runtime also calls a terminal).
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
#else
  const char* term = std::getenv("TERM");
  return ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
#endif
}

}  // namespace

int main(int argc, char* argv[]) {
  IgnoreBrokenPipes();
  const bool errIsTerminal = ErrIsTerminal();
#if defined(_WIN32)
  ConsoleErrorBuffer console(::GetStdHandle(STD_ERROR_HANDLE));
  const ErrorStreamRedirect redirect(errIsTerminal ? &console : nullptr);
#endif
  try {
    const std::vector<std::string> arguments(argv, argv + argc);
    const ConsoleEnvironment environment{std::cout,
                                         std::cerr,
                                         errIsTerminal,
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
