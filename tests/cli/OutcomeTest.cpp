// How a download ends, as a value: the same fault gives the same outcome and text to the window's
// form (through its reader thread) and to the command-line loader, and the loader's exit code
// follows from the outcome alone.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "cli/ConsoleDownload.h"
#include "cli/ConsoleOutput.h"
#include "core/image/HexFile.h"
#include "tests/support/HexWriter.h"
#include "tests/support/ReaderHarness.h"

namespace {

// Puts one table of device and file faults through two routes, the command-line download and the
// window's form, and expects the same outcome and text from both. Each test runs once per row and
// builds its own device from that row's configuration. The command-line route runs an event loop
// until the download's callback supplies an exit code; the window route clicks the form's buttons
// and waits for its end event. Rows are filled in member order, so a change to the struct's fields
// must be carried into each row.
struct Fault {
  const char* Name;
  SimulatedDeviceConfig Device;
  std::string HexText;
  bool Locked = false;
  TDownloadOutcome Outcome;
  std::string Text;
  int ExitCode;
  // What the window's form ends with; none: it keeps waiting, as designed (no time-out).
  std::optional<TDownloadOutcome> WindowOutcome;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on a
// failure instead of the struct's raw bytes.
void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.Name;
}

// Starts from the default device, so a row states only its fault. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
SimulatedDeviceConfig With(void (*change)(SimulatedDeviceConfig&)) {
  SimulatedDeviceConfig config;
  change(config);
  return config;
}

// The 200 bytes fill 0x1000 to 0x10C7, so the corrupted read-back address 0x1010 lies inside the
// image.
const std::string Image = HexText(HexImage{{0x1000, std::vector<uint8_t>(200, 0x5A)}});

// In the bad checksum row the bytes 04 00 00 00 01 02 03 04 add up to 0x0E, so the right checksum
// is 0xF2 and the F1 given is off by one.
std::vector<Fault> Faults() {
  return {
      {"healthy", {}, Image, false, doVerified, "Verify Complete", 0, doVerified},
      {"vanishes", With([](auto& c) { c.VanishAfterReports = 3; }), Image, false, doLost,
       "Lost the device during the download.", 5, doLost},
      {"goes silent", With([](auto& c) { c.SilentAfterReports = 3; }), Image, false, doTimeout,
       "No reply from the device for 0.3 s.", 5, std::nullopt},
      {"reads back wrong", With([](auto& c) { c.CorruptReadBackAddress = 0x1010; }), Image, false,
       doVerifyFail, "Download Verify Fail", 4, doVerifyFail},
      {"unusable map", With([](auto& c) { c.BytesPerPacket = 0; }), Image, false, doInvalidMap,
       "Device reported an invalid memory map.", 6, doInvalidMap},
      {"not attached", With([](auto& c) { c.AppearAfter = std::chrono::hours(1); }), Image, false,
       doNotFound, "Cannot find MIRELTA", 2, doNotFound},
      {"held by another loader",
       {},
       Image,
       true,
       doInUse,
       "The device is in use by another loader.",
       2,
       doInUse},
      {"bad line",
       {},
       "10100000 no colon\r\n",
       false,
       doHexError,
       "Hex file error (1).",
       3,
       doHexError},
      {"bad checksum",
       {},
       ":0400000001020304F1\r\n",
       false,
       doHexError,
       "Hex file checksum error (2).",
       3,
       doHexError},
  };
}

class OutcomeTest : public testing::TestWithParam<Fault> {};

TEST_P(OutcomeTest, TheCommandLineLoaderEndsWithTheFaultsOutcome) {
  const Fault& fault = GetParam();
  const TempHexFile file(fault.HexText);
  auto device = std::make_shared<SimulatedDevice>(fault.Device);
  // The test takes the lock first and so plays the other loader.
  if (fault.Locked) {
    ASSERT_TRUE(device->TryLock());
  }
  SimulatedHidLayer hid(device);
  std::ostringstream err;
  ConsoleOutput output(err, false, false);
  DownloadSettings settings;
  settings.HexPaths = {file.Path};
  settings.HexFileRecords = std::make_shared<const HexRecords>(ReadHexFileRecords(file.Path));
  // The silent device's expected text says "0.3 s", so the two must change together.
  settings.TimeoutSeconds = 0.3;
  EventLoop loop;
  const auto download = MakeConsoleDownload(hid, output, settings, loop);
  // The callback ends the loop with the download's code, so Run returns what was handed over, to
  // be compared apart from the record's ExitCode.
  download->Start([&loop](int code) { loop.Exit(code); });
  const int code = loop.Run();

  const DownloadRecord& record = download->Record();
  EXPECT_EQ(record.Outcome, fault.Outcome) << RunOutcomeName(RunOutcomeOf(record.Outcome));
  EXPECT_EQ(record.Result, fault.Text);
  EXPECT_EQ(record.ExitCode, fault.ExitCode);
  EXPECT_EQ(code, fault.ExitCode);
  if (fault.Outcome != doVerified) {
    EXPECT_NE(err.str().find("error: " + fault.Text + "\n"), std::string::npos) << err.str();
  }
}

TEST_P(OutcomeTest, TheWindowsFormEndsWithTheSameOutcomeAndBox) {
  const Fault& fault = GetParam();
  const TempHexFile file(fault.HexText);
  ReaderHarness harness(fault.Device);
  if (fault.Locked) {
    ASSERT_TRUE(harness.Device->TryLock());
  }
  harness.Services.NextFile = file.Path;
  harness.Form.LoadFirmwareButtonClick();
  harness.Form.DownloadFirmwareButtonClick();
  // The predicate below stays false, so the loop runs its full 500 ms, longer than the 0.3 s after
  // which the command-line loader gives up.
  if (!fault.WindowOutcome) {
    // The window has no time-out: it keeps waiting in its phase, and tells of no end.
    harness.Services.Loop.RunUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(harness.Events.Ended.empty());
    EXPECT_TRUE(harness.Services.Errors.empty());
    return;
  }
  ASSERT_TRUE(harness.RunUntil([&] { return !harness.Events.Ended.empty(); }));
  ASSERT_EQ(harness.Events.Ended.size(), 1u);
  const DownloadResult& result = harness.Events.Ended.front();
  EXPECT_EQ(result.Outcome, *fault.WindowOutcome) << RunOutcomeName(RunOutcomeOf(result.Outcome));
  EXPECT_EQ(result.Text, fault.Text);
  if (fault.Outcome == doHexError) {
    EXPECT_NE(result.HexError, hrLoaded);
  }
  // The box the window shows is the outcome's text; a verified download shows none.
  const std::vector<std::string> boxes =
      fault.Outcome == doVerified ? std::vector<std::string>{} : std::vector{fault.Text};
  EXPECT_EQ(harness.Services.Errors, boxes);
}

INSTANTIATE_TEST_SUITE_P(, OutcomeTest, testing::ValuesIn(Faults()),
                         [](const testing::TestParamInfo<Fault>& param) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique: "goes silent" becomes goes_silent.
                           std::string name = param.param.Name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
