#include "gui/windows/MainWindow.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr DWORD WindowStyle = WS_OVERLAPPEDWINDOW;  // resizable, system menu, min and max
// The dialog manager moves the focus between the controls with Tab.
constexpr DWORD WindowExStyle = WS_EX_CONTROLPARENT;
// Control ids start clear of IDOK and IDCANCEL, which Enter and Escape send.
constexpr int FirstControlId = 100;

// Our texts are UTF-8; the window takes UTF-16.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Tahoma 8 pt at the screen's resolution: height -11 at 96 pixels per inch.
HFONT CreateFormFont() {
  HDC screen = ::GetDC(nullptr);
  const int height = -::MulDiv(MainWindow::FontPoints, ::GetDeviceCaps(screen, LOGPIXELSY), 72);
  ::ReleaseDC(nullptr, screen);
  return ::CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// The size `text` takes in `font`.
SIZE TextSize(HWND window, HFONT font, const std::wstring& text) {
  HDC dc = ::GetDC(window);
  HGDIOBJ previous = ::SelectObject(dc, font);
  SIZE size{};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  ::SelectObject(dc, previous);
  ::ReleaseDC(window, dc);
  return size;
}

// Buttons in their tab order first, so that Tab follows it; then the bars, then the labels.
int CreationRank(const TControl& control) {
  switch (control.Kind) {
    case ckButton:
      return control.TabOrder();
    case ckProgressBar:
      return 100 + control.TabOrder();
    case ckLabel:
      return 200;
  }
  return 300;
}

}  // namespace

MainWindow::MainWindow(TMainForm& form, Win32FormServices& services)
    : Form(form), Services(services) {}

MainWindow::~MainWindow() {
  for (TControl* control : Form.Controls()) control->SetObserver(nullptr);
  if (Window != nullptr) ::DestroyWindow(Window);
  if (Font != nullptr) ::DeleteObject(Font);
}

HWND MainWindow::ControlWindow(const TControl& control) const {
  const auto found = Controls.find(&control);
  return found == Controls.end() ? nullptr : found->second;
}

bool MainWindow::Create(HINSTANCE instance) {
  INITCOMMONCONTROLSEX common{sizeof common, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&common);

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);    // NOLINT(performance-no-int-to-ptr)
  windowClass.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);  // NOLINT(performance-no-int-to-ptr)
  windowClass.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = ClassName;
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }

  // The designed size is the client area's; the frame comes on top.
  RECT frame{0, 0, TMainForm::ClientWidth, TMainForm::ClientHeight};
  ::AdjustWindowRectEx(&frame, WindowStyle, FALSE, WindowExStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT desktop{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &desktop, 0);
  const int left = desktop.left + (desktop.right - desktop.left - width) / 2;
  const int top = desktop.top + (desktop.bottom - desktop.top - height) / 2;

  Font = CreateFormFont();
  if (::CreateWindowExW(WindowExStyle, ClassName, Widen(Form.Caption).c_str(), WindowStyle, left,
                        top, width, height, nullptr, nullptr, instance, this) == nullptr) {
    ::DeleteObject(Font);
    Font = nullptr;
    return false;
  }
  Services.SetWindow(Window);
  CreateControls(instance);
  Form.FormCreate();
  ::SetWindowTextW(Window, Widen(Form.Caption).c_str());
  return true;
}

void MainWindow::CreateControls(HINSTANCE instance) {
  std::vector<TControl*> controls = Form.Controls();
  std::stable_sort(controls.begin(), controls.end(), [](const TControl* a, const TControl* b) {
    return CreationRank(*a) < CreationRank(*b);
  });
  int id = FirstControlId;
  for (TControl* control : controls) {
    const std::wstring caption = Widen(control->Caption());
    const wchar_t* windowClass = L"BUTTON";
    DWORD style = WS_CHILD | (control->Visible() ? WS_VISIBLE : 0);
    int height = control->Height();
    switch (control->Kind) {
      case ckButton:
        style |= BS_PUSHBUTTON | WS_TABSTOP;
        break;
      case ckLabel: {
        // Labels size themselves to their text; the form centres the end labels with that
        // width, so it is measured before FormCreate.
        windowClass = L"STATIC";
        style |= SS_LEFT | SS_NOPREFIX;
        const SIZE size = TextSize(Window, Font, caption);
        control->SetWidth(size.cx);
        height = std::max<int>(height, size.cy);
        break;
      }
      case ckProgressBar:
        windowClass = PROGRESS_CLASSW;
        break;
    }
    HWND child = ::CreateWindowExW(
        0, windowClass, caption.c_str(), style, control->Left(), control->Top(), control->Width(),
        height, Window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),  // NOLINT(performance-no-int-to-ptr)
        instance, nullptr);
    ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
    if (control->Kind == ckProgressBar) {
      ::SendMessageW(child, PBM_SETRANGE32, TProgressBar::Min, TProgressBar::Max);
      ::SendMessageW(child, PBM_SETPOS,
                     static_cast<WPARAM>(static_cast<TProgressBar*>(control)->Position()), 0);
    }
    Controls[control] = child;
    ControlIds[id] = control;
    control->SetObserver(this);
    ++id;
  }
}

