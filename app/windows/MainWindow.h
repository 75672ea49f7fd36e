#pragma once
// The loader's native Windows window: for now the bare form (caption, client size, font,
// background, centred), without controls. The form's controls are drawn here later.

#include <windows.h>

class MainWindow {
 public:
  static constexpr int ClientWidth = 445;
  static constexpr int ClientHeight = 230;
  static constexpr int FontPoints = 8;
  // The window class, as the original form's class library names a form's windows.
  static constexpr const wchar_t* ClassName = L"TMainForm";
  static constexpr const wchar_t* Caption = L"MIRELTA Application Loader Version: 1.00";

  MainWindow() = default;
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Registers the class and creates the window, centred on the desktop, not yet shown. False,
  // with nothing created, when Windows refuses either.
  bool Create(HINSTANCE instance);
  HWND Handle() const { return Window; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  HWND Window = nullptr;
  HFONT Font = nullptr;
};
