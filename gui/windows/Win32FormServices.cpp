#include "gui/windows/Win32FormServices.h"

#include <commdlg.h>

#include <memory>
#include <vector>

#include "core/startup/ProgramPath.h"
#include "gui/windows/ChosenFile.h"

namespace {

using Call = std::function<void()>;

// The call a RunCallMessage carries; Windows hands the pointer over as an integer.
std::unique_ptr<Call> TakeCall(LPARAM lParam) {
  return std::unique_ptr<Call>(
      reinterpret_cast<Call*>(lParam));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

std::string OpenDialogFilter(const std::string& filter) {
  std::string parts = filter;
  for (char& c : parts) {
    if (c == '|') c = '\0';
  }
  parts += '\0';
  parts += '\0';
  return parts;
}

bool Win32FormServices::ExecuteOpenDialog(TOpenDialog& dialog) {
  const std::string filter = OpenDialogFilter(dialog.Filter);
  // Room for any path the ANSI functions can name.
  std::vector<char> file(32768, '\0');
  OPENFILENAMEA open{};
  open.lStructSize = sizeof open;
  open.hwndOwner = Window;
  open.lpstrFilter = filter.c_str();
  open.nFilterIndex = 1;  // "Hex Files"
  open.lpstrFile = file.data();
  open.nMaxFile = static_cast<DWORD>(file.size());
  open.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
  // Where the last file came from, as the Linux window does.
  const std::string folder = LastFolder();
  if (!folder.empty()) open.lpstrInitialDir = folder.c_str();
  if (!::GetOpenFileNameA(&open)) return false;
  RememberFolderOf(file.data());
  // The name in the ANSI code page, as the form keeps it. A name the code page cannot spell
  // comes back with stand-in characters and later fails to open with the form's own message.
  dialog.FileName = file.data();
  return true;
}

void Win32FormServices::ShowError(const std::string& text) {
  ::MessageBoxA(Window, text.c_str(), "Error", MB_OK | MB_ICONERROR);
}

void Win32FormServices::CloseForm() {
  // As the window's own close button: the window closes once this handler has returned.
  if (const HWND window = Window.load()) ::PostMessageW(window, WM_CLOSE, 0, 0);
}

std::string Win32FormServices::ProgramPath() {
  return CurrentProgramPath("");
}

void Win32FormServices::PostToMainThread(std::function<void()> call) {
  auto posted = std::make_unique<Call>(std::move(call));
  const HWND window = Window.load();
  if (window != nullptr &&
      ::PostMessageW(window, RunCallMessage, 0, reinterpret_cast<LPARAM>(posted.get()))) {
    posted.release();  // NOLINT(bugprone-unused-return-value): the window frees it
  }
}

void Win32FormServices::StartTimer(int intervalMs, std::function<void()> tick) {
  Tick = std::move(tick);
  if (const HWND window = Window.load()) {
    ::SetTimer(window, Timer1Id, static_cast<UINT>(intervalMs), nullptr);
  }
}

bool Win32FormServices::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == RunCallMessage) {
    const std::unique_ptr<Call> call = TakeCall(lParam);
    if (*call) (*call)();
    return true;
  }
  if (message == WM_TIMER && wParam == Timer1Id) {
    if (Tick) Tick();
    return true;
  }
  return false;
}

void Win32FormServices::DropQueuedCalls(HWND window) {
  MSG message{};
  while (::PeekMessageW(&message, window, RunCallMessage, RunCallMessage, PM_REMOVE)) {
    TakeCall(message.lParam);
  }
}