void MainWindow::ControlChanged(TControl& control) {
  HWND child = ControlWindow(control);
  if (child == nullptr) return;
  if (control.Kind == ckProgressBar) {
    ::SendMessageW(child, PBM_SETPOS,
                   static_cast<WPARAM>(static_cast<TProgressBar&>(control).Position()), 0);
  } else {
    const std::wstring caption = Widen(control.Caption());
    wchar_t shown[256] = {};
    ::GetWindowTextW(child, shown, 256);
    if (caption != shown) ::SetWindowTextW(child, caption.c_str());
  }
  RECT place{};
  ::GetWindowRect(child, &place);
  ::MapWindowPoints(nullptr, Window, reinterpret_cast<POINT*>(&place), 2);
  if (place.left != control.Left() || place.top != control.Top() ||
      place.right - place.left != control.Width()) {
    ::SetWindowPos(child, nullptr, control.Left(), control.Top(), control.Width(),
                   place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ::ShowWindow(child, control.Visible() ? SW_SHOWNA : SW_HIDE);
}

void MainWindow::ControlRefresh(TControl& control) {
  // The program phase runs on this thread without a message loop: paint now.
  if (HWND child = ControlWindow(control)) ::UpdateWindow(child);
}

void MainWindow::Clicked(int id) {
  const auto found = ControlIds.find(id);
  if (found == ControlIds.end()) return;
  const TControl* control = found->second;
  if (control == &Form.LoadFirmwareButton) Form.LoadFirmwareButtonClick();
  if (control == &Form.DownloadFirmwareButton) Form.DownloadFirmwareButtonClick();
  if (control == &Form.ExitButton) Form.ExitButtonClick();
  if (control == &Form.HelpButton) Form.HelpButtonClick();
}

void MainWindow::Close() {
  if (Closed) return;
  Closed = true;
  Form.FormClose();
}

LRESULT CALLBACK MainWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The object rides in with WM_NCCREATE, the first message, and stays in the user data.
  // Windows hands both pointers over as integers.
  if (message == WM_NCCREATE) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<MainWindow*>(create->lpCreateParams);
    self->Window = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(  // NOLINT(performance-no-int-to-ptr)
      ::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  // No exception may cross Windows' own frames: a handler's is shown, and the loop goes on.
  try {
    return self->HandleMessage(message, wParam, lParam);
  } catch (const std::exception& error) {
    ::MessageBoxA(window, error.what(), "Error", MB_OK | MB_ICONERROR);
  } catch (...) {
    ::MessageBoxA(window, "", "Error", MB_OK | MB_ICONERROR);
  }
  return 0;
}

LRESULT MainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (Services.HandleMessage(message, wParam, lParam)) return 0;
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) Clicked(LOWORD(wParam));
      return 0;
    case WM_GETFONT:
      // The form's font, which its controls take too.
      return reinterpret_cast<LRESULT>(Font);
    case WM_CLOSE:
      Close();
      ::DestroyWindow(Window);
      return 0;
    case WM_DESTROY:
      // Destroyed without a close first (the session ends): the form closes all the same.
      Close();
      ::KillTimer(Window, Win32FormServices::Timer1Id);
      // The reader has stopped: no call comes after these, which are freed unrun.
      Services.SetWindow(nullptr);
      Win32FormServices::DropQueuedCalls(Window);
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
      Window = nullptr;
      return 0;
    default:
      return ::DefWindowProcW(Window, message, wParam, lParam);
  }
}
