// What only the Qt window shows: widgets drawn from the form's controls, measured label widths,
// clicks and the close button reaching the form, a HEX file given on the command line or dropped
// on the window, and the open dialog's folder kept in the user's settings.

#include "gui/qt/LoaderWindow.h"

#include "gui/qt/WindowStateFile.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <fstream>
#include <set>

#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"
#include "tests/support/QtTestMain.h"

namespace {

class CountingHelp : public HelpProvider {
 public:
  bool Initialize(const std::string&) override { return true; }
  void DisplayTopic() override { ++Displays; }
  void CloseAll() override { ++Closes; }
  int Displays = 0;
  int Closes = 0;
};

// The window keeps the open dialog's folder in the user's settings: tests keep theirs in a
// folder of their own.
void UseSettingsIn(const std::string& folder) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder));
}

struct WindowHarness {
  WindowHarness() : Device(std::make_shared<SimulatedDevice>()), Hid(Device) {
    Services.Program = HelpFolder + "/application-loader";
    std::filesystem::create_directories(HelpFolder);
    UseSettingsIn(HelpFolder + "/config");
    std::ofstream(HelpFolder + "/application-loader.chm") << "help";
    Form =
        std::make_unique<TMainForm>(Services, Hid, &Help, FormOptions{.StartReaderThread = false});
    Window = std::make_unique<LoaderWindow>(*Form);
  }
  ~WindowHarness() {
    Window.reset();
    Form.reset();
    std::filesystem::remove_all(HelpFolder);
  }
  template <typename T>
  T* Find(const char* name) {
    return Window->findChild<T*>(name);
  }
  // Presses "Download Appware" and hands the device's replies to the form as the reader thread
  // would, with the timer tick that starts the program phase. True when "Verify Complete" shows.
  bool Download() {
    QTest::mouseClick(Find<QPushButton>("DownloadFirmwareButton"), Qt::LeftButton);
    DeliverReply(*Form);  // query reply: map, HEX file, erase
    DeliverReply(*Form);  // erase done
    TickForm(*Form, Services);
    while (DeliverReply(*Form)) {
    }
    return Find<QLabel>("VerifyEndLabel")->isVisible() && Services.Errors.empty();
  }

  const std::string HelpFolder = UniqueTempPath("window");
  FakeServices Services;
  CountingHelp Help;
  std::shared_ptr<SimulatedDevice> Device;
  SimulatedHidLayer Hid;
  std::unique_ptr<TMainForm> Form;
  std::unique_ptr<LoaderWindow> Window;
};

TEST(LoaderWindowTest, DrawsTheDesignedWindow) {
  WindowHarness harness;
  LoaderWindow& window = *harness.Window;
  window.show();
  EXPECT_EQ(window.windowTitle(), "MIRELTA Application Loader Version: 1.00");
  EXPECT_EQ(window.size(), QSize(445, 230));

  const struct {
    const char* Name;
    QRect Geometry;
    bool Visible;
  } buttons[] = {
      {"LoadFirmwareButton", {40, 32, 105, 25}, true},
      {"DownloadFirmwareButton", {216, 32, 105, 25}, false},
      {"ExitButton", {216, 176, 105, 25}, true},
      {"HelpButton", {40, 176, 105, 25}, true},
  };
  for (const auto& b : buttons) {
    auto* button = harness.Find<QPushButton>(b.Name);
    ASSERT_NE(button, nullptr) << b.Name;
    EXPECT_EQ(button->geometry(), b.Geometry) << b.Name;
    EXPECT_EQ(button->isVisible(), b.Visible) << b.Name;
  }
  EXPECT_EQ(harness.Find<QProgressBar>("VerifyProgressBar")->geometry(), QRect(73, 136, 233, 17));
  EXPECT_EQ(harness.Find<QLabel>("EraseLabel")->text(), "Erase");

  // Tab order: Load, Download, Exit, Help.
  EXPECT_EQ(harness.Find<QPushButton>("LoadFirmwareButton")->nextInFocusChain(),
            harness.Find<QPushButton>("DownloadFirmwareButton"));
  EXPECT_EQ(harness.Find<QPushButton>("ExitButton")->nextInFocusChain(),
            harness.Find<QPushButton>("HelpButton"));
}

