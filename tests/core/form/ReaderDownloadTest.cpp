// Downloads with the real reader thread: input reports reach the form on the main thread, and a
// device that drops off ends the download with its box.

#include <gtest/gtest.h>

#include <thread>

#include "core/device/Port1CommsUnit.h"
#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

namespace {

struct ThreadedHarness {
  explicit ThreadedHarness(const SimulatedDeviceConfig& config = {})
      : Device(std::make_shared<SimulatedDevice>(config)),
        Hid(Device),
        Form(Services, Hid, nullptr, {}, &Events) {
    Form.FormCreate();
  }
  // Runs the event loop, ticking the form's timer quickly, until `done` or a generous limit.
  bool RunUntil(const std::function<bool()>& done) { return RunFormUntil(Form, Services, done); }
  bool Finished() { return Form.LoaderState == lsIdle && Form.VerifyEndLabel.Visible(); }

  FakeServices Services;
  RecordedEvents Events;
  std::shared_ptr<SimulatedDevice> Device;
  SimulatedHidLayer Hid;
  TMainForm Form;
};

TEST(ReaderDownloadTest, WholeDownloadThroughTheReaderThread) {
  ThreadedHarness harness;
  std::vector<uint8_t> code(2000);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i ^ 0x5A);
  TempHexFile file(HexImage{{0x1000, code}});
  harness.Services.NextFile = file.Path;
  harness.Form.LoadFirmwareButtonClick();
  harness.Form.DownloadFirmwareButtonClick();
  ASSERT_TRUE(harness.Form.DeviceOpen);
  const Port1Comms* reader = harness.Form.ReaderThread();
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(harness.RunUntil([&] { return harness.Finished(); }));
  EXPECT_TRUE(harness.Services.Errors.empty());
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, code.size()), code);

  // A second download goes out on the same handles and the same reader.
  harness.Form.DownloadFirmwareButtonClick();
  EXPECT_EQ(harness.Form.ReaderThread(), reader);
  ASSERT_TRUE(harness.RunUntil([&] { return harness.Finished(); }));
  harness.Form.FormClose();
}

TEST(ReaderDownloadTest, DeviceThatDropsOffEndsTheDownloadWithItsBoxAndIsFoundAgain) {
  SimulatedDeviceConfig config;
  config.VanishAfterReports = 6;  // in the middle of the program phase
  ThreadedHarness harness(config);
  TempHexFile file(HexImage{{0x1000, std::vector<uint8_t>(1000, 0x33)}});
  harness.Services.NextFile = file.Path;
  harness.Form.LoadFirmwareButtonClick();
  harness.Form.DownloadFirmwareButtonClick();
  ASSERT_TRUE(harness.RunUntil([&] { return !harness.Services.Errors.empty(); }));
  // The first program report the device did not take ends the download in the program phase:
  // no "Program Complete", no verify.
  EXPECT_EQ(harness.Services.Errors, std::vector<std::string>{DeviceLostText});
  EXPECT_FALSE(harness.Form.DeviceOpen);
  EXPECT_EQ(harness.Form.LoaderState, lsIdle);
  EXPECT_EQ(VisibleIndicators(harness.Form), (std::vector<std::string>{"EraseEndLabel"}));
  // The query, the erase and its query, the one program report the device took: no more.
  EXPECT_EQ(harness.Device->ReportsWritten(), 4u);
  EXPECT_TRUE(harness.Form.DownloadFirmwareButton.Visible());
  harness.Services.Errors.clear();

  harness.Device->PlugIn();
  harness.Form.DownloadFirmwareButtonClick();
  EXPECT_TRUE(harness.Form.DeviceOpen);
  ASSERT_TRUE(harness.RunUntil([&] { return harness.Finished(); }));
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, 1000), std::vector<uint8_t>(1000, 0x33));
  EXPECT_TRUE(harness.Services.Errors.empty());
  harness.Form.FormClose();
}

// The reader thread hands a read's length over with its bytes: a device that answers short is
// the device's fault in the window too.
TEST(ReaderDownloadTest, AShortReadIsTheDevicesFault) {
  SimulatedDeviceConfig config;
  config.ShortReplyBytes = 7;
  ThreadedHarness harness(config);
  TempHexFile file(HexImage{{0x1000, std::vector<uint8_t>(100, 0x33)}});
  harness.Services.NextFile = file.Path;
  harness.Form.LoadFirmwareButtonClick();
  harness.Form.DownloadFirmwareButtonClick();
  ASSERT_TRUE(harness.RunUntil([&] { return !harness.Events.Ended.empty(); }));
  EXPECT_EQ(harness.Services.Errors, std::vector<std::string>{ShortReportText(7)});
  EXPECT_EQ(harness.Events.Ended[0].Outcome, doShortReply);
  EXPECT_EQ(harness.Device->ReceivedReports().size(), 1u) << "only the query";
  harness.Form.FormClose();
}

TEST(ReaderDownloadTest, SearchWhileOpenStartsNoSecondReader) {
  ThreadedHarness harness;
  harness.Form.FindDevice();
  ASSERT_TRUE(harness.Form.DeviceOpen);
  const Port1Comms* reader = harness.Form.ReaderThread();
  const std::shared_ptr<HidDevice> oldWriter = harness.Form.WriteHandle;
  harness.Form.FindDevice();
  EXPECT_TRUE(harness.Form.DeviceOpen);
  EXPECT_EQ(harness.Form.ReaderThread(), reader);
  EXPECT_NE(harness.Form.WriteHandle, oldWriter);
}

TEST(ReaderDownloadTest, ClosingWhileAReportWaitsEndsCleanly) {
  ThreadedHarness harness;
  harness.Form.DownloadFirmwareButtonClick();  // no file chosen: the reply will fail to load
  // Close without running the event loop: the query reply is stuck in its hand-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  harness.Form.FormClose();
  EXPECT_EQ(harness.Form.ReaderThread(), nullptr);
  EXPECT_FALSE(harness.Form.DeviceOpen);
  harness.Services.Loop.ProcessPending();
  EXPECT_TRUE(harness.Services.Errors.empty());
}

}  // namespace
