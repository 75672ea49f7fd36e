// The Windows entry of the loader's window program: the form in its native window, on the real
// device or on the simulated bootloader, with the report trace if asked for.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "gui/common/WindowProgramSetup.h"
#include "gui/windows/HtmlHelpProvider.h"
#include "gui/windows/MainWindow.h"

namespace {

// A window program's standard streams lead nowhere unless whoever started it gave it some: a
// text that must be seen then goes into a box.
void Tell(const std::string& text, bool error) {
  if (text.empty()) return;
  if (::GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE) != nullptr) {
    std::FILE* stream = error ? stderr : stdout;
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
    return;
  }
  ::MessageBoxA(nullptr, text.c_str(), error ? "Error" : "MIRELTA Application Loader",
                MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

int Run(HINSTANCE instance, int showCommand) {
  // The arguments in the ANSI code page, as the form keeps every path.
  const std::vector<std::string> arguments(__argv, __argv + __argc);
  WindowProgramSetup setup(arguments);
  if (setup.EndsNow()) {
    Tell(setup.Output, false);
    Tell(setup.Error.empty() ? std::string() : setup.Error + "\n", true);
    return setup.ExitCode;
  }

  HtmlHelpProvider help;
  Win32FormServices services;
  TMainForm form(services, setup.Hid(), &help);
  MainWindow window(form, services);
  if (!window.Create(instance)) return 1;
  help.SetOwner(window.Handle());
  // FILE.hex of the command line ("Open with" too), as if picked with "Load Appware".
  if (!setup.HexFile.empty()) window.OpenHexFile(setup.HexFile);
  ::ShowWindow(window.Handle(), showCommand);
  ::UpdateWindow(window.Handle());

  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (help.PreTranslateMessage(message)) continue;
    // Tab moves between the buttons.
    if (window.Handle() != nullptr && ::IsDialogMessageW(window.Handle(), &message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int showCommand) {
  try {
    return Run(instance, showCommand);
  } catch (const std::exception& error) {
    ::MessageBoxA(nullptr, error.what(), "Error", MB_OK | MB_ICONERROR);
  } catch (...) {
    ::MessageBoxA(nullptr, "", "Error", MB_OK | MB_ICONERROR);
  }
  return 0;
}