TEST(LoaderWindowTest, EndLabelsAreCentredOverTheirBarsWithTheFontInUse) {
  WindowHarness harness;
  for (const auto& [labelName, barName] : {std::pair{"EraseEndLabel", "EraseProgressBar"},
                                           std::pair{"ProgramEndLabel", "ProgramProgressBar"},
                                           std::pair{"VerifyEndLabel", "VerifyProgressBar"}}) {
    auto* label = harness.Find<QLabel>(labelName);
    auto* bar = harness.Find<QProgressBar>(barName);
    EXPECT_EQ(label->width(), label->sizeHint().width()) << labelName;
    EXPECT_EQ(label->x(), bar->x() + bar->width() / 2 - label->width() / 2) << labelName;
    EXPECT_EQ(label->y(), bar == harness.Find<QProgressBar>("EraseProgressBar") ? 84 : bar->y())
        << labelName;
  }
}

TEST(LoaderWindowTest, ControlChangesReachTheWidgets) {
  WindowHarness harness;
  harness.Window->show();
  harness.Form->EraseProgressBar.SetPosition(40);
  harness.Form->EraseProgressBar.Show();
  auto* bar = harness.Find<QProgressBar>("EraseProgressBar");
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->value(), 40);
  harness.Form->HidePhaseIndicators();
  EXPECT_FALSE(bar->isVisible());
}

TEST(LoaderWindowTest, ClicksAndCloseReachTheForm) {
  WindowHarness harness;
  harness.Window->show();
  harness.Services.NextFile = "/images/app.hex";
  QTest::mouseClick(harness.Find<QPushButton>("LoadFirmwareButton"), Qt::LeftButton);
  EXPECT_EQ(harness.Form->HexFileName, "/images/app.hex");
  EXPECT_TRUE(harness.Find<QPushButton>("DownloadFirmwareButton")->isVisible());

  QTest::mouseClick(harness.Find<QPushButton>("HelpButton"), Qt::LeftButton);
  EXPECT_EQ(harness.Help.Displays, 1);

  QTest::mouseClick(harness.Find<QPushButton>("ExitButton"), Qt::LeftButton);
  EXPECT_EQ(harness.Services.CloseRequests, 1);
  harness.Window->close();
  EXPECT_EQ(harness.Help.Closes, 1);
}

// Once the event loop runs (in the modal box the next step opens), keeps the box's text in
// `shown` and closes it.
void AcceptNextBox(QString& shown) {
  QTimer::singleShot(0, [&shown] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
}

// The window's own error box, with the text another loader's lock brings.
TEST(LoaderWindowTest, ADeviceInUseIsShownInTheErrorBox) {
  auto device = std::make_shared<SimulatedDevice>();
  SimulatedHidLayer hid(device);
  ASSERT_TRUE(device->TryLock());  // another loader has it
  QtFormServices services;
  TMainForm form(services, hid, nullptr, FormOptions{.StartReaderThread = false});
  LoaderWindow window(form);
  services.SetWindow(&window);
  window.show();
  QString shown;
  AcceptNextBox(shown);
  form.DownloadFirmwareButtonClick();
  EXPECT_EQ(shown, "The device is in use by another loader.");
  EXPECT_TRUE(device->ReceivedReports().empty());
  device->Unlock();
  window.close();
}

// A file with nothing for the device (a build for another chip, an end record alone) is refused
// in the window's error box after the query, and the application on the board stays.
TEST(LoaderWindowTest, AFileThatPlacesNothingIsRefusedInTheErrorBoxBeforeTheErase) {
  const TempHexFile elsewhere(HexImage{{0x100000, std::vector<uint8_t>(64, 0x5A)}});
  const TempHexFile endOnly(":00000001FF\r\n");
  for (const std::string& path : {elsewhere.Path, endOnly.Path}) {
    auto device = std::make_shared<SimulatedDevice>();
    const std::vector<uint8_t> application(300, 0x42);
    device->WriteMemory(0x1000, application);
    SimulatedHidLayer hid(device);
    QtFormServices services;
    TMainForm form(services, hid, nullptr, FormOptions{.StartReaderThread = false});
    LoaderWindow window(form);
    services.SetWindow(&window);
    window.show();
    form.ChooseHexFile(path);
    QString shown;
    AcceptNextBox(shown);
    form.DownloadFirmwareButtonClick();
    while (DeliverReply(form)) {
    }
    form.Timer1Timer();
    EXPECT_EQ(shown.toStdString(), NothingPlacedText(path));
    const std::vector<Report> received = device->ReceivedReports();
    ASSERT_EQ(received.size(), 1u) << "only the query";
    EXPECT_EQ(received[0][CommandByte], bcQuery);
    EXPECT_EQ(device->ReadMemory(0x1000, application.size()), application);
    for (const char* name : {"EraseLabel", "EraseEndLabel", "ProgramEndLabel", "VerifyEndLabel"}) {
      EXPECT_FALSE(window.findChild<QLabel*>(name)->isVisible()) << name;
    }
    // Another file can be chosen and downloaded at once.
    EXPECT_TRUE(window.findChild<QPushButton*>("DownloadFirmwareButton")->isVisible());
    window.close();
  }
}

std::vector<uint8_t> SampleCode(size_t size) {
  std::vector<uint8_t> code(size);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 3);
  return code;
}

