/*
 * Turns a window's title, its named direct children and the visible message boxes into text, and
 * keeps a file in step with it. Each timer tick calls Write, which builds a fresh State and
 * replaces the file only if that differs from the last text committed. The ticks need a running
 * event loop.
 */
#include "gui/qt/WindowStateFile.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QWidget>

namespace {

constexpr int LookIntervalMs = 200;

// Tabs part fields and newlines part records, so either one inside a text becomes a space.
QString OneLine(QString text) {
  text.replace('\n', ' ').replace('\t', ' ');
  return text;
}

}  // namespace

WindowStateFile::WindowStateFile(QWidget& window, QString path)
    : Window(window), Path(std::move(path)) {
  Timer.setInterval(LookIntervalMs);
  connect(&Timer, &QTimer::timeout, this, [this] { Write(); });
  Timer.start();
  Write();
}

QString WindowStateFile::State() const {
  QStringList lines{"window\t" + OneLine(Window.windowTitle())};
  for (QWidget* widget : Window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (widget->objectName().isEmpty()) continue;
    QString kind;
    QString text;
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
      kind = "button";
      text = button->text();
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      kind = "label";
      text = label->text();
    } else if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
      kind = "bar";
      text = QString::number(bar->value());
    } else {
      continue;
    }
    // Asked relative to the window, so a child not hidden itself counts as shown even before the
    // window is.
    const QString shown = widget->isVisibleTo(&Window) ? "shown" : "hidden";
    lines << widget->objectName() + '\t' + kind + '\t' + shown + '\t' + OneLine(text);
  }
  // Message boxes are windows of their own, not found among the direct children.
  for (QWidget* topLevel : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(topLevel);
    if (box == nullptr || !box->isVisible()) continue;
    lines << "box\t" + OneLine(box->windowTitle()) + '\t' + OneLine(box->text());
  }
  return lines.join('\n') + '\n';
}

bool WindowStateFile::Write() {
  const QString state = State();
  if (state == Written) return true;
  QSaveFile file(Path);
  // On failure the old file stays and Written is unchanged, so the next tick tries again.
  if (!file.open(QIODevice::WriteOnly) || file.write(state.toUtf8()) < 0 || !file.commit()) {
    return false;
  }
  Written = state;
  return true;
}

std::unique_ptr<WindowStateFile> WindowStateFileFromEnvironment(QWidget& window) {
  const QString path = qEnvironmentVariable(WindowStateFileVariable);
  if (path.isEmpty()) return nullptr;
  return std::make_unique<WindowStateFile>(window, path);
}
