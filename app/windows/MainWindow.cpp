#include "MainWindow.h"

namespace {

constexpr DWORD WindowStyle = WS_OVERLAPPEDWINDOW;  // resizable, system menu, min and max
constexpr DWORD WindowExStyle = 0;

// Tahoma 8 pt at the screen's resolution: height -11 at 96 pixels per inch.
HFONT CreateFormFont() {
  HDC screen = ::GetDC(nullptr);
  const int height = -::MulDiv(MainWindow::FontPoints, ::GetDeviceCaps(screen, LOGPIXELSY), 72);
  ::ReleaseDC(nullptr, screen);
  return ::CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

}  // namespace

MainWindow::~MainWindow() {
  if (Window != nullptr) ::DestroyWindow(Window);
  if (Font != nullptr) ::DeleteObject(Font);
}

bool MainWindow::Create(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  windowClass.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = ClassName;
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }

  // The designed size is the client area's; the frame comes on top.
  RECT frame{0, 0, ClientWidth, ClientHeight};
  ::AdjustWindowRectEx(&frame, WindowStyle, FALSE, WindowExStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT desktop{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &desktop, 0);
  const int left = desktop.left + (desktop.right - desktop.left - width) / 2;
  const int top = desktop.top + (desktop.bottom - desktop.top - height) / 2;

  Font = CreateFormFont();
  Window = ::CreateWindowExW(WindowExStyle, ClassName, Caption, WindowStyle, left, top, width,
                             height, nullptr, nullptr, instance, this);
  if (Window == nullptr) {
    ::DeleteObject(Font);
    Font = nullptr;
    return false;
  }
  return true;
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
  return self->HandleMessage(message, wParam, lParam);
}

LRESULT MainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_GETFONT:
      // The form's font, which its controls take too.
      return reinterpret_cast<LRESULT>(Font);
    case WM_DESTROY:
      ::SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
      Window = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(Window, message, wParam, lParam);
  }
}
