// The window's state and the download control, driven by input reports with no window.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/form/LoaderVersion.h"
#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"
#include "tests/support/ReportBytes.h"

namespace {

using Names = std::vector<std::string>;

// Logs every change of a control as "Name+" (shown), "Name-" (hidden) or "Name=position".
class DisplayLog : public ControlObserver {
 public:
  explicit DisplayLog(TMainForm& form) {
    for (TControl* control : form.Controls()) {
      control->SetObserver(this);
      Seen[control] = {control->Visible(), Position(*control)};
    }
  }
  void ControlChanged(TControl& control) override {
    auto& [visible, position] = Seen[&control];
    if (control.Visible() != visible) Log.push_back(control.Name + (control.Visible() ? "+" : "-"));
    if (Position(control) != position) {
      Log.push_back(control.Name + "=" + std::to_string(Position(control)));
    }
    Seen[&control] = {control.Visible(), Position(control)};
  }
  void ControlRefresh(TControl& control) override { Log.push_back(control.Name + "!"); }
  std::vector<std::string> Log;

 private:
  static int Position(TControl& control) {
    return control.Kind == ckProgressBar ? static_cast<TProgressBar&>(control).Position() : -1;
  }
  std::map<TControl*, std::pair<bool, int>> Seen;
};

TEST(MainFormTest, StartsWithTheDesignedWindow) {
  FormHarness harness;
  TMainForm& form = harness.Form;
  EXPECT_EQ(form.Caption, "MIRELTA Application Loader Version: 1.00");
  const struct {
    TControl* Control;
    const char* Caption;
    int Left, Top, Width, Height, TabOrder;
    bool Visible;
  } cases[] = {
      {&form.LoadFirmwareButton, "Load Appware", 40, 32, 105, 25, 0, true},
      {&form.DownloadFirmwareButton, "Download Appware", 216, 32, 105, 25, 1, false},
      {&form.ExitButton, "Exit", 216, 176, 105, 25, 2, true},
      // No help file beside this program: the button is hidden.
      {&form.HelpButton, "Help", 40, 176, 105, 25, 3, false},
      {&form.EraseLabel, "Erase", 16, 84, 27, 13, -1, false},
      {&form.EraseProgressBar, "", 72, 80, 233, 17, 4, false},
      {&form.EraseEndLabel, "Erase Complete", 151, 84, 75, 13, -1, false},
      {&form.ProgramLabel, "Program", 16, 108, 40, 13, -1, false},
      {&form.ProgramProgressBar, "", 72, 108, 233, 17, 5, false},
      {&form.ProgramEndLabel, "Program Complete", 144, 108, 88, 13, -1, false},
      {&form.VerifyLabel, "Verify", 16, 136, 28, 13, -1, false},
      {&form.VerifyProgressBar, "", 73, 136, 233, 17, 6, false},
      {&form.VerifyEndLabel, "Verify Complete", 151, 136, 76, 13, -1, false},
  };
  for (const auto& c : cases) {
    const TControl& control = *c.Control;
    EXPECT_EQ(control.Caption(), c.Caption) << control.Name;
    EXPECT_EQ(control.Left(), c.Left) << control.Name;
    EXPECT_EQ(control.Top(), c.Top) << control.Name;
    EXPECT_EQ(control.Width(), c.Width) << control.Name;
    EXPECT_EQ(control.Height(), c.Height) << control.Name;
    EXPECT_EQ(control.TabOrder(), c.TabOrder) << control.Name;
    EXPECT_EQ(control.Visible(), c.Visible) << control.Name;
  }
  EXPECT_EQ(form.FirmwareOpenDialog.Filter, "Hex Files|*.hex|All Files|*.*");
  EXPECT_EQ(form.Timer1.Interval, 1000);
  EXPECT_TRUE(form.Timer1.Enabled);
  EXPECT_EQ(form.LoaderState, lsIdle);
  EXPECT_FALSE(form.DeviceOpen);
}

TEST(MainFormTest, EndLabelsAreCentredWithTheWidthsTheyReallyHave) {
  FakeServices services;
  SimulatedHidLayer hid;
  TMainForm form(services, hid, nullptr, FormOptions{.StartReaderThread = false});
  form.EraseEndLabel.SetWidth(80);
  form.ProgramEndLabel.SetWidth(101);
  form.VerifyEndLabel.SetWidth(7);
  form.FormCreate();
  EXPECT_EQ(form.EraseEndLabel.Left(), 72 + 116 - 40);
  EXPECT_EQ(form.ProgramEndLabel.Left(), 72 + 116 - 50);
  EXPECT_EQ(form.VerifyEndLabel.Left(), 73 + 116 - 3);
  EXPECT_EQ(form.EraseEndLabel.Top(), 84);
}

TEST(MainFormTest, LoadCancelAndExit) {
  FormHarness harness;
  TMainForm& form = harness.Form;
  harness.Choose("/images/first.hex");
  EXPECT_EQ(form.HexFileName, "/images/first.hex");
  EXPECT_TRUE(form.DownloadFirmwareButton.Visible());

  form.EraseEndLabel.Show();
  harness.Services.NextFile.reset();
  form.LoadFirmwareButtonClick();  // cancelled: nothing changes
  EXPECT_EQ(form.HexFileName, "/images/first.hex");
  EXPECT_TRUE(form.EraseEndLabel.Visible());

  harness.Choose("/images/second.hex");
  EXPECT_EQ(form.HexFileName, "/images/second.hex");
  EXPECT_FALSE(form.EraseEndLabel.Visible());

  form.ExitButtonClick();
  EXPECT_EQ(harness.Services.CloseRequests, 1);
}

class RecordingHelp : public HelpProvider {
 public:
  bool Initialize(const std::string& path) override {
    Initialized = path;
    return true;
  }
  void DisplayTopic() override {}
  void CloseAll() override {}
  std::string Initialized;
};

// An installed program finds no help file beside itself and takes the one in the data folder;
// in a build tree the one beside the program wins.
TEST(MainFormTest, HelpFileBesideTheProgramFirstThenInTheDataFolder) {
#if defined(_WIN32)
  GTEST_SKIP() << "the Windows zip has the help file beside the program, and no data folder";
#endif
  namespace fs = std::filesystem;
  const fs::path root = UniqueTempPath("help-places");
  const fs::path bin = root / "bin";
  const fs::path beside = bin / "application-loader.chm";
  const fs::path installed =
      (bin / LOADER_DATA_DIR_FROM_BIN / "application-loader.chm").lexically_normal();
  const struct {
    const char* Name;
    bool Beside;
    bool Installed;
    fs::path Expected;
    bool HelpShown;
  } cases[] = {
      {"beside the program", true, false, beside, true},
      {"in the data folder", false, true, installed, true},
      {"both", true, true, beside, true},
      {"neither", false, false, beside, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(installed.parent_path());
    fs::create_directories(bin);
    if (c.Beside) std::ofstream(beside) << "help";
    if (c.Installed) std::ofstream(installed) << "help";
    RecordingHelp help;
    FakeServices services;
    services.Program = (bin / "application-loader").string();
    SimulatedHidLayer hid(std::make_shared<SimulatedDevice>());
    TMainForm form(services, hid, &help, FormOptions{.StartReaderThread = false});
    form.FormCreate();
    EXPECT_EQ(form.HelpFileName, c.Expected.string()) << c.Name;
    EXPECT_EQ(form.HelpButton.Visible(), c.HelpShown) << c.Name;
    EXPECT_EQ(help.Initialized, c.HelpShown ? c.Expected.string() : "") << c.Name;
  }
  fs::remove_all(root);
}

TEST(MainFormTest, WholeDownloadLeavesTheImageInTheDevice) {
  FormHarness harness;
  std::vector<uint8_t> code(300);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 31 + 7);
  TempHexFile file(HexImage{{0x1000, code}, {0x6000, {1, 2, 3}}});
  harness.Choose(file.Path);
  harness.Download();

  TMainForm& form = harness.Form;
  EXPECT_TRUE(harness.Services.Errors.empty());
  EXPECT_EQ(form.LoaderState, lsIdle);
  EXPECT_EQ(VisibleIndicators(form), (Names{"EraseEndLabel", "ProgramEndLabel", "VerifyEndLabel"}));
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, code.size()), code);
  EXPECT_EQ(harness.Device->ReadMemory(0x6000, 3), (std::vector<uint8_t>{1, 2, 3}));

  // A second download on the open device: no new search, the same result.
  const size_t opens = harness.Hid.OpenRequests().size();
  harness.Download();
  EXPECT_EQ(harness.Hid.OpenRequests().size(), opens);
  EXPECT_EQ(VisibleIndicators(form), (Names{"EraseEndLabel", "ProgramEndLabel", "VerifyEndLabel"}));
}

