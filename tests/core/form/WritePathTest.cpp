// The download's writes: one that fails ends the download lost at once, in the phase that wrote
// it, with no end label for that phase and no report after it; a long program phase hands the
// main thread back between slices, so that whatever ends a download is heard while it runs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

namespace {

std::vector<uint8_t> Code(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// 167 program reports of 56 bytes in region 0, as in an unplugged board's trace.
constexpr size_t ProgramReports = 167;
const HexImage Image = {{0x1000, Code(ProgramReports * 56)}};

TEST(WritePathTest, AFailedWriteEndsTheDownloadLostInItsPhase) {
  const TempHexFile file(Image);
  // Reports in order, as the device counts them: 1 the test's own, 2 the query, 3 its reply,
  // 4 the erase, 5 its query, 6 the reply, 7 to 173 the program reports, 174 the region's
  // program-end, 175 the first read-back request, 176 its reply, 177 the next request.
  const struct {
    const char* Name;
    uint64_t VanishAfter;
    std::vector<std::string> Shown;
    uint64_t Written;  // what the device took, the test's own report included
  } cases[] = {
      {"the query", 1, {}, 1},
      {"the erase", 3, {}, 2},
      {"the first program report", 6, {"EraseEndLabel"}, 4},
      {"the 21st of 167 program reports", 26, {"EraseEndLabel"}, 24},
      {"the region's program-end", 173, {"EraseEndLabel"}, 171},
      {"the first read-back request", 174, {"EraseEndLabel", "ProgramEndLabel"}, 172},
      {"a later read-back request", 176, {"EraseEndLabel", "ProgramEndLabel"}, 173},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SimulatedDeviceConfig config;
    config.VanishAfterReports = c.VanishAfter;
    FormHarness harness(config);
    harness.Choose(file.Path);
    harness.Form.FindDevice();
    ASSERT_TRUE(harness.Form.DeviceOpen);
    harness.Device->Write(Report{});
    harness.Download();

    ASSERT_EQ(harness.Events.Ended.size(), 1u);
    EXPECT_EQ(harness.Events.Ended[0].Outcome, doLost);
    EXPECT_EQ(harness.Services.Errors, std::vector<std::string>{DeviceLostText});
    EXPECT_EQ(harness.Form.LoaderState, lsIdle);
    EXPECT_FALSE(harness.Form.DeviceOpen);
    EXPECT_FALSE(harness.Form.ProgramRunning());
    // The end labels of the phases before; the running phase's name and bar gone.
    EXPECT_EQ(VisibleIndicators(harness.Form), c.Shown);
    EXPECT_EQ(harness.Device->ReportsWritten(), c.Written);
  }
}

// A device that stays on the bus and still answers, but takes no report any more: the failed
// write ends the download lost at once, not a time-out later and not as verified.
TEST(WritePathTest, AWriteThatFailsOnADeviceStillThereEndsItAsLost) {
  const TempHexFile file(Image);
  SimulatedDeviceConfig config;
  // 1 the query, 2 its reply, 3 the erase, 4 its query, 5 the reply, 6 to 25 program reports.
  config.FailWritesAfterReports = 25;
  FormHarness harness(config);
  harness.Choose(file.Path);
  harness.Download();
  ASSERT_EQ(harness.Events.Ended.size(), 1u);
  EXPECT_EQ(harness.Events.Ended[0].Outcome, doLost);
  EXPECT_EQ(VisibleIndicators(harness.Form), std::vector<std::string>{"EraseEndLabel"});
  EXPECT_EQ(harness.Device->ReportsWritten(), 23u);
  EXPECT_TRUE(harness.Device->IsPresent());
}

// At a report per millisecond the phase outlasts many slices: the tick that starts it returns
// with the phase under way, and the slices run as posted calls on the main thread.
TEST(WritePathTest, TheProgramPhaseRunsInSlicesThatAStopEnds) {
  const TempHexFile file(Image);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped between slices" : "run to the end");
    SimulatedDeviceConfig config;
    config.ReportTime = std::chrono::milliseconds(1);
    FormHarness harness(config);
    harness.Choose(file.Path);
    harness.Form.DownloadFirmwareButtonClick();
    ASSERT_TRUE(harness.Deliver());  // the map
    ASSERT_TRUE(harness.Deliver());  // the erase is done
    const uint64_t before = harness.Device->ReportsWritten();
    harness.Form.Timer1Timer();
    ASSERT_TRUE(harness.Form.ProgramRunning());
    const uint64_t firstSlice = harness.Device->ReportsWritten() - before;
    EXPECT_GT(firstSlice, 0u);
    EXPECT_LT(firstSlice, ProgramReports);
    EXPECT_TRUE(harness.Form.ProgramProgressBar.Visible());
    if (stop) {
      harness.Form.StopDownload();
      harness.Services.Loop.ProcessPending();
      EXPECT_FALSE(harness.Form.ProgramRunning());
      EXPECT_EQ(harness.Device->ReportsWritten() - before, firstSlice);
      EXPECT_EQ(VisibleIndicators(harness.Form), std::vector<std::string>{"EraseEndLabel"});
      EXPECT_TRUE(harness.Events.Ended.empty());
      continue;
    }
    while (harness.Form.ProgramRunning()) harness.Services.Loop.ProcessPending();
    harness.DeliverAll();
    ASSERT_EQ(harness.Events.Ended.size(), 1u);
    EXPECT_EQ(harness.Events.Ended[0].Outcome, doVerified);
    EXPECT_EQ(harness.Device->ReadMemory(0x1000, Image.at(0x1000).size()), Image.at(0x1000));
  }
}

// A handler that posts its own next step, as the program phase does, keeps the loop's calls
// busy without end; a timer that is due still runs, and ends the run.
TEST(WritePathTest, ADueTimerRunsBetweenCallsThatPostThemselves) {
  EventLoop loop;
  int steps = 0;
  std::function<void()> step = [&] {
    ++steps;
    loop.Post(step);
  };
  loop.Post(step);
  loop.AddTimer(std::chrono::milliseconds(5), [&] { loop.Exit(7); });
  EXPECT_EQ(loop.Run(), 7);
  EXPECT_GT(steps, 0);
}

}  // namespace
