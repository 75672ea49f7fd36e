#include "gui/windows/MainWindow.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "gui/windows/ChosenFile.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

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

// An entry of user32 that older Windows lacks (per-monitor resolution came with Windows 10);
// null there. GetProcAddress hands every entry over as one type.
template <typename Function>
Function User32Entry(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), name)));
}

// The resolution of the system's screen setting.
int SystemDpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : MainWindow::DesignedDpi;
}

// The resolution of the monitor `window` is on; the system's where Windows cannot tell.
int DpiOf(HWND window) {
  using GetDpiForWindowEntry = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = User32Entry<GetDpiForWindowEntry>("GetDpiForWindow");
  if (window != nullptr && getDpiForWindow != nullptr) {
    if (const UINT dpi = getDpiForWindow(window); dpi > 0) return static_cast<int>(dpi);
  }
  return SystemDpi();
}

// The frame around a client area of `client`, with the frame's own parts at `dpi`.
SIZE FrameSize(SIZE client, int dpi) {
  using AdjustEntry = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = User32Entry<AdjustEntry>("AdjustWindowRectExForDpi");
  RECT frame{0, 0, client.cx, client.cy};
  if (adjustForDpi == nullptr ||
      !adjustForDpi(&frame, WindowStyle, FALSE, WindowExStyle, static_cast<UINT>(dpi))) {
    ::AdjustWindowRectEx(&frame, WindowStyle, FALSE, WindowExStyle);
  }
  return {frame.right - frame.left, frame.bottom - frame.top};
}

