#pragma once
// The loader's native Windows window: draws the form's control objects with the standard
// button, static and progress-bar controls, and turns clicks, Timer1's ticks, the reader
// thread's hand-offs and the close button into the form's handlers. No download logic lives
// here.

#include <windows.h>

#include <map>

#include "core/form/MainUnit.h"
#include "gui/windows/Win32FormServices.h"

class MainWindow : private ControlObserver {
 public:
  static constexpr int FontPoints = 8;
  // The window class, as the original form's class library names a form's windows.
  static constexpr const wchar_t* ClassName = L"TMainForm";

  MainWindow(TMainForm& form, Win32FormServices& services);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Registers the class, creates the window (client area 445 x 230, centred on the desktop, not
  // yet shown) and a control for each of the form's controls, measures the labels, then runs
  // FormCreate and takes the caption it sets. False, with no window, when Windows refuses.
  bool Create(HINSTANCE instance);
  // Null once the window is destroyed.
  HWND Handle() const { return Window; }
  // The control drawn for `control`; null for one that has none.
  HWND ControlWindow(const TControl& control) const;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(HINSTANCE instance);
  void Clicked(int id);
  void Close();

  void ControlChanged(TControl& control) override;
  void ControlRefresh(TControl& control) override;

  TMainForm& Form;
  Win32FormServices& Services;
  HWND Window = nullptr;
  HFONT Font = nullptr;
  std::map<const TControl*, HWND> Controls;
  std::map<int, TControl*> ControlIds;
  bool Closed = false;
};
