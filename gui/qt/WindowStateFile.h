#pragma once
// A test hook, off unless the environment asks for it: what the window shows, as text in a file,
// for a test that drives the real program on a display (xdotool) and must read the window itself,
// not only the device. The file is rewritten whole (a rename) whenever what shows has changed,
// looked at five times a second, so a reader never sees half a state.

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

class QWidget;

class WindowStateFile : public QObject {
 public:
  // Writes `window`'s state to `path` now and whenever it changes.
  WindowStateFile(QWidget& window, QString path);

  // One line a tab-separated record: "window", the title; each child widget with a name, in the
  // order made: its name, its kind (button, label, bar), shown or hidden, its text (a bar: its
  // value); then each message box on screen: "box", its title, its text on one line.
  QString State() const;

  // Rewrites the file when the state differs from the one last written; false when it cannot.
  bool Write();

 private:
  QWidget& Window;
  QString Path;
  QString Written;
  QTimer Timer;
};

// The environment's variable that names the file.
inline constexpr const char* WindowStateFileVariable = "APPLICATION_LOADER_STATE_FILE";

// The hook when WindowStateFileVariable names a file; none when it is unset or empty.
std::unique_ptr<WindowStateFile> WindowStateFileFromEnvironment(QWidget& window);
