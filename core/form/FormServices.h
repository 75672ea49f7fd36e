#pragma once
// What the main window needs from its front end besides drawing the controls: the modal dialogs,
// closing the window, where the program lies, the main thread and the tick. The Qt window, the
// Windows window and the console loader each implement it; tests replace it so nothing waits
// for a person.

#include <functional>
#include <string>

#include "core/form/Controls.h"
#include "core/form/DownloadEvents.h"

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

  // What happened, in order; the windows draw the controls and need none of these. All on the
  // main thread, from within the form's handlers.
  // The device was found, locked and opened.
  virtual void DeviceOpened(const HidInterface& /*device*/) {}
  // The query's reply, whose memory map the download now works with.
  virtual void MemoryMapReceived(const Report& /*reply*/) {}
  // The file is in the image: what it placed, before the erase (or the refusal of a file that
  // placed nothing). A front end that refuses it sets the form's LoaderState to lsIdle and ends
  // the download with EndDownload from here: nothing is erased then.
  virtual void ImagePlaced(const PlacedImage& /*image*/) {}
  virtual void PhaseStarted(TDownloadPhase /*phase*/) {}
  // The phase's bar moved to `percent`.
  virtual void PhaseProgress(TDownloadPhase /*phase*/, int /*percent*/) {}
  virtual void PhaseEnded(TDownloadPhase /*phase*/) {}
  // The download is over, once per "Download Appware" click that started one: after the error
  // box (if any) has been shown.
  virtual void DownloadEnded(const DownloadResult& /*result*/) {}
};