TEST(MainFormTest, PhaseDisplayChangesInOrder) {
  FormHarness harness;
  TempHexFile file(HexImage{{0x1000, std::vector<uint8_t>(100, 0x11)}});
  harness.Choose(file.Path);
  TMainForm& form = harness.Form;
  DisplayLog display(form);

  form.DownloadFirmwareButtonClick();
  harness.Deliver();
  EXPECT_EQ(display.Log, (Names{"EraseLabel+", "EraseProgressBar=10", "EraseProgressBar+"}));
  EXPECT_EQ(form.LoaderState, lsErase);
  EXPECT_TRUE(form.EraseRunning);

  display.Log.clear();
  harness.Deliver();
  EXPECT_EQ(display.Log, (Names{"EraseProgressBar-", "EraseEndLabel+", "EraseEndLabel!",
                                "EraseLabel-", "ProgramLabel+", "ProgramProgressBar+"}));
  EXPECT_TRUE(form.ProgramPending);
  EXPECT_FALSE(form.EraseRunning);

  display.Log.clear();
  const size_t before = harness.Device->ReceivedReports().size();
  harness.Tick();
  EXPECT_FALSE(form.ProgramPending);
  EXPECT_EQ(form.LoaderState, lsVerify);
  EXPECT_EQ(form.CurrentRegion, 0);
  // Two program reports, the region-end program-end, the first read-back request.
  EXPECT_EQ(harness.Device->ReceivedReports().size(), before + 4);
  const Names programEnd{"ProgramProgressBar-", "ProgramEndLabel+", "ProgramLabel-", "VerifyLabel+",
                         "VerifyProgressBar+"};
  ASSERT_GE(display.Log.size(), programEnd.size());
  EXPECT_EQ(Names(display.Log.end() - 5, display.Log.end()), programEnd);
  EXPECT_EQ(display.Log.front(), "ProgramProgressBar=12");

  display.Log.clear();
  harness.Deliver();  // the block at 0x1000: the next one is requested
  harness.Deliver();  // the block at 0x1038: the rest is blank
  EXPECT_EQ(form.LoaderState, lsIdle);
  EXPECT_EQ(Names(display.Log.end() - 3, display.Log.end()),
            (Names{"VerifyEndLabel+", "VerifyLabel-", "VerifyProgressBar-"}));
}

TEST(MainFormTest, NoDeviceShowsTheBoxAndWritesNothing) {
  SimulatedDeviceConfig config;
  FormHarness harness(config);
  harness.Device->Unplug();
  harness.Form.EraseEndLabel.Show();
  harness.Form.LoaderState = lsVerify;
  harness.Form.DownloadFirmwareButtonClick();
  EXPECT_EQ(harness.Services.Errors, (Names{"Cannot find MIRELTA"}));
  EXPECT_EQ(harness.Form.LoaderState, lsIdle);
  EXPECT_FALSE(harness.Form.EraseEndLabel.Visible());
  EXPECT_TRUE(harness.Device->ReceivedReports().empty());
}

TEST(MainFormTest, ReportsOutsideTheirStateAreIgnored) {
  FormHarness harness;
  TempHexFile file(HexImage{{0x1000, {1, 2, 3}}});
  harness.Choose(file.Path);
  TMainForm& form = harness.Form;

  harness.Receive(MakeQueryReply(56, 1, {{1, 0x1000, 0x100}}));  // idle
  EXPECT_EQ(form.LoaderState, lsIdle);
  EXPECT_TRUE(form.GetRegionBuffer(0).empty());

  form.DownloadFirmwareButtonClick();
  // A stale read-back reply is not a query reply.
  harness.Receive(MakeReadBackReply(0x1000, {1, 2, 3}, 56));
  EXPECT_EQ(form.LoaderState, lsQuery);
  harness.Deliver();
  ASSERT_EQ(form.LoaderState, lsErase);
  // Only the reply to the query behind the erase ends the erase.
  harness.Receive(MakeReadBackReply(0x1000, {1, 2, 3}, 56));
  EXPECT_TRUE(form.EraseRunning);
  EXPECT_FALSE(form.ProgramPending);
}

TEST(MainFormTest, EraseBarClimbsFiveATickUpToAHundred) {
  FormHarness harness;
  TempHexFile file(HexImage{{0x1000, {1, 2, 3}}});
  harness.Choose(file.Path);
  harness.Form.DownloadFirmwareButtonClick();
  harness.Deliver();
  std::vector<int> positions{harness.Form.EraseProgressBar.Position()};
  for (int tick = 0; tick < 20; ++tick) {
    harness.Tick();
    positions.push_back(harness.Form.EraseProgressBar.Position());
  }
  EXPECT_EQ(positions, (std::vector<int>{10, 15, 20, 25, 30, 35, 40, 45,  50,  55, 60,
                                         65, 70, 75, 80, 85, 90, 95, 100, 100, 100}));
  harness.Deliver();  // the erase is done whatever the bar shows
  EXPECT_FALSE(harness.Form.EraseProgressBar.Visible());
}

