#pragma once
// What the main window needs from its platform besides drawing the controls: the modal dialogs,
// closing the window, where the program lies, the main thread and the tick. The Qt window, the
// Windows window, the page and the console loader each implement it; tests replace it so nothing
// waits for a person. What the download does is told apart, to a DownloadListener.

#include <functional>
#include <string>

#include "core/form/Controls.h"

class FormServices {
 public:
  virtual ~FormServices() = default;
  // Runs the file-open dialog modally. True when a file was chosen; its path is then in
  // dialog.FileName. False when the user cancelled.
  virtual bool ExecuteOpenDialog(TOpenDialog& dialog) = 0;
  // Shows a modal error box with `text` and a single OK button, and returns when it is closed.
  virtual void ShowError(const std::string& text) = 0;
  // Asks the window to close, as its own close button does.
  virtual void CloseForm() = 0;
  // The program's own file path.
  virtual std::string ProgramPath() = 0;
  // Queues `call` to run on the main thread after every call queued before it, between the other
  // handlers. Called by the reader thread; a call still queued when the front end ends is dropped.
  virtual void PostToMainThread(std::function<void()> call) = 0;
  // Starts Timer1: `tick` runs on the main thread every `intervalMs` until the window closes.
  virtual void StartTimer(int intervalMs, std::function<void()> tick) = 0;
};
