#pragma once
// Dialogs, error boxes, the main thread and Timer1 of the native Windows window: the common
// open dialog, message boxes, messages posted to the window and a window timer.

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "core/form/FormServices.h"

class Win32FormServices : public FormServices {
 public:
  // The message that carries a call posted to the main thread: its LPARAM is a
  // std::function<void()> on the heap, which the window runs and frees.
  static constexpr UINT RunCallMessage = WM_APP + 1;
  static constexpr UINT_PTR Timer1Id = 1;

  Win32FormServices() = default;
  ~Win32FormServices() override = default;
  Win32FormServices(const Win32FormServices&) = delete;
  Win32FormServices& operator=(const Win32FormServices&) = delete;

  // The window that owns the dialogs and boxes and receives the calls and ticks; null once it
  // is gone.
  void SetWindow(HWND window) { Window = window; }

  bool ExecuteOpenDialog(TOpenDialog& dialog) override;
  void ShowError(const std::string& text) override;
  void CloseForm() override;
  std::string ProgramPath() override;
  // Posts the call to the window; when there is no window to take it, the call is freed unrun.
  void PostToMainThread(std::function<void()> call) override;
  void StartTimer(int intervalMs, std::function<void()> tick) override;

  // For the window procedure: runs a posted call or Timer1's tick. True when `message` was one.
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // Frees the calls still queued for `window` without running them: it is being destroyed.
  static void DropQueuedCalls(HWND window);

 private:
  // Read by the reader thread as it posts.
  std::atomic<HWND> Window = nullptr;
  std::function<void()> Tick;
};

// "Hex Files|*.hex|All Files|*.*" as the open dialog takes it: the same parts, each ended by a
// zero character, and one more zero at the end.
std::string OpenDialogFilter(const std::string& filter);
