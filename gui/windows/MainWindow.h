#pragma once
// The loader's native Windows window: draws the form's control objects with the standard
// button, static and progress-bar controls, and turns clicks, Timer1's ticks, the reader
// thread's hand-offs and the close button into the form's handlers. No download logic lives
// here.

#include <windows.h>

#include <map>
#include <string>

#include "core/form/MainUnit.h"
#include "gui/windows/Win32FormServices.h"

class MainWindow : private ControlObserver {
 public:
  static constexpr int FontPoints = 8;
  // The resolution the form's positions and sizes are designed at.
  static constexpr int DesignedDpi = 96;
  // The window class, as the original form's class library names a form's windows.
  static constexpr const wchar_t* ClassName = L"TMainForm";

  MainWindow(TMainForm& form, Win32FormServices& services);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Registers the class, creates the window (client area 445 x 230 at 96 pixels per inch, scaled
  // to the monitor's setting; centred on the desktop, not yet shown) and a control for each of
  // the form's controls, measures the labels, then runs FormCreate and takes the caption it sets.
  // False, with no window, when Windows refuses.
  bool Create(HINSTANCE instance);
  // Chooses `path` (made absolute) as if picked with "Load Appware", and keeps its folder for
  // the open dialog: FILE.hex of the command line, or a file dropped on the window.
  void OpenHexFile(const std::string& path);
  // The pixels per inch the window is drawn at now.
  int Dpi() const { return DotsPerInch; }
  // Null once the window is destroyed.
  HWND Handle() const { return Window; }
  // The control drawn for `control`; null for one that has none.
  HWND ControlWindow(const TControl& control) const;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(HINSTANCE instance);
  // A designed length at the current resolution.
  int Scale(int designed) const;
  // Where `control` goes, in pixels of the client area: the form's place scaled; a label as
  // wide and high as its text in the window's font.
  RECT PlaceOf(const TControl& control) const;
  SIZE TextSize(const std::string& text) const;
  // Takes a new resolution: a font of that size for every control, each control moved.
  void ApplyDpi(int dpi);
  void FilesDropped(HDROP drop);
  void Clicked(int id);
  void Close();

  void ControlChanged(TControl& control) override;
  void ControlRefresh(TControl& control) override;

  TMainForm& Form;
  Win32FormServices& Services;
  HWND Window = nullptr;
  HFONT Font = nullptr;
  int DotsPerInch = DesignedDpi;
  std::map<const TControl*, HWND> Controls;
  std::map<int, TControl*> ControlIds;
  bool Closed = false;
};
