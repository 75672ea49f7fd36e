/*
 * Puts the form's controls on screen as Qt widgets and carries events both ways. The constructor
 * builds one widget per control, registers the window as its observer and then runs FormCreate;
 * after that, control changes arrive in ControlChanged, while button clicks call the form's
 * handlers. A HEX file comes in through OpenHexFile, for instance from a drop, or through
 * ExecuteOpenDialog when a dialog is asked for, and both paths store its folder in the settings.
 * The form must outlive the window, whose destructor still walks the form's controls.
 */
#include "gui/qt/LoaderWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <functional>

namespace {

// ~/.config/application-loader/application-loader.conf
constexpr const char* SettingsOrganization = "application-loader";
constexpr const char* SettingsApplication = "application-loader";
constexpr const char* LastFolderSetting = "LastFolder";

void RememberFolderOf(const QString& file) {
  QSettings settings(SettingsOrganization, SettingsApplication);
  settings.setValue(LastFolderSetting, QFileInfo(file).absolutePath());
}

}  // namespace

LoaderWindow::LoaderWindow(TMainForm& form, QWidget* parent) : QWidget(parent), Form(form) {
  setObjectName("MainForm");
  // Tahoma 8 pt as designed; where it is missing, a sans of similar width rather than a wider one.
  QFont font;
  font.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans"});
  font.setPointSize(8);
  setFont(font);
  resize(TMainForm::ClientWidth, TMainForm::ClientHeight);

  std::vector<std::pair<int, QWidget*>> tabOrder;
  for (TControl* control : Form.Controls()) {
    QWidget* widget = CreateWidget(*control);
    Widgets[control] = widget;
    if (control->Kind == ckButton) tabOrder.emplace_back(control->TabOrder(), widget);
    // Registered only once the widget is built and entered in Widgets, because ControlChanged
    // finds it there.
    control->SetObserver(this);
  }
  // Sorts by tab order, then links neighbours: orders 2, 0, 1 become 0, 1, 2, linked 0 to 1 and 1
  // to 2.
  std::sort(tabOrder.begin(), tabOrder.end());
  for (size_t i = 1; i < tabOrder.size(); ++i) {
    setTabOrder(tabOrder[i - 1].second, tabOrder[i].second);
  }

  // Must follow the loop: the labels are measured by now, and what FormCreate changes in a control
  // reaches its widget through the observer. The caption is read afterwards, so one set by
  // FormCreate is shown.
  Form.FormCreate();
  setWindowTitle(QString::fromStdString(Form.Caption));
  setAcceptDrops(true);
}

LoaderWindow::~LoaderWindow() {
  // The controls outlive this window, so they must let go of it here or a later change would call
  // a destroyed observer.
  for (TControl* control : Form.Controls()) control->SetObserver(nullptr);
}

QWidget* LoaderWindow::WidgetOf(const TControl& control) const {
  const auto found = Widgets.find(&control);
  return found == Widgets.end() ? nullptr : found->second;
}

QWidget* LoaderWindow::CreateWidget(TControl& control) {
  QWidget* widget = nullptr;
  switch (control.Kind) {
    case ckButton: {
      auto* button = new QPushButton(QString::fromStdString(control.Caption()), this);
      button->setAutoDefault(false);
      std::function<void()> handler;
      // Buttons are told apart by the address of the form's member, not by name or caption. One
      // that matches none keeps an empty handler and is left unconnected, since calling an empty
      // std::function throws.
      if (&control == &Form.LoadFirmwareButton)
        handler = [this] { Form.LoadFirmwareButtonClick(); };
      if (&control == &Form.DownloadFirmwareButton) {
        handler = [this] { Form.DownloadFirmwareButtonClick(); };
      }
      if (&control == &Form.ExitButton) handler = [this] { Form.ExitButtonClick(); };
      if (&control == &Form.HelpButton) handler = [this] { Form.HelpButtonClick(); };
      if (handler) connect(button, &QPushButton::clicked, this, handler);
      widget = button;
      break;
    }
    case ckLabel: {
      auto* label = new QLabel(QString::fromStdString(control.Caption()), this);
      // Labels size themselves to their text; the form centres the end labels with that width.
      label->adjustSize();
      control.SetWidth(label->width());
      widget = label;
      break;
    }
    case ckProgressBar: {
      auto* bar = new QProgressBar(this);
      bar->setRange(TProgressBar::Min, TProgressBar::Max);
      bar->setTextVisible(false);
      bar->setValue(static_cast<TProgressBar&>(control).Position());
      widget = bar;
      break;
    }
  }
  widget->setObjectName(QString::fromStdString(control.Name));
  // A label keeps the height Qt measured; the other kinds take the size the form gives them.
  widget->setGeometry(control.Left(), control.Top(), control.Width(),
                      control.Kind == ckLabel ? widget->height() : control.Height());
  widget->setVisible(control.Visible());
  return widget;
}