TEST(MainFormTest, TwoEraseDoneReportsRunTheProgramPhaseOnce) {
  FormHarness harness;
  TempHexFile file(HexImage{{0x1000, {1, 2, 3}}});
  harness.Choose(file.Path);
  harness.Form.DownloadFirmwareButtonClick();
  harness.Deliver();
  harness.Receive(MakeReport({0, bcQuery}));
  harness.Receive(MakeReport({0, bcQuery}));
  EXPECT_EQ(VisibleIndicators(harness.Form),
            (Names{"EraseEndLabel", "ProgramLabel", "ProgramProgressBar"}));
  const size_t before = harness.Device->ReceivedReports().size();
  harness.Tick();
  harness.Tick();
  // One program report, one region-end program-end, one read-back request.
  EXPECT_EQ(harness.Device->ReceivedReports().size(), before + 3);
}

TEST(MainFormTest, NewDownloadCancelsAPendingProgramPhase) {
  FormHarness harness;
  TempHexFile file(HexImage{{0x1000, {1, 2, 3}}});
  harness.Choose(file.Path);
  harness.Form.DownloadFirmwareButtonClick();
  harness.Deliver();
  harness.Deliver();
  ASSERT_TRUE(harness.Form.ProgramPending);
  harness.Form.DownloadFirmwareButtonClick();
  const size_t before = harness.Device->ReceivedReports().size();
  harness.Tick();
  EXPECT_EQ(harness.Device->ReceivedReports().size(), before);
  EXPECT_EQ(harness.Form.LoaderState, lsQuery);
  while (harness.Deliver()) harness.Tick();
  EXPECT_EQ(VisibleIndicators(harness.Form),
            (Names{"EraseEndLabel", "ProgramEndLabel", "VerifyEndLabel"}));
}

TEST(MainFormTest, HexFileFailures) {
  const struct {
    const char* Name;
    std::string Text;
    const char* Box;
  } cases[] = {
      {"missing file", "", "Unable to open Hex file."},
      {"line without a colon", "00000001FF\r\n", "Hex file error (1)."},
      {"bad checksum", ":0100000011EF\r\n", "Hex file checksum error (2)."},
  };
  for (const auto& c : cases) {
    FormHarness harness;
    TempHexFile file(c.Text);
    harness.Choose(c.Text.empty() ? file.Path + ".missing" : file.Path);
    harness.Form.DownloadFirmwareButtonClick();
    harness.Deliver();
    EXPECT_EQ(harness.Services.Errors, (Names{c.Box})) << c.Name;
    EXPECT_EQ(harness.Form.LoaderState, lsQuery) << c.Name;
    EXPECT_FALSE(harness.Form.DownloadFirmwareButton.Visible()) << c.Name;
    // Nothing but the query went out: no erase.
    EXPECT_EQ(harness.Device->ReceivedReports().size(), 1u) << c.Name;
  }
}

// The window reads its file through the same acceptance as every front end: past the bound it is
// refused in the box, before anything is erased. A sparse file stands in for a giant one.
TEST(MainFormTest, AFilePastTheBoundIsRefusedBeforeTheErase) {
  FormHarness harness;
  const TempHexFile file("");
  std::filesystem::resize_file(file.Path, MaxHexTextBytes + 1);
  harness.Choose(file.Path);
  harness.Form.DownloadFirmwareButtonClick();
  harness.Deliver();
  EXPECT_EQ(harness.Services.Errors, (Names{HexAcceptanceText(haTooLong, file.Path)}));
  EXPECT_FALSE(harness.Form.DownloadFirmwareButton.Visible());
  EXPECT_EQ(harness.Device->ReceivedReports().size(), 1u);
}

// A file that places no byte where the program phase writes would only wipe the board: it is
// refused in the box after the query, with nothing erased; one byte there is enough, 0xFF too.
TEST(MainFormTest, AFileThatPlacesNothingToProgramIsRefusedBeforeTheErase) {
  const struct {
    const char* Name;
    std::string Text;
    bool Refused;
  } cases[] = {
      {"empty", "", true},
      {"only the end record", ":00000001FF\r\n", true},
      {"outside every region", HexText(HexImage{{0x100000, {1, 2, 3}}}), true},
      {"only the region that is not programmed", HexText(HexImage{{0x300000, {1, 2, 3}}}), true},
      {"one byte of 0xFF in a programmed region", HexText(HexImage{{0x1000, {0xFF}}}), false},
  };
  for (const auto& c : cases) {
    FormHarness harness;
    const std::vector<uint8_t> application(64, 0x42);
    harness.Device->WriteMemory(0x2000, application);
    const TempHexFile file(c.Text);
    harness.Choose(file.Path);
    const DisplayLog display(harness.Form);
    harness.Download();
    ASSERT_FALSE(harness.Events.Ended.empty()) << c.Name;
    if (!c.Refused) {
      EXPECT_EQ(harness.Events.Ended.back().Outcome, doVerified) << c.Name;
      continue;
    }
    EXPECT_EQ(harness.Services.Errors, (Names{NothingPlacedText(file.Path)})) << c.Name;
    EXPECT_EQ(harness.Events.Ended.back().Outcome, doNothingToLoad) << c.Name;
    EXPECT_EQ(harness.Form.LoaderState, lsIdle) << c.Name;
    EXPECT_TRUE(harness.Form.DownloadFirmwareButton.Visible()) << c.Name;
    EXPECT_EQ(VisibleIndicators(harness.Form), Names{}) << c.Name;
    // Not even for a moment: no erase the device never got is shown.
    EXPECT_EQ(display.Log, Names{}) << c.Name;
    ASSERT_EQ(harness.Device->ReceivedReports().size(), 1u) << c.Name << ": only the query";
    EXPECT_EQ(harness.Device->ReadMemory(0x2000, application.size()), application) << c.Name;
  }
}

// A front end that refuses what the file placed (the web update page: data outside the device's
// memory) ends the download from ImagePlaced: the form goes no further, nothing is erased, and
// the download ends once, with the front end's text.
TEST(MainFormTest, AFrontEndThatRefusesThePlacedFileStopsTheDownloadBeforeTheErase) {
  FormHarness harness;
  const std::vector<uint8_t> application(64, 0x42);
  harness.Device->WriteMemory(0x2000, application);
  harness.Events.OnPlaced = [&harness](const PlacedImage& image) {
    EXPECT_GT(image.ProgramReports, 0u);
    harness.Form.LoaderState = lsIdle;
    harness.Form.EndDownload(doNothingToLoad, "refused by the front end");
  };
  const TempHexFile file(HexText(HexImage{{0x1000, {1, 2, 3}}}));
  harness.Choose(file.Path);
  const DisplayLog display(harness.Form);
  harness.Download();
  EXPECT_EQ(harness.Services.Errors, (Names{"refused by the front end"}));
  ASSERT_EQ(harness.Events.Ended.size(), 1u);
  EXPECT_EQ(harness.Events.Ended.back().Outcome, doNothingToLoad);
  EXPECT_EQ(display.Log, Names{});
  EXPECT_TRUE(harness.Form.DownloadFirmwareButton.Visible());
  ASSERT_EQ(harness.Device->ReceivedReports().size(), 1u) << "only the query";
  EXPECT_EQ(harness.Device->ReadMemory(0x2000, application.size()), application);
}

