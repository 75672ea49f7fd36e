#pragma once
// The Qt window: draws the form's control objects and turns clicks, ticks and the close button
// into the form's handlers. No download logic lives here.

#include <QObject>
#include <QTimer>
#include <QWidget>
#include <map>

class QMimeData;

#include "core/form/MainUnit.h"

class LoaderWindow : public QWidget, private ControlObserver {
  Q_OBJECT
 public:
  // Builds the widgets from `form`'s controls, measures the labels, then runs FormCreate.
  explicit LoaderWindow(TMainForm& form, QWidget* parent = nullptr);
  ~LoaderWindow() override;

  QWidget* WidgetOf(const TControl& control) const;

  // Takes `path` as the chosen HEX file, as "Load Appware" does: a file named on the command
  // line, or dropped on the window.
  void OpenHexFile(const QString& path);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void ControlChanged(TControl& control) override;
  void ControlRefresh(TControl& control) override;
  QWidget* CreateWidget(TControl& control);

  TMainForm& Form;
  std::map<const TControl*, QWidget*> Widgets;
  bool Closed = false;
};

// Dialogs, message boxes, the main thread and the tick of the Qt window. The open dialog starts in
// the folder of the last HEX file chosen, kept in the user's settings
// (~/.config/application-loader/application-loader.conf).
class QtFormServices : public FormServices {
 public:
  void SetWindow(QWidget* window) { Window = window; }
  bool ExecuteOpenDialog(TOpenDialog& dialog) override;
  void ShowError(const std::string& text) override;
  void CloseForm() override;
  std::string ProgramPath() override;
  void PostToMainThread(std::function<void()> call) override;
  void StartTimer(int intervalMs, std::function<void()> tick) override;

 private:
  QWidget* Window = nullptr;
  // Lives on the main thread; its end drops the calls still queued for it.
  QObject MainThreadContext;
  QTimer Timer1;
};

// "Hex Files|*.hex|All Files|*.*" as a Qt file dialog filter list, in the same order.
QStringList QtFileFilters(const std::string& filter);

// The path of the one local HEX file (*.hex or *.ihex, in any case) that a drag carries; empty
// when it carries anything else, or more than one file.
QString DroppedHexFile(const QMimeData& mime);
