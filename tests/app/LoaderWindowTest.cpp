// What only the Qt window shows: widgets drawn from the form's controls, measured label widths,
// clicks and the close button reaching the form.

#include "LoaderWindow.h"

#include <QApplication>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "FormHarness.h"
#include "HexWriter.h"
#include "QtTestMain.h"

namespace {

// Counts help calls instead of opening a viewer, so tests can check what reached the help.
class CountingHelp : public HelpProvider {
 public:
  bool Initialize(const std::string&) override { return true; }
  void DisplayTopic() override { ++Displays; }
  void CloseAll() override { ++Closes; }
  int Displays = 0;
  int Closes = 0;
};

// A form and its window over a simulated device. Member order matters: Device initializes Hid, the
// form is built on Services, Hid and Help, and the window on the form. No reader thread runs.
struct WindowHarness {
  WindowHarness() : Device(std::make_shared<SimulatedDevice>()), Hid(Device) {
    Services.Program = HelpFolder + "/application-loader";
    std::filesystem::create_directories(HelpFolder);
    std::ofstream(HelpFolder + "/application-loader.chm") << "help";
    Form =
        std::make_unique<TMainForm>(Services, Hid, &Help, FormOptions{.StartReaderThread = false});
    Window = std::make_unique<LoaderWindow>(*Form);
  }
  // Window is destroyed before the form it refers to. Resetting both here, rather than leaving
  // them to member destruction, also lets the help folder be removed after they are gone.
  ~WindowHarness() {
    Window.reset();
    Form.reset();
    std::filesystem::remove_all(HelpFolder);
  }
  template <typename T>
  T* Find(const char* name) {
    // Matches both widget type and object name; null when no child has both.
    return Window->findChild<T*>(name);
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
  // Qt reports a child as visible only while its parent window is shown, so the visibility checks
  // below need this call.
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
    // Stops the test before a missing button is dereferenced; the checks after it carry on, so one
    // run reports every mismatch.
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
    // Text width varies with the font, so the expected width comes from the label's own size hint
    // and not from a fixed number.
    EXPECT_EQ(label->width(), label->sizeHint().width()) << labelName;
    // Both halves round down: a bar at x 73, 233 wide, with a label 81 wide gives 73 + 116 - 40 =
    // 149.
    EXPECT_EQ(label->x(), bar->x() + bar->width() / 2 - label->width() / 2) << labelName;
    // The erase end label has a fixed y of 84; the other two share the y of their bar.
    EXPECT_EQ(label->y(), bar == harness.Find<QProgressBar>("EraseProgressBar") ? 84 : bar->y())
        << labelName;
  }
}

TEST(LoaderWindowTest, ControlChangesReachTheWidgets) {
  WindowHarness harness;
  harness.Window->show();
  // The change is made on the form's control, not on the widget. No event loop is run before the
  // checks, so the widget must follow during the call itself.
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
  // Set before the click, which takes this path as the chosen file without a dialog.
  harness.Services.NextFile = "/images/app.hex";
  QTest::mouseClick(harness.Find<QPushButton>("LoadFirmwareButton"), Qt::LeftButton);
  EXPECT_EQ(harness.Form->HexFileName, "/images/app.hex");
  // This button starts hidden; choosing a file reveals it.
  EXPECT_TRUE(harness.Find<QPushButton>("DownloadFirmwareButton")->isVisible());

  QTest::mouseClick(harness.Find<QPushButton>("HelpButton"), Qt::LeftButton);
  EXPECT_EQ(harness.Help.Displays, 1);

  QTest::mouseClick(harness.Find<QPushButton>("ExitButton"), Qt::LeftButton);
  // The exit click arrives at the services as a request to close. The test then closes the window
  // itself, and the two steps together must close the help exactly once.
  EXPECT_EQ(harness.Services.CloseRequests, 1);
  harness.Window->close();
  EXPECT_EQ(harness.Help.Closes, 1);
}

// The window's own error box, with the text another loader's lock brings.
TEST(LoaderWindowTest, ADeviceInUseIsShownInTheErrorBox) {
  auto device = std::make_shared<SimulatedDevice>();
  SimulatedHidLayer hid(device);
  ASSERT_TRUE(device->TryLock());  // another loader has it
  // The real Qt services are used here in place of the harness's fakes, because the message box
  // itself is under test.
  QtFormServices services;
  TMainForm form(services, hid, nullptr, FormOptions{.StartReaderThread = false});
  LoaderWindow window(form);
  // The services come before the form and the form before the window, so the window can only be
  // handed over afterwards.
  services.SetWindow(&window);
  window.show();
  QString shown;
  // Queued before the click because the modal box blocks inside it. The box's own event loop runs
  // this lambda, which copies the text and accepts the box so that the click can return. If no
  // message box is active, shown stays empty and the check below fails.
  QTimer::singleShot(0, [&shown] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
  form.DownloadFirmwareButtonClick();
  EXPECT_EQ(shown, "The device is in use by another loader.");
  // The refusal must come before anything is sent to the device.
  EXPECT_TRUE(device->ReceivedReports().empty());
  device->Unlock();
  window.close();
}

TEST(LoaderWindowTest, FileDialogFiltersPreselectHexFiles) {
  // Labels and patterns alternate between the bars, and each pair becomes one Qt filter. "*.*"
  // turns into "*", which also matches names without a dot. Qt starts on the first filter, so the
  // order matters.
  EXPECT_EQ(QtFileFilters("Hex Files|*.hex|All Files|*.*"),
            (QStringList{"Hex Files (*.hex)", "All Files (*)"}));
}

}  // namespace

// Widgets need a QApplication to exist before they are constructed, hence the type passed here.
LOADER_QT_TEST_MAIN(QApplication)