// Tahoma 8 pt at `dpi`: height -11 at 96 pixels per inch.
HFONT CreateFormFont(int dpi) {
  const int height = -::MulDiv(MainWindow::FontPoints, dpi, 72);
  return ::CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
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
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);  // NOLINT(performance-no-int-to-ptr)
  // The program's own icon (resource 1), in the sizes the title bar and Alt+Tab want; Windows'
  // plain one for a program built without it (the test programs).
  windowClass.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                      ::GetSystemMetrics(SM_CXICON),
                                                      ::GetSystemMetrics(SM_CYICON), LR_SHARED));
  windowClass.hIconSm = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                   ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  if (windowClass.hIcon == nullptr) {
    windowClass.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);  // NOLINT(performance-no-int-to-ptr)
  }
  windowClass.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = ClassName;
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }

  // The designed size is the client area's, scaled to the screen's setting; the frame comes on
  // top. The window opens on the primary monitor, whose setting the system's is.
  DotsPerInch = SystemDpi();
  const SIZE frame =
      FrameSize({Scale(TMainForm::ClientWidth), Scale(TMainForm::ClientHeight)}, DotsPerInch);
  RECT desktop{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &desktop, 0);
  const int left = desktop.left + (desktop.right - desktop.left - frame.cx) / 2;
  const int top = desktop.top + (desktop.bottom - desktop.top - frame.cy) / 2;

  Font = CreateFormFont(DotsPerInch);
  if (::CreateWindowExW(WindowExStyle, ClassName, Widen(Form.Caption).c_str(), WindowStyle, left,
                        top, frame.cx, frame.cy, nullptr, nullptr, instance, this) == nullptr) {
    ::DeleteObject(Font);
    Font = nullptr;
    return false;
  }
  // A monitor of its own setting: the window takes that one before anything is measured.
  if (const int dpi = DpiOf(Window); dpi != DotsPerInch) {
    ApplyDpi(dpi);
    const SIZE scaled =
        FrameSize({Scale(TMainForm::ClientWidth), Scale(TMainForm::ClientHeight)}, dpi);
    ::SetWindowPos(Window, nullptr, 0, 0, scaled.cx, scaled.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  Services.SetWindow(Window);
  CreateControls(instance);
  ::DragAcceptFiles(Window, TRUE);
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
    switch (control->Kind) {
      case ckButton:
        style |= BS_PUSHBUTTON | WS_TABSTOP;
        break;
      case ckLabel:
        // Labels size themselves to their text; the form centres the end labels with that
        // width, in its designed pixels, so it is measured before FormCreate.
        windowClass = L"STATIC";
        style |= SS_LEFT | SS_NOPREFIX;
        control->SetWidth(::MulDiv(TextSize(control->Caption()).cx, DesignedDpi, DotsPerInch));
        break;
      case ckProgressBar:
        windowClass = PROGRESS_CLASSW;
        break;
    }
    const RECT place = PlaceOf(*control);
    HWND child = ::CreateWindowExW(
        0, windowClass, caption.c_str(), style, place.left, place.top, place.right - place.left,
        place.bottom - place.top, Window,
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
  RECT shown{};
  ::GetWindowRect(child, &shown);
  ::MapWindowPoints(nullptr, Window, reinterpret_cast<POINT*>(&shown), 2);
  const RECT place = PlaceOf(control);
  if (!::EqualRect(&shown, &place)) {
    ::SetWindowPos(child, nullptr, place.left, place.top, place.right - place.left,
                   place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ::ShowWindow(child, control.Visible() ? SW_SHOWNA : SW_HIDE);
}

int MainWindow::Scale(int designed) const {
  return ::MulDiv(designed, DotsPerInch, DesignedDpi);
}

SIZE MainWindow::TextSize(const std::string& text) const {
  const std::wstring wide = Widen(text);
  HDC dc = ::GetDC(Window);
  HGDIOBJ previous = ::SelectObject(dc, Font);
  SIZE size{};
  ::GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
  ::SelectObject(dc, previous);
  ::ReleaseDC(Window, dc);
  return size;
}

RECT MainWindow::PlaceOf(const TControl& control) const {
  const int left = Scale(control.Left());
  const int top = Scale(control.Top());
  SIZE size{Scale(control.Width()), Scale(control.Height())};
  if (control.Kind == ckLabel) {
    const SIZE text = TextSize(control.Caption());
    size = {text.cx, std::max<LONG>(size.cy, text.cy)};
  }
  return {left, top, left + size.cx, top + size.cy};
}

void MainWindow::ApplyDpi(int dpi) {
  DotsPerInch = dpi;
  HFONT previous = Font;
  Font = CreateFormFont(dpi);
  // Text does not grow quite in proportion with the setting: the labels take their width in
  // the new font, and the end labels are centred over their bars again with it, by FormCreate's
  // rule, so that they stay in the middle.
  if (!Controls.empty()) {
    for (TControl* control : Form.Controls()) {
      if (control->Kind != ckLabel) continue;
      control->SetWidth(::MulDiv(TextSize(control->Caption()).cx, DesignedDpi, dpi));
    }
    for (const auto& [label, bar] : {std::pair{&Form.EraseEndLabel, &Form.EraseProgressBar},
                                     std::pair{&Form.VerifyEndLabel, &Form.VerifyProgressBar},
                                     std::pair{&Form.ProgramEndLabel, &Form.ProgramProgressBar}}) {
      label->SetLeft(bar->Left() + bar->Width() / 2 - label->Width() / 2);
    }
  }
  for (const auto& [control, child] : Controls) {
    ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
    const RECT place = PlaceOf(*control);
    ::SetWindowPos(child, nullptr, place.left, place.top, place.right - place.left,
                   place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (previous != nullptr) ::DeleteObject(previous);
  ::InvalidateRect(Window, nullptr, TRUE);
}

void MainWindow::OpenHexFile(const std::string& path) {
  const std::string file = FullPath(path);
  RememberFolderOf(file);
  Form.ChooseHexFile(file);
}

void MainWindow::FilesDropped(HDROP drop) {
  // One HEX file, as the Linux window takes; anything else is let go.
  std::string file;
  if (::DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
    const UINT length = ::DragQueryFileA(drop, 0, nullptr, 0);
    std::vector<char> name(length + 1, '\0');
    if (::DragQueryFileA(drop, 0, name.data(), length + 1) == length) file = name.data();
  }
  ::DragFinish(drop);
  if (!file.empty() && IsHexFileName(file)) OpenHexFile(file);
}

void MainWindow::ControlRefresh(TControl& control) {
  // Painted now: the phases' slices keep the queue busy, and a paint waits for an empty one.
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
  if (Services.HandleMessage(message, wParam, lParam)) {
    // A phase runs in slices posted one behind the other, and Windows hands a posted message out
    // before any paint: what needs painting is painted between them, or not until the phase ends.
    if (message == Win32FormServices::RunCallMessage && Window != nullptr) {
      ::RedrawWindow(Window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    }
    return 0;
  }
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) Clicked(LOWORD(wParam));
      return 0;
    case WM_DROPFILES:
      FilesDropped(reinterpret_cast<HDROP>(wParam));  // NOLINT(performance-no-int-to-ptr)
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another setting: everything takes that size, and the window the
      // place Windows proposes.
      ApplyDpi(HIWORD(wParam));
      // NOLINTNEXTLINE(performance-no-int-to-ptr)
      const auto* proposed = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(Window, nullptr, proposed->left, proposed->top,
                     proposed->right - proposed->left, proposed->bottom - proposed->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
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