// `application-loader FILE.hex`: main hands the file to the window before it is shown.
TEST(LoaderWindowTest, StartsWithTheFileNamedOnTheCommandLine) {
  WindowHarness harness;
  const std::vector<uint8_t> code = SampleCode(700);
  const TempHexFile file(HexImage{{0x1000, code}});
  harness.Window->OpenHexFile(QString::fromStdString(file.Path));
  harness.Window->show();
  EXPECT_EQ(harness.Form->HexFileName, file.Path);
  EXPECT_TRUE(harness.Find<QPushButton>("DownloadFirmwareButton")->isVisible());
  EXPECT_EQ(harness.Services.OpenDialogs, 0);

  ASSERT_TRUE(harness.Download());
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, code.size()), code);
}

TEST(LoaderWindowTest, ARelativeFileNameBecomesAbsolute) {
  WindowHarness harness;
  harness.Window->OpenHexFile("images/app.hex");
  EXPECT_EQ(harness.Form->HexFileName,
            QDir::current().absoluteFilePath("images/app.hex").toStdString());
}

struct DropOutcome {
  bool EnterAccepted;
  bool DropAccepted;
};

DropOutcome Drop(QWidget& window, const QList<QUrl>& urls) {
  QMimeData mime;
  mime.setUrls(urls);
  QDragEnterEvent enter(QPoint(200, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &enter);
  QDropEvent drop(QPointF(200, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &drop);
  return {enter.isAccepted(), drop.isAccepted()};
}

TEST(LoaderWindowTest, AHexFileDroppedOnTheWindowIsChosenAndDownloads) {
  WindowHarness harness;
  harness.Window->show();
  const std::vector<uint8_t> code = SampleCode(1500);
  const TempHexFile file(HexImage{{0x1000, code}});
  // Without this Qt never offers the window a drag at all.
  EXPECT_TRUE(harness.Window->acceptDrops());
  const DropOutcome outcome =
      Drop(*harness.Window, {QUrl::fromLocalFile(QString::fromStdString(file.Path))});
  EXPECT_TRUE(outcome.EnterAccepted);
  EXPECT_TRUE(outcome.DropAccepted);
  EXPECT_EQ(harness.Form->HexFileName, file.Path);
  EXPECT_TRUE(harness.Find<QPushButton>("DownloadFirmwareButton")->isVisible());

  ASSERT_TRUE(harness.Download());
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, code.size()), code);
}

TEST(LoaderWindowTest, OnlyOneLocalHexFileIsTakenFromADrop) {
  const struct {
    const char* Name;
    QList<QUrl> Urls;
    bool Taken;
  } cases[] = {
      {"upper-case suffix", {QUrl::fromLocalFile("/images/APP.HEX")}, true},
      {"ihex", {QUrl::fromLocalFile("/images/app.ihex")}, true},
      {"another suffix", {QUrl::fromLocalFile("/images/app.bin")}, false},
      {"no suffix", {QUrl::fromLocalFile("/images/hex")}, false},
      {"two files", {QUrl::fromLocalFile("/a.hex"), QUrl::fromLocalFile("/b.hex")}, false},
      {"not a local file", {QUrl("https://host.example/app.hex")}, false},
      {"no files at all", {}, false},
  };
  for (const auto& c : cases) {
    WindowHarness harness;
    harness.Window->show();
    const DropOutcome outcome = Drop(*harness.Window, c.Urls);
    EXPECT_EQ(outcome.EnterAccepted, c.Taken) << c.Name;
    EXPECT_EQ(outcome.DropAccepted, c.Taken) << c.Name;
    EXPECT_EQ(harness.Form->HexFileName.empty(), !c.Taken) << c.Name;
    EXPECT_EQ(harness.Find<QPushButton>("DownloadFirmwareButton")->isVisible(), c.Taken) << c.Name;
  }
}

// Runs the real file dialog: notes the folder it starts in, then picks `file` (or cancels).
std::string RunOpenDialog(QtFormServices& services, TOpenDialog& dialog,
                          const std::optional<std::string>& file, bool& chosen) {
  std::string startFolder;
  QTimer::singleShot(0, [&] {
    auto* fileDialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (fileDialog == nullptr) return;
    startFolder = fileDialog->directory().absolutePath().toStdString();
    if (file) {
      fileDialog->selectFile(QString::fromStdString(*file));
      static_cast<QDialog*>(fileDialog)->accept();  // QFileDialog's own is protected
    } else {
      fileDialog->reject();
    }
  });
  chosen = services.ExecuteOpenDialog(dialog);
  return startFolder;
}