void LoaderWindow::ControlChanged(TControl& control) {
  QWidget* widget = WidgetOf(control);
  if (widget == nullptr) return;
  switch (control.Kind) {
    case ckButton:
      static_cast<QPushButton*>(widget)->setText(QString::fromStdString(control.Caption()));
      break;
    case ckLabel:
      static_cast<QLabel*>(widget)->setText(QString::fromStdString(control.Caption()));
      break;
    case ckProgressBar:
      // Repaints at once when the drawn value changes, even inside the program phase.
      static_cast<QProgressBar*>(widget)->setValue(static_cast<TProgressBar&>(control).Position());
      break;
  }
  widget->move(control.Left(), control.Top());
  // Labels are only moved here, as their size comes from Qt and not from the control.
  if (control.Kind != ckLabel) widget->resize(control.Width(), control.Height());
  widget->setVisible(control.Visible());
}

void LoaderWindow::ControlRefresh(TControl& control) {
  // repaint() draws before it returns, where update() would wait for the event loop and show
  // nothing during a long handler.
  if (QWidget* widget = WidgetOf(control)) widget->repaint();
}

void LoaderWindow::OpenHexFile(const QString& path) {
  // Made absolute first, so that neither the stored folder nor the form's path depends on the
  // current folder later on.
  const QString file = QFileInfo(path).absoluteFilePath();
  RememberFolderOf(file);
  Form.ChooseHexFile(file.toLocal8Bit().toStdString());
}

void LoaderWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Uses the same test as dropEvent, so a drag that would be ignored on release is already refused
  // on entry.
  if (!DroppedHexFile(*event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void LoaderWindow::dropEvent(QDropEvent* event) {
  const QString file = DroppedHexFile(*event->mimeData());
  if (file.isEmpty()) return;
  event->acceptProposedAction();
  OpenHexFile(file);
}

void LoaderWindow::closeEvent(QCloseEvent* event) {
  if (!Closed) {
    // Set before the call, so that a close event raised from within FormClose, or a later one,
    // does not run it again.
    Closed = true;
    Form.FormClose();
  }
  event->accept();
}

QStringList QtFileFilters(const std::string& filter) {
  QStringList filters;
  const QStringList parts = QString::fromStdString(filter).split('|');
  // Takes the parts in pairs of name and patterns. "Hex Files|*.hex|All Files|*.*" gives four
  // parts: i = 0 makes "Hex Files (*.hex)" and i = 2 makes "All Files (*)". A last part without a
  // partner is dropped.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    // To Qt, "*.*" can mean only names that contain a dot; "*" also takes names without an
    // extension.
    if (patterns == "*.*") patterns = "*";
    filters << QString("%1 (%2)").arg(parts[i], patterns);
  }
  return filters;
}

QString DroppedHexFile(const QMimeData& mime) {
  const QList<QUrl> urls = mime.urls();
  if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
  const QString file = urls.front().toLocalFile();
  // Only the text after the last dot counts, in lower case: "app.v2.HEX" gives "hex".
  const QString suffix = QFileInfo(file).suffix().toLower();
  return suffix == "hex" || suffix == "ihex" ? file : QString();
}

bool QtFormServices::ExecuteOpenDialog(TOpenDialog& dialog) {
  const QStringList filters = QtFileFilters(dialog.Filter);
  // value(0) gives an empty string when there are no filters, where indexing would be out of
  // range.
  QString selected = filters.value(0);
  const QString folder =
      QSettings(SettingsOrganization, SettingsApplication).value(LastFolderSetting).toString();
  const QString file =
      QFileDialog::getOpenFileName(Window, QString(), folder, filters.join(";;"), &selected);
  // An empty name means the user cancelled; the dialog's FileName and the stored folder then stay
  // as they were.
  if (file.isEmpty()) return false;
  RememberFolderOf(file);
  dialog.FileName = file.toLocal8Bit().toStdString();
  return true;
}

void QtFormServices::ShowError(const std::string& text) {
  QMessageBox::critical(Window, QStringLiteral("Error"), QString::fromStdString(text));
}

void QtFormServices::CloseForm() {
  // Goes through closeEvent, so FormClose runs just as it does for the title bar's close button.
  if (Window != nullptr) Window->close();
}

std::string QtFormServices::ProgramPath() {
  return QCoreApplication::applicationFilePath().toLocal8Bit().toStdString();
}

void QtFormServices::PostToMainThread(std::function<void()> call) {
  // Queued even when called on the main thread: the call runs from the event loop later, not
  // inside the caller.
  QMetaObject::invokeMethod(&MainThreadContext, std::move(call), Qt::QueuedConnection);
}

void QtFormServices::StartTimer(int intervalMs, std::function<void()> tick) {
  Timer1.setInterval(intervalMs);
  QObject::connect(&Timer1, &QTimer::timeout, &MainThreadContext, std::move(tick));
  Timer1.start();
}
