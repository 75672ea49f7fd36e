// The native window: the bare form built in this process, and the window program started as a
// user starts it and found by its title.
#include "MainWindow.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

SIZE ClientSize(HWND window) {
  RECT client{};
  EXPECT_TRUE(::GetClientRect(window, &client));
  return {client.right - client.left, client.bottom - client.top};
}

std::wstring WindowText(HWND window) {
  wchar_t text[256] = {};
  ::GetWindowTextW(window, text, 256);
  return text;
}

TEST(MainWindowTest, HasTheDesignedCaptionClientAreaFontAndPlace) {
  MainWindow window;
  ASSERT_TRUE(window.Create(::GetModuleHandleW(nullptr)));
  ::ShowWindow(window.Handle(), SW_SHOWNORMAL);

  EXPECT_EQ(WindowText(window.Handle()), L"MIRELTA Application Loader Version: 1.00");
  const SIZE client = ClientSize(window.Handle());
  EXPECT_EQ(client.cx, 445);
  EXPECT_EQ(client.cy, 230);

  // Tahoma, 8 pt at the screen's resolution (-11 at 96 pixels per inch).
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle comes back as the message's result
  auto font = reinterpret_cast<HFONT>(::SendMessageW(window.Handle(), WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTW description{};
  ASSERT_EQ(::GetObjectW(font, sizeof description, &description), sizeof description);
  EXPECT_STREQ(description.lfFaceName, L"Tahoma");
  HDC screen = ::GetDC(nullptr);
  EXPECT_EQ(description.lfHeight, -::MulDiv(8, ::GetDeviceCaps(screen, LOGPIXELSY), 72));
  // The font the system really gives for it, not a stand-in (under Wine: fonts-wine's Tahoma).
  HGDIOBJ previous = ::SelectObject(screen, font);
  wchar_t face[LF_FACESIZE] = {};
  ::GetTextFaceW(screen, LF_FACESIZE, face);
  ::SelectObject(screen, previous);
  ::ReleaseDC(nullptr, screen);
  EXPECT_STREQ(face, L"Tahoma");

  // Centred on the desktop's work area, give or take the odd pixel of the halving.
  RECT frame{};
  RECT desktop{};
  ASSERT_TRUE(::GetWindowRect(window.Handle(), &frame));
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &desktop, 0);
  EXPECT_NEAR(frame.left - desktop.left, desktop.right - frame.right, 1);
  EXPECT_NEAR(frame.top - desktop.top, desktop.bottom - frame.bottom, 1);
}

// The program beside this test program.
std::wstring ProgramBeside(const std::wstring& name) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1) + name;
}

TEST(MainWindowTest, ProgramShowsTheWindowAndEndsWhenItCloses) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + ProgramBeside(WINDOW_PROGRAM) + L"\"";
  ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
      << ::GetLastError();

  // Found by class and title once the program waits for input; a program that dies first
  // ends the wait.
  HWND window = nullptr;
  ::WaitForInputIdle(process.hProcess, 20000);
  for (int attempt = 0; attempt < 200 && window == nullptr; ++attempt) {
    window = ::FindWindowW(L"TMainForm", L"MIRELTA Application Loader Version: 1.00");
    if (window == nullptr && ::WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) break;
  }
  ASSERT_NE(window, nullptr) << "no window";
  EXPECT_TRUE(::IsWindowVisible(window));
  const SIZE client = ClientSize(window);
  EXPECT_EQ(client.cx, 445);
  EXPECT_EQ(client.cy, 230);

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 20000);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the program did not end";
  DWORD exitCode = 1;
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  ::GetExitCodeProcess(process.hProcess, &exitCode);
  EXPECT_EQ(exitCode, 0u);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

}  // namespace