// Records that a front end read past the bound (the page's feed of a file over 64 MiB) are
// refused as the file itself is: a HEX file error with the bound's text, before the erase; the
// same records within the bound are downloaded.
TEST(MainFormTest, RecordsReadPastTheBoundAreRefusedBeforeTheErase) {
  for (const bool tooLong : {true, false}) {
    FormHarness harness;
    const std::vector<uint8_t> application(64, 0x42);
    harness.Device->WriteMemory(0x2000, application);
    const std::string text = HexText(HexImage{{0x1000, {1, 2, 3}}});
    HexRecords records = ReadHexTextRecords(std::span(
        reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    records.TooLong = tooLong;
    harness.Form.HexFileRecords = std::make_shared<const HexRecords>(std::move(records));
    harness.Form.ChooseHexFile("big.hex");
    harness.Download();
    ASSERT_EQ(harness.Events.Ended.size(), 1u) << tooLong;
    if (!tooLong) {
      EXPECT_EQ(harness.Events.Ended[0].Outcome, doVerified);
      continue;
    }
    EXPECT_EQ(harness.Events.Ended[0].Outcome, doHexError);
    EXPECT_EQ(harness.Services.Errors, (Names{HexAcceptanceText(haTooLong, "big.hex")}));
    ASSERT_EQ(harness.Device->ReceivedReports().size(), 1u) << "only the query";
    EXPECT_EQ(harness.Device->ReadMemory(0x2000, application.size()), application);
  }
}

// The records placed in slices that hand the thread back (the page) give the download that
// placing them in one go gives: the same placement told, the same reports to the device, the same
// memory and outcome, on maps of one and of two bytes per unit, with a slice of no time at all
// (a slice of every step) and with a long one.
TEST(MainFormTest, APlacementInSlicesDownloadsWhatOneInOneGoDoes) {
  const std::vector<uint8_t> code = [] {
    std::vector<uint8_t> bytes(0x3000);
    for (size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<uint8_t>(index * 13 + 5);
    return bytes;
  }();
  const std::string text = HexText(HexImage{{0x1000, code}, {0x6000, {1, 2, 3}}});
  const struct {
    const char* Name;
    uint8_t BytesPerAddress;
    std::vector<MemoryRegion> Regions;
  } maps[] = {
      {"one byte per unit", 1, {{1, 0x1000, 0x7000}, {3, 0x300000, 14}}},
      {"two bytes per unit", 2, {{1, 0x800, 0x2000}, {1, 0x2800, 0x800}}},
  };
  for (const auto& map : maps) {
    struct Run {
      std::vector<PlacedImage::Region> Regions;
      uint64_t ProgramReports = 0;
      uint64_t VerifyReadBacks = 0;
      std::vector<Report> Received;
      std::vector<uint8_t> Memory;
      std::vector<TDownloadOutcome> Outcomes;
      bool operator==(const Run& other) const {
        const auto sameRegions = std::equal(
            Regions.begin(), Regions.end(), other.Regions.begin(), other.Regions.end(),
            [](const PlacedImage::Region& a, const PlacedImage::Region& b) {
              return a.BytesPlaced == b.BytesPlaced && a.ProgramReports == b.ProgramReports;
            });
        return sameRegions && ProgramReports == other.ProgramReports &&
               VerifyReadBacks == other.VerifyReadBacks && Received == other.Received &&
               Memory == other.Memory && Outcomes == other.Outcomes;
      }
    };
    const auto download = [&](std::optional<std::chrono::milliseconds> slice) {
      SimulatedDeviceConfig config;
      config.BytesPerAddress = map.BytesPerAddress;
      config.Regions = map.Regions;
      FormHarness harness(config, nullptr,
                          FormOptions{.StartReaderThread = false, .PlacementSlice = slice});
      harness.Form.HexFileRecords = std::make_shared<const HexRecords>(ReadHexTextRecords(
          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
      harness.Form.ChooseHexFile("image.hex");
      harness.Download();
      Run run;
      if (!harness.Events.Placed.empty()) {
        run.Regions = harness.Events.Placed.back().Regions;
        run.ProgramReports = harness.Events.Placed.back().ProgramReports;
        run.VerifyReadBacks = harness.Events.Placed.back().VerifyReadBacks;
      }
      EXPECT_EQ(harness.Events.Placed.size(), 1u) << map.Name;
      run.Received = harness.Device->ReceivedReports();
      run.Memory = harness.Device->ReadMemory(map.Regions[0].StartAddress, 0x2000);
      for (const DownloadResult& result : harness.Events.Ended) run.Outcomes.push_back(result.Outcome);
      EXPECT_FALSE(harness.Form.PlacementRunning()) << map.Name;
      return run;
    };
    const Run whole = download(std::nullopt);
    EXPECT_EQ(whole.Outcomes, std::vector<TDownloadOutcome>{doVerified}) << map.Name;
    EXPECT_GT(whole.ProgramReports, 0u) << map.Name;
    for (const auto slice : {std::chrono::milliseconds{0}, std::chrono::milliseconds{1000}}) {
      EXPECT_TRUE(download(slice) == whole) << map.Name << ", slice " << slice.count() << " ms";
    }
  }
}

// A placement in slices is a stretch of the download: a second map meanwhile (a stray reply) is
// passed over, the buffers stay under it; a lost device or a new "Download Appware" ends it, and
// its slices still posted do nothing.
TEST(MainFormTest, APlacementInSlicesIsEndedByWhatEndsADownload) {
  const std::string text = HexText(HexImage{{0x1000, std::vector<uint8_t>(0x2000, 0x5A)}});
  const struct {
    const char* Name;
    std::function<void(FormHarness&, const Report& map)> Meanwhile;
    std::vector<TDownloadOutcome> Outcomes;
  } cases[] = {
      {"a second map", [](FormHarness& harness, const Report& map) { harness.Receive(map); },
       {doVerified}},
      {"the device lost",
       [](FormHarness& harness, const Report&) {
         harness.Form.DeviceOpen = false;
         harness.Form.HandleDeviceLost();
       },
       {doLost}},
      {"Download Appware again",
       [](FormHarness& harness, const Report&) {
         harness.Form.DownloadFirmwareButtonClick();
         harness.Deliver();
       },
       {doVerified}},
  };
  for (const auto& c : cases) {
    FormHarness harness({}, nullptr,
                        FormOptions{.StartReaderThread = false,
                                    .PlacementSlice = std::chrono::milliseconds{0}});
    harness.Form.HexFileRecords = std::make_shared<const HexRecords>(ReadHexTextRecords(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    harness.Form.ChooseHexFile("image.hex");
    harness.Form.DownloadFirmwareButtonClick();
    ASSERT_TRUE(harness.Deliver()) << c.Name;
    const Report map = harness.Form.InReport;
    ASSERT_TRUE(harness.Form.PlacementRunning()) << c.Name;
    // The front end takes the file afresh meanwhile: the placement keeps the records it places.
    harness.Form.HexFileRecords = std::make_shared<const HexRecords>(ReadHexTextRecords(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    c.Meanwhile(harness, map);
    harness.Place();
    if (c.Outcomes.front() != doLost) {
      harness.Deliver();  // erase done
      harness.Tick();
      harness.DeliverAll();
    }
    harness.Services.Loop.ProcessPending();
    std::vector<TDownloadOutcome> outcomes;
    for (const DownloadResult& result : harness.Events.Ended) outcomes.push_back(result.Outcome);
    EXPECT_EQ(outcomes, c.Outcomes) << c.Name;
    EXPECT_FALSE(harness.Form.PlacementRunning()) << c.Name;
    if (c.Outcomes.front() == doVerified) {
      EXPECT_EQ(harness.Device->ReadMemory(0x1000, 0x2000), std::vector<uint8_t>(0x2000, 0x5A))
          << c.Name;
    } else {
      EXPECT_TRUE(harness.Events.Placed.empty()) << c.Name;
    }
  }
}

// Hands the device's next reply to the form cut to `length` bytes, as the reader hands over a
// short read: the tail of InReport is the report before it.
bool DeliverShort(FormHarness& harness, size_t length) {
  const std::shared_ptr<HidDevice> handle = harness.Form.ReadHandle.load();
  Report buffer{};
  if (!handle || handle->Read(buffer, 0) <= 0) return false;
  harness.Form.ReceiveInputReport(std::span(buffer).first(length));
  return true;
}

// A reply shorter than a whole report is the device's fault, whichever reply it is: the download
// ends with its own box and outcome, never as a file that places nothing or a block that
// differs; nothing more is sent, and the running phase's bar goes. Once no reply is due, a short
// report is passed over like any stray one.
TEST(MainFormTest, AShortReplyEndsTheDownloadAsTheDevicesFault) {
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(100, 0x11)}});
  const struct {
    const char* Name;
    std::function<void(FormHarness&)> Reach;  // up to the reply that comes short
    size_t Length;
    Names Visible;
  } cases[] = {
      {"query reply", [](FormHarness& h) { h.Form.DownloadFirmwareButtonClick(); }, 7, Names{}},
      {"query reply one byte short", [](FormHarness& h) { h.Form.DownloadFirmwareButtonClick(); },
       ReportSize - 1, Names{}},
      {"erase done",
       [](FormHarness& h) {
         h.Form.DownloadFirmwareButtonClick();
         h.Deliver();
       },
       1, Names{}},
      {"read-back",
       [](FormHarness& h) {
         h.Form.DownloadFirmwareButtonClick();
         h.Deliver();
         h.Deliver();
         h.Tick();
       },
       20, Names{"EraseEndLabel", "ProgramEndLabel"}},
  };
  for (const auto& c : cases) {
    FormHarness harness;
    harness.Choose(image.Path);
    c.Reach(harness);
    ASSERT_TRUE(DeliverShort(harness, c.Length)) << c.Name;
    EXPECT_EQ(harness.Services.Errors, (Names{ShortReportText(c.Length)})) << c.Name;
    ASSERT_EQ(harness.Events.Ended.size(), 1u) << c.Name;
    EXPECT_EQ(harness.Events.Ended[0].Outcome, doShortReply) << c.Name;
    EXPECT_EQ(harness.Form.LoaderState, lsIdle) << c.Name;
    EXPECT_TRUE(harness.Form.DownloadFirmwareButton.Visible()) << c.Name;
    EXPECT_EQ(VisibleIndicators(harness.Form), c.Visible) << c.Name;
    const size_t reports = harness.Device->ReceivedReports().size();
    for (int tick = 0; tick < 3; ++tick) harness.Tick();
    harness.DeliverAll();
    EXPECT_EQ(harness.Device->ReceivedReports().size(), reports) << c.Name << ": sent on";
    EXPECT_EQ(harness.Events.Ended.size(), 1u) << c.Name;
  }

  FormHarness done;
  done.Choose(image.Path);
  done.Download();
  ASSERT_EQ(done.Events.Ended.size(), 1u);
  done.Form.ReceiveInputReport(std::span(done.Form.InReport).first(7));
  EXPECT_EQ(done.Events.Ended.size(), 1u);
  EXPECT_TRUE(done.Services.Errors.empty());
}

// The loop's own read (PumpDeviceReport, the command-line loader's) passes the length on too:
// a device that answers 7 bytes is named, not the file.
TEST(MainFormTest, PumpedShortReadsAreTheDevicesFault) {
  SimulatedDeviceConfig config;
  config.ShortReplyBytes = 7;
  FormHarness harness(config);
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(100, 0x11)}});
  harness.Choose(image.Path);
  harness.Form.DownloadFirmwareButtonClick();
  ASSERT_TRUE(harness.Form.PumpDeviceReport(1000));
  EXPECT_EQ(harness.Services.Errors, (Names{ShortReportText(7)}));
  ASSERT_EQ(harness.Events.Ended.size(), 1u);
  EXPECT_EQ(harness.Events.Ended[0].Outcome, doShortReply);
  EXPECT_EQ(harness.Device->ReceivedReports().size(), 1u) << "only the query";
}

// What the file placed is told once, before the erase, and its totals are the reports the
// download then sends: program reports per region, read-back requests of the verify phase.
TEST(MainFormTest, ThePlacedImageTellsTheReportsTheDownloadSends) {
  FormHarness harness;
  // Two runs of data with a gap of blank packets between them, a stray byte past the map's
  // regions, and bytes for the region that is not programmed.
  const TempHexFile file(HexImage{{0x1000, std::vector<uint8_t>(200, 0x11)},
                                  {0x3000, std::vector<uint8_t>(60, 0x22)},
                                  {0x200000, {0x33}},
                                  {0x300000, std::vector<uint8_t>(10, 0x44)}});
  harness.Choose(file.Path);
  harness.Download();
  ASSERT_EQ(harness.Events.Ended.size(), 1u);
  ASSERT_EQ(harness.Events.Ended[0].Outcome, doVerified);
  ASSERT_EQ(harness.Events.Placed.size(), 1u);
  const PlacedImage& image = harness.Events.Placed[0];
  ASSERT_EQ(image.Regions.size(), 2u);
  EXPECT_EQ(image.Regions[0].BytesPlaced, 260u);
  EXPECT_EQ(image.Regions[1].BytesPlaced, 10u);
  EXPECT_EQ(image.Regions[1].ProgramReports, 0u) << "type 3 is not programmed";
  uint64_t programReports = 0;
  uint64_t readBacks = 0;
  for (const Report& report : harness.Device->ReceivedReports()) {
    programReports += report[CommandByte] == bcProgram ? 1 : 0;
    readBacks += report[CommandByte] == bcReadBack ? 1 : 0;
  }
  EXPECT_EQ(image.Regions[0].ProgramReports, programReports);
  EXPECT_EQ(image.ProgramReports, programReports);
  EXPECT_EQ(image.VerifyReadBacks, readBacks);
  EXPECT_GT(readBacks, 0u);
}

// The verify total is the verify's own sweep, also where it differs from region 0's program
// reports: a blank first block is read all the same, a block whose only data sit in pad
// positions (every fourth byte) is programmed but not read.
TEST(MainFormTest, TheVerifyTotalIsTheReadBacksTheVerifySends) {
  const struct {
    const char* Name;
    HexImage Image;
  } cases[] = {
      {"first block blank", HexImage{{0x1100, std::vector<uint8_t>(20, 0x11)}}},
      // 56-byte blocks from 0x1000: 0x1103 and 0x1107 are bytes 35 and 39 of the block at 0x10E0.
      {"a block with data in pad positions only",
       HexImage{{0x1000, {0x01}}, {0x1103, {0x22}}, {0x1107, {0x23}}}},
      {"type 3 only after region 0", HexImage{{0x1000, {0x01}}, {0x300000, {0x44}}}},
  };
  for (const auto& c : cases) {
    FormHarness harness;
    const TempHexFile file(c.Image);
    harness.Choose(file.Path);
    harness.Download();
    ASSERT_EQ(harness.Events.Ended.size(), 1u) << c.Name;
    ASSERT_EQ(harness.Events.Ended[0].Outcome, doVerified) << c.Name;
    ASSERT_EQ(harness.Events.Placed.size(), 1u) << c.Name;
    uint64_t readBacks = 0;
    for (const Report& report : harness.Device->ReceivedReports()) {
      readBacks += report[CommandByte] == bcReadBack ? 1 : 0;
    }
    EXPECT_EQ(harness.Events.Placed[0].VerifyReadBacks, readBacks) << c.Name;
  }
}

// An erase-only download loads no file and ends at "Erase Complete", without a box.
TEST(MainFormTest, AnEraseOnlyDownloadEndsAtEraseComplete) {
  auto device = std::make_shared<SimulatedDevice>();
  device->WriteMemory(0x2000, std::vector<uint8_t>(64, 0x42));
  SimulatedHidLayer hid(device);
  FakeServices services;
  RecordedEvents events;
  TMainForm form(services, hid, nullptr,
                 FormOptions{.StartReaderThread = false, .EraseOnly = true}, &events);
  form.FormCreate();
  form.DownloadFirmwareButtonClick();
  while (DeliverReply(form) || form.ProgramPending) form.Timer1Timer();
  EXPECT_TRUE(services.Errors.empty());
  ASSERT_EQ(events.Ended.size(), 1u);
  EXPECT_EQ(events.Ended[0].Outcome, doErased);
  EXPECT_EQ(events.Ended[0].Text, "Erase Complete");
  EXPECT_EQ(VisibleIndicators(form), Names{"EraseEndLabel"});
  std::vector<uint8_t> commands;
  for (const Report& report : device->ReceivedReports()) commands.push_back(report[CommandByte]);
  EXPECT_EQ(commands, (std::vector<uint8_t>{bcQuery, bcErase, bcQuery}));
  EXPECT_EQ(device->ReadMemory(0x2000, 64), std::vector<uint8_t>(64, 0xFF));
}

// Compare-first reads every block of the programmed regions back before the erase, blank
// ones too: a device that holds the file is left alone; anything else, a stray byte where the
// file has none included, is erased and programmed.
TEST(MainFormTest, CompareFirstLeavesADeviceThatHoldsTheFileAlone) {
  const std::vector<uint8_t> code(300, 0x42);
  const struct {
    const char* Name;
    std::vector<SimulatedMemoryRun> Contents;
    TDownloadOutcome Outcome;
  } cases[] = {
      {"holds the file", {{0x1000, code}}, doUnchanged},
      {"a byte of the file differs", {{0x1000, std::vector<uint8_t>(300, 0x43)}}, doVerified},
      {"a stray byte beyond the file", {{0x1000, code}, {0x7FF0, {0x01}}}, doVerified},
      {"blank", {}, doVerified},
  };
  const TempHexFile file(HexImage{{0x1000, code}});
  for (const auto& c : cases) {
    auto device = std::make_shared<SimulatedDevice>(SimulatedDeviceConfig{.Contents = c.Contents});
    SimulatedHidLayer hid(device);
    FakeServices services;
    RecordedEvents events;
    TMainForm form(services, hid, nullptr,
                   FormOptions{.StartReaderThread = false, .CompareFirst = true}, &events);
    form.FormCreate();
    form.ChooseHexFile(file.Path);
    form.DownloadFirmwareButtonClick();
    while (DeliverReply(form) || form.ProgramPending) TickForm(form, services);
    ASSERT_EQ(events.Ended.size(), 1u) << c.Name;
    EXPECT_EQ(events.Ended[0].Outcome, c.Outcome) << c.Name;
    EXPECT_TRUE(services.Errors.empty()) << c.Name;
    bool erased = false;
    for (const Report& report : device->ReceivedReports()) {
      erased = erased || report[CommandByte] == bcErase;
    }
    EXPECT_EQ(erased, c.Outcome != doUnchanged) << c.Name;
    EXPECT_EQ(device->ReadMemory(0x1000, code.size()), code) << c.Name;
    EXPECT_EQ(device->ReadMemory(0x7FF0, 1), std::vector<uint8_t>{0xFF}) << c.Name;
    if (c.Outcome == doUnchanged) {
      EXPECT_EQ(events.Ended[0].Text, AlreadyOnDeviceText(file.Path));
      EXPECT_EQ(VisibleIndicators(form), Names{}) << c.Name;
    }
  }
}

TEST(MainFormTest, MemoryMapsTheLoaderCannotUse) {
  const struct {
    const char* Name;
    SimulatedDeviceConfig Config;
    std::vector<std::string> Boxes;
  } cases[] = {
      {"no bytes per packet", {.BytesPerPacket = 0}, {"Device reported an invalid memory map."}},
      {"packet beyond a report",
       {.BytesPerPacket = 59},
       {"Device reported an invalid memory map."}},
      {"no bytes per address", {.BytesPerAddress = 0}, {"Device reported an invalid memory map."}},
      {"no region", {.Regions = {}}, {"Device reported an invalid memory map."}},
      // Far more memory than any device has: the allocation fails, silently.
      {"huge regions",
       {.BytesPerAddress = 4, .Regions = {{1, 0, 0x7FFFFFFF}, {1, 0, 0x7FFFFFFF}}},
       {}},
  };
  for (const auto& c : cases) {
    FormHarness harness(c.Config);
    TempHexFile file(HexImage{{0x1000, {1, 2, 3}}});
    harness.Choose(file.Path);
    harness.Form.DownloadFirmwareButtonClick();
    harness.Deliver();
    EXPECT_EQ(harness.Services.Errors, c.Boxes) << c.Name;
    EXPECT_EQ(harness.Form.LoaderState, lsIdle) << c.Name;
    EXPECT_EQ(harness.Device->ReceivedReports().size(), 1u) << c.Name;
    EXPECT_TRUE(harness.Form.DownloadFirmwareButton.Visible()) << c.Name;
  }
}

TEST(MainFormTest, VerifyFailureShowsTheBoxAndNotComplete) {
  SimulatedDeviceConfig config;
  config.CorruptReadBackAddress = 0x1040;
  FormHarness harness(config);
  TempHexFile file(HexImage{{0x1000, std::vector<uint8_t>(100, 0x11)}});
  harness.Choose(file.Path);
  harness.Download();
  EXPECT_EQ(harness.Services.Errors, (Names{"Download Verify Fail"}));
  EXPECT_EQ(harness.Form.LoaderState, lsIdle);
  EXPECT_EQ(VisibleIndicators(harness.Form), (Names{"EraseEndLabel", "ProgramEndLabel"}));
}

TEST(MainFormTest, SilentDeviceLeavesThePhaseAndANewClickStartsOver) {
  SimulatedDeviceConfig config;
  config.SilentAfterReports = 3;  // the query, its reply, the erase: the erase never ends
  FormHarness harness(config);
  TempHexFile file(HexImage{{0x1000, {1, 2, 3}}});
  harness.Choose(file.Path);
  harness.Form.DownloadFirmwareButtonClick();
  harness.Deliver();
  harness.Deliver();
  EXPECT_EQ(harness.Form.LoaderState, lsErase);
  EXPECT_TRUE(harness.Form.EraseRunning);
  for (int tick = 0; tick < 30; ++tick) harness.Tick();
  EXPECT_EQ(harness.Form.EraseProgressBar.Position(), 100);
  EXPECT_TRUE(harness.Form.EraseProgressBar.Visible());
  EXPECT_TRUE(harness.Services.Errors.empty());

  harness.Device->PlugIn();  // no-op while present; a power cycle below
  harness.Device->Unplug();
  harness.Device->PlugIn();
  harness.Form.DeviceOpen = false;  // what the reader does when its read fails
  harness.Download();
  EXPECT_EQ(VisibleIndicators(harness.Form),
            (Names{"EraseEndLabel", "ProgramEndLabel", "VerifyEndLabel"}));
}

// A first region of length 0 has no block to read back: the verify phase ends as soon as it
// begins, and the other regions are programmed as usual.
TEST(MainFormTest, EmptyFirstRegionEndsTheVerifyPhaseAtOnce) {
  SimulatedDeviceConfig config;
  config.Regions = {{1, 0x1000, 0}, {1, 0x2000, 0x100}};
  FormHarness harness(config);
  TempHexFile file(HexImage{{0x2000, {1, 2, 3}}});
  harness.Choose(file.Path);
  DisplayLog display(harness.Form);
  harness.Download();
  EXPECT_TRUE(harness.Services.Errors.empty());
  EXPECT_EQ(harness.Form.LoaderState, lsIdle);
  EXPECT_EQ(VisibleIndicators(harness.Form),
            (Names{"EraseEndLabel", "ProgramEndLabel", "VerifyEndLabel"}));
  EXPECT_EQ(Names(display.Log.end() - 3, display.Log.end()),
            (Names{"VerifyEndLabel+", "VerifyLabel-", "VerifyProgressBar-"}));
  EXPECT_EQ(harness.Device->ReadMemory(0x2000, 3), (std::vector<uint8_t>{1, 2, 3}));
  for (const Report& report : harness.Device->ReceivedReports()) {
    EXPECT_NE(report[CommandByte], bcReadBack);
  }
}

// The reader's read fails in each step of a download (the reader clears DeviceOpen, then the
// form hears of it): a download under way ends with the box, the running phase's bar and name
// hidden and the end labels before it kept; otherwise nothing happens.
TEST(MainFormTest, LostDeviceEndsTheDownloadUnderWayWithItsBox) {
  TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(100, 0x11)}});
  TempHexFile broken("not a record\r\n");
  const struct {
    const char* Name;
    const char* File;
    std::function<void(FormHarness&)> Reach;
    Names Boxes;
    Names Visible;
  } cases[] = {
      {"waiting for the query reply", image.Path.c_str(),
       [](FormHarness& h) { h.Form.DownloadFirmwareButtonClick(); }, Names{DeviceLostText},
       Names{}},
      {"erasing", image.Path.c_str(),
       [](FormHarness& h) {
         h.Form.DownloadFirmwareButtonClick();
         h.Deliver();
         h.Tick();
       },
       Names{DeviceLostText}, Names{}},
      {"erase done, program phase due on the next tick", image.Path.c_str(),
       [](FormHarness& h) {
         h.Form.DownloadFirmwareButtonClick();
         h.Deliver();
         h.Deliver();
       },
       Names{DeviceLostText}, Names{"EraseEndLabel"}},
      {"verifying", image.Path.c_str(),
       [](FormHarness& h) {
         h.Form.DownloadFirmwareButtonClick();
         h.Deliver();
         h.Deliver();
         h.Tick();
       },
       Names{DeviceLostText}, Names{"EraseEndLabel", "ProgramEndLabel"}},
      {"after a verified download", image.Path.c_str(), [](FormHarness& h) { h.Download(); },
       Names{}, Names{"EraseEndLabel", "ProgramEndLabel", "VerifyEndLabel"}},
      {"after a HEX file error", broken.Path.c_str(),
       [](FormHarness& h) {
         h.Form.DownloadFirmwareButtonClick();
         h.Deliver();
         h.Services.Errors.clear();
       },
       Names{}, Names{}},
  };
  for (const auto& c : cases) {
    FormHarness harness;
    harness.Choose(c.File);
    c.Reach(harness);
    const bool hexFileFailed = !harness.Form.DownloadFirmwareButton.Visible();
    harness.Device->Unplug();
    harness.Form.DeviceOpen = false;
    harness.Form.HandleDeviceLost();
    EXPECT_EQ(harness.Services.Errors, c.Boxes) << c.Name;
    EXPECT_EQ(VisibleIndicators(harness.Form), c.Visible) << c.Name;
    if (!hexFileFailed) {
      EXPECT_EQ(harness.Form.LoaderState, lsIdle) << c.Name;
    }
    // Nothing of the lost download runs on: no erase bar moves, no program phase starts.
    const size_t reports = harness.Device->ReceivedReports().size();
    for (int tick = 0; tick < 3; ++tick) harness.Tick();
    EXPECT_EQ(VisibleIndicators(harness.Form), c.Visible) << c.Name;
    EXPECT_EQ(harness.Device->ReceivedReports().size(), reports) << c.Name;
  }
}

