#pragma once
// Drives windows as a user would, from outside the thread (or process) that owns them: finds
// them by class, title and owning process, reads their controls, types into the common open
// dialog and presses buttons. Windows' own API, so it works the same under Wine.

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace driver {

// Every test waits this long at most for a window to appear or change; far beyond a run's
// need, so a slow machine does not fail a test, and a hang still ends.
constexpr std::chrono::seconds Patience{60};

// Polls `done` until it holds or `limit` passes. True when it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = Patience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::wstring ClassOf(HWND window) {
  wchar_t name[256] = {};
  ::GetClassNameW(window, name, 256);
  return name;
}

// How long a question to another program's window may wait for its answer. A program busy with
// something of its own (HTML Help starting its browser control on the window's thread, on a
// loaded machine) answers late, not never; a question that gave up early (or at once, on a
// window Windows calls hung) would read a control's text as empty, and a button as missing.
constexpr UINT AnswerPatienceMs = static_cast<UINT>(std::chrono::milliseconds(Patience).count());

inline std::wstring TextOf(HWND window) {
  // WM_GETTEXT, not GetWindowText: the latter does not ask another process's controls.
  wchar_t text[1024] = {};
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_NORMAL,
                        AnswerPatienceMs, &ignored);
  return text;
}

// The visible top-level windows of `processId` (0: any process) with class `className` (empty:
// any); `title` empty matches any title.
inline std::vector<HWND> TopWindows(DWORD processId, const std::wstring& className,
                                    const std::wstring& title = {}) {
  struct Search {
    DWORD ProcessId;
    const std::wstring* ClassName;
    const std::wstring* Title;
    std::vector<HWND> Found;
  } search{processId, &className, &title, {}};
  ::EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* s = reinterpret_cast<Search*>(parameter);  // NOLINT(performance-no-int-to-ptr)
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (s->ProcessId != 0 && owner != s->ProcessId) return TRUE;
        if (!::IsWindowVisible(window)) return TRUE;
        if (!s->ClassName->empty() && ClassOf(window) != *s->ClassName) return TRUE;
        if (!s->Title->empty() && TextOf(window) != *s->Title) return TRUE;
        s->Found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.Found;
}

// Waits for the first window TopWindows finds; null when none came.
inline HWND WaitForTopWindow(DWORD processId, const std::wstring& className,
                             const std::wstring& title = {},
                             std::chrono::milliseconds limit = Patience) {
  HWND found = nullptr;
  WaitUntil(
      [&] {
        const std::vector<HWND> windows = TopWindows(processId, className, title);
        found = windows.empty() ? nullptr : windows.front();
        return found != nullptr;
      },
      limit);
  return found;
}

// The child of `parent` (at any depth) of class `className` showing `text`; null when none.
inline HWND FindChild(HWND parent, const std::wstring& className, const std::wstring& text) {
  HWND child = nullptr;
  while ((child = ::FindWindowExW(parent, child, className.c_str(), nullptr)) != nullptr) {
    if (TextOf(child) == text) return child;
  }
  return nullptr;
}

// The window's client area size.
inline SIZE ClientSize(HWND window) {
  RECT client{};
  ::GetClientRect(window, &client);
  return {client.right - client.left, client.bottom - client.top};
}

// Presses a button as a click ends: its parent hears BN_CLICKED. Posted, so that what the click
// starts (a modal dialog) does not hold the caller up. (BM_CLICK would go through the button's
// mouse handling, which loses the click when the focus moves at that moment, as when another
// window of the program comes up.) False for a button that is hidden or disabled: a user could
// not press it.
inline bool Press(HWND button) {
  if (button == nullptr || !::IsWindowVisible(button) || !::IsWindowEnabled(button)) return false;
  const int id = ::GetDlgCtrlID(button);
  return ::PostMessageW(::GetParent(button), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                        reinterpret_cast<LPARAM>(button)) != FALSE;
}

// The file-name box of the common open dialog: "cmb13" (a combo box with its edit) in the
// dialogs of Windows 2000 and later, "edt1" before.
inline HWND FileNameBox(HWND dialog) {
  constexpr int Cmb13 = 0x47C;
  constexpr int Edt1 = 0x480;
  HWND box = ::GetDlgItem(dialog, Cmb13);
  return box != nullptr ? box : ::GetDlgItem(dialog, Edt1);
}

// The common open dialog of `processId` that shows up next; null when none came.
inline HWND WaitForOpenDialog(DWORD processId) {
  HWND found = nullptr;
  WaitUntil([&] {
    for (HWND dialog : TopWindows(processId, L"#32770")) {
      if (FileNameBox(dialog) != nullptr) {
        found = dialog;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Types `path` as the file name and presses Open. False when the dialog has no name box.
inline bool ChooseInOpenDialog(HWND dialog, const std::wstring& path) {
  HWND box = FileNameBox(dialog);
  if (box == nullptr) return false;
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()),
                        SMTO_NORMAL, AnswerPatienceMs, &ignored);
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDOK)));
  return true;
}

// A message box of `processId` with caption `caption`: the text it shows, its owner, the icon
// it shows and its OK button.
struct MessageBoxView {
  HWND Box = nullptr;
  HWND Owner = nullptr;
  std::wstring Text;
  HICON Icon = nullptr;
  HWND Ok = nullptr;
};

inline MessageBoxView WaitForMessageBox(DWORD processId, const std::wstring& caption) {
  MessageBoxView view;
  view.Box = WaitForTopWindow(processId, L"#32770", caption);
  if (view.Box == nullptr) return view;
  view.Owner = ::GetWindow(view.Box, GW_OWNER);
  // The text is the static of id 0xFFFF, as Windows makes message boxes; the icon, a static
  // showing one.
  constexpr int TextId = 0xFFFF;
  view.Text = TextOf(::GetDlgItem(view.Box, TextId));
  HWND child = nullptr;
  while ((child = ::FindWindowExW(view.Box, child, L"Static", nullptr)) != nullptr) {
    if ((::GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) continue;
    DWORD_PTR icon = 0;
    ::SendMessageTimeoutW(child, STM_GETICON, 0, 0, SMTO_NORMAL, AnswerPatienceMs, &icon);
    if (icon != 0) view.Icon = reinterpret_cast<HICON>(icon);  // NOLINT(performance-no-int-to-ptr)
  }
  view.Ok = ::GetDlgItem(view.Box, IDOK);
  return view;
}

}  // namespace driver