TEST(LoaderWindowTest, OpenDialogStartsInTheFolderOfTheLastFileChosen) {
  namespace fs = std::filesystem;
  const fs::path root = UniqueTempPath("last-folder");
  for (const char* folder : {"config", "first", "second"}) fs::create_directories(root / folder);
  UseSettingsIn((root / "config").string());
  for (const char* file : {"first/a.hex", "second/b.hex"})
    std::ofstream(root / file) << ":00000001FF\n";

  QtFormServices services;
  TOpenDialog dialog{"Hex Files|*.hex|All Files|*.*", {}};
  bool chosen = false;
  RunOpenDialog(services, dialog, (root / "first/a.hex").string(), chosen);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(dialog.FileName, (root / "first/a.hex").string());

  // Cancelling keeps the folder; a file chosen another way (command line, drop) moves it.
  EXPECT_EQ(RunOpenDialog(services, dialog, std::nullopt, chosen), (root / "first").string());
  EXPECT_FALSE(chosen);
  EXPECT_EQ(RunOpenDialog(services, dialog, std::nullopt, chosen), (root / "first").string());
  {
    WindowHarness harness;
    UseSettingsIn((root / "config").string());
    harness.Window->OpenHexFile(QString::fromStdString((root / "second/b.hex").string()));
  }
  UseSettingsIn((root / "config").string());
  EXPECT_EQ(RunOpenDialog(services, dialog, std::nullopt, chosen), (root / "second").string());
  // The folder lasts beyond the program: it is in the user's settings file.
  EXPECT_TRUE(fs::exists(root / "config/application-loader/application-loader.conf"));
  fs::remove_all(root);
}

TEST(LoaderWindowTest, FileDialogFiltersPreselectHexFiles) {
  EXPECT_EQ(QtFileFilters("Hex Files|*.hex|All Files|*.*"),
            (QStringList{"Hex Files (*.hex)", "All Files (*)"}));
}

// The state file that a test driving the real program on a display reads: what the widgets show
// as the download goes, and a message box with its text; no file unless the environment names
// one, and a file that cannot be written is said so.
TEST(LoaderWindowTest, TheStateFileShowsWhatTheWindowShows) {
  WindowHarness harness;
  const std::vector<uint8_t> code = SampleCode(700);
  const TempHexFile file(HexImage{{0x1000, code}});
  harness.Window->OpenHexFile(QString::fromStdString(file.Path));
  harness.Window->show();
  const std::string path = harness.HelpFolder + "/state.txt";
  const auto lines = [&path] {
    std::ifstream in(path);
    std::set<std::string> read;
    for (std::string line; std::getline(in, line);) read.insert(line);
    return read;
  };
  WindowStateFile state(*harness.Window, QString::fromStdString(path));
  const struct {
    const char* Line;
    bool BeforeDownload;
    bool AfterDownload;
  } cases[] = {
      {"window\tMIRELTA Application Loader Version: 1.00", true, true},
      {"DownloadFirmwareButton\tbutton\tshown\tDownload Appware", true, true},
      {"VerifyEndLabel\tlabel\tshown\tVerify Complete", false, true},
      {"VerifyProgressBar\tbar\tshown\t100", false, false},
  };
  // Written when made: the window as shown, before anything else happens.
  for (const auto& c : cases) EXPECT_EQ(lines().count(c.Line), c.BeforeDownload) << c.Line;

  ASSERT_TRUE(harness.Download());
  EXPECT_TRUE(state.Write());
  for (const auto& c : cases) EXPECT_EQ(lines().count(c.Line), c.AfterDownload) << c.Line;

  QMessageBox box(QMessageBox::Critical, "Error", "Lost the device\nduring the download.");
  box.show();
  EXPECT_TRUE(state.Write());
  EXPECT_EQ(lines().count("box\tError\tLost the device during the download."), 1U);

  EXPECT_FALSE(WindowStateFile(*harness.Window, QString::fromStdString(path + ".none/state.txt"))
                   .Write());

  qunsetenv(WindowStateFileVariable);
  EXPECT_EQ(WindowStateFileFromEnvironment(*harness.Window), nullptr);
  const std::string fromEnvironment = harness.HelpFolder + "/environment.txt";
  qputenv(WindowStateFileVariable, QByteArray::fromStdString(fromEnvironment));
  EXPECT_NE(WindowStateFileFromEnvironment(*harness.Window), nullptr);
  qunsetenv(WindowStateFileVariable);
  EXPECT_TRUE(std::filesystem::exists(fromEnvironment));
}

}  // namespace

LOADER_QT_TEST_MAIN(QApplication)