// The box comes only for the device that was lost: once the next click has opened the device
// again, a late word of the old loss changes nothing.
TEST(MainFormTest, LossHeardAfterTheDeviceOpenedAgainIsIgnored) {
  FormHarness harness;
  TempHexFile image(HexImage{{0x1000, {1, 2, 3}}});
  harness.Choose(image.Path);
  harness.Form.DownloadFirmwareButtonClick();
  harness.Device->Unplug();
  harness.Device->PlugIn();
  harness.Form.DeviceOpen = false;
  harness.Form.DownloadFirmwareButtonClick();  // the device is found and opened again
  harness.Form.HandleDeviceLost();
  EXPECT_TRUE(harness.Services.Errors.empty());
  EXPECT_EQ(harness.Form.LoaderState, lsQuery);
  harness.Deliver();
  harness.Deliver();
  harness.Tick();
  harness.DeliverAll();
  EXPECT_TRUE(harness.Services.Errors.empty());
  EXPECT_EQ(VisibleIndicators(harness.Form),
            (Names{"EraseEndLabel", "ProgramEndLabel", "VerifyEndLabel"}));
}

}  // namespace

namespace {

// The device search, on a HID layer with several interfaces.
class DeviceSearchTest : public ::testing::Test {
 protected:
  static constexpr const char* Keyboard = "HID\\VID_046D&PID_C31C&REV_6400&MI_00";
  static constexpr const char* OtherRevision = "HID\\VID_04D8&PID_C7A9&REV_0002";

  DeviceSearchTest()
      : First(std::make_shared<SimulatedDevice>()), Second(std::make_shared<SimulatedDevice>()) {}

  TMainForm& MakeForm() {
    Form = std::make_unique<TMainForm>(Services, Hid, nullptr,
                                       FormOptions{.StartReaderThread = false});
    Form->FormCreate();
    return *Form;
  }
  std::vector<std::string> OpenedPaths() const {
    std::vector<std::string> paths;
    for (const HidOpenRequest& request : Hid.OpenRequests()) paths.push_back(request.Path);
    return paths;
  }

  FakeServices Services;
  SimulatedHidLayer Hid;
  std::shared_ptr<SimulatedDevice> First;
  std::shared_ptr<SimulatedDevice> Second;
  std::unique_ptr<TMainForm> Form;
};

TEST_F(DeviceSearchTest, NoMatchingInterface) {
  Hid.AddInterface("hid:keyboard", Keyboard);
  Hid.AddInterface("hid:old-loader", OtherRevision);
  TMainForm& form = MakeForm();
  form.FindDevice();
  EXPECT_FALSE(form.DeviceOpen);
  EXPECT_TRUE(Hid.OpenRequests().empty());
  EXPECT_EQ(form.WriteHandle, nullptr);
}

TEST_F(DeviceSearchTest, OnlyTheFirstMatchIsOpened) {
  Hid.AddInterface("hid:keyboard", Keyboard);
  Hid.AddDevice("hid:first", First);
  Hid.AddDevice("hid:second", Second);
  TMainForm& form = MakeForm();
  form.FindDevice();
  EXPECT_TRUE(form.DeviceOpen);
  EXPECT_EQ(OpenedPaths(), (Names{"hid:first", "hid:first"}));
  EXPECT_EQ(Hid.OpenRequests()[0].Access, haWrite);
  EXPECT_EQ(Hid.OpenRequests()[1].Access, haRead);
}

TEST_F(DeviceSearchTest, AFailedOpenTriesNoOtherMatch) {
  for (HidAccess failing : {haWrite, haRead}) {
    SCOPED_TRACE(failing == haWrite ? "write open fails" : "read open fails");
    Hid.ClearOpenFailures();
    Hid.FailOpen("hid:first", failing, "Access is denied.");
    Hid.AddDevice("hid:first", First);
    Hid.AddDevice("hid:second", Second);
    TMainForm& form = MakeForm();
    form.FindDevice();
    EXPECT_FALSE(form.DeviceOpen);
    EXPECT_EQ(form.ReaderThread(), nullptr);
    EXPECT_EQ(OpenedPaths().back(), "hid:first");
    form.DownloadFirmwareButtonClick();
    EXPECT_EQ(Services.Errors.back(), "Cannot find MIRELTA");
    EXPECT_TRUE(First->ReceivedReports().empty());
  }
}

// One loader per device: the window's form and any other loader share the device's lock.
TEST_F(DeviceSearchTest, ADeviceLockedByAnotherLoaderIsLeftAlone) {
  Hid.AddDevice("hid:first", First);
  Hid.AddDevice("hid:second", Second);
  DeviceLockAttempt other = Hid.LockDevice("hid:first");
  ASSERT_EQ(other.Outcome, dlHeld);

  TMainForm& form = MakeForm();
  form.DownloadFirmwareButtonClick();
  EXPECT_EQ(Services.Errors, (Names{"The device is in use by another loader."}));
  EXPECT_FALSE(form.DeviceOpen);
  // The first match is the one meant: the second device is not taken instead.
  EXPECT_TRUE(Hid.OpenRequests().empty());
  EXPECT_TRUE(First->ReceivedReports().empty());
  EXPECT_TRUE(Second->ReceivedReports().empty());

  // Once the other loader lets go, the next click opens it, and the form holds the lock until
  // it closes.
  other.Lock.reset();
  form.DownloadFirmwareButtonClick();
  EXPECT_TRUE(form.DeviceOpen);
  EXPECT_EQ(Hid.LockDevice("hid:first").Outcome, dlInUse);
  // Its own lock from an earlier opening does not stand in its way.
  form.DeviceOpen = false;
  form.FindDevice();
  EXPECT_TRUE(form.DeviceOpen);
  EXPECT_EQ(Hid.LockDevice("hid:first").Outcome, dlInUse);
  form.FormClose();
  EXPECT_EQ(Hid.LockDevice("hid:first").Outcome, dlHeld);
}

// A failed open keeps no lock: another loader may take the device.
TEST_F(DeviceSearchTest, AFailedOpenKeepsNoLock) {
  Hid.FailOpen("hid:first", haRead, "Access is denied.");
  Hid.AddDevice("hid:first", First);
  TMainForm& form = MakeForm();
  form.FindDevice();
  EXPECT_FALSE(form.DeviceOpen);
  EXPECT_EQ(Hid.LockDevice("hid:first").Outcome, dlHeld);
}

}  // namespace
