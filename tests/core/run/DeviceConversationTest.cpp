// The one device conversation: each outcome of a reply awaited, against a simulated device told
// to fail, and the sweeps of the read-back plan over it.

#include "core/run/DeviceConversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/device/SimulatedDevice.h"
#include "tests/support/TempFolder.h"

namespace {

// 56-byte blocks, one byte per unit: a programmed region of 0x100 units (five blocks, the last
// of 32 bytes) and a type-3 region.
SimulatedDeviceConfig SmallDevice() {
  SimulatedDeviceConfig config;
  config.Regions = {{1, 0x1000, 0x100}, {3, 0x2000, 0x40}};
  return config;
}

enum Step { stQuery, stRead };

TEST(DeviceConversationTest, EachWayAReplyEnds) {
  const auto vanish = [](uint64_t after) {
    SimulatedDeviceConfig config = SmallDevice();
    config.VanishAfterReports = after;
    return config;
  };
  const auto silent = [](uint64_t after) {
    SimulatedDeviceConfig config = SmallDevice();
    config.SilentAfterReports = after;
    return config;
  };
  SimulatedDeviceConfig shortReplies = SmallDevice();
  shortReplies.ShortReplyBytes = 10;
  const struct {
    const char* Name;
    SimulatedDeviceConfig Device;
    // The step whose reply ends as Outcome; the steps before it get their replies.
    Step FailsAt;
    ConversationOutcome Outcome;
    std::string Text;
    RunOutcome Run;
  } cases[] = {
      {"replies", SmallDevice(), stRead, coReply, "", roDone},
      // Reports count what is written and read: the query is the first, its reply the second.
      {"gone after the query", vanish(1), stQuery, coLost, "Lost the device while reading it.",
       roLost},
      // The request is not written at all: lost at the write, not at the read after it.
      {"gone before the read-back request", vanish(2), stRead, coLost,
       "Lost the device while reading it.", roLost},
      {"gone after the read-back request", vanish(3), stRead, coLost,
       "Lost the device while reading it.", roLost},
      {"silent once the query is written", silent(1), stQuery, coNoReply,
       "No reply from the device for 0.2 s.", roTimeout},
      {"silent after the query", silent(2), stRead, coNoReply,
       "No reply from the device for 0.2 s.", roTimeout},
      {"short replies", shortReplies, stQuery, coShortReply,
       "The device sent a report of 10 bytes instead of 65.", roShortReply},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<SimulatedDevice>(c.Device);
    SimulatedHidLayer hid(device);
    const TempFolder folder;
    ReportTraceFile trace(folder / "trace.txt");
    ASSERT_TRUE(trace.IsOpen()) << c.Name;
    DeviceRunSettings settings;
    settings.TimeoutSeconds = 0.2;
    settings.Trace = &trace;
    std::optional<DeviceConversation> conversationSlot;
    DeviceConversation& conversation = conversationSlot.emplace(hid, settings);
    ASSERT_EQ(conversation.Connect().Status, ssOpened) << c.Name;
    EXPECT_EQ(conversation.Device().Path, SimulatedHidLayer::BootloaderPath) << c.Name;

    Report reply{};
    ConversationOutcome outcome = conversation.Query(reply);
    if (c.FailsAt == stRead) {
      ASSERT_EQ(outcome, coReply) << c.Name;
      ASSERT_EQ(conversation.ApplyQueryReply(reply), mrReady) << c.Name;
      const std::optional<ReadBackBlock> block = BlockAt(conversation, 0, 0x10F8);
      ASSERT_TRUE(block) << c.Name;
      outcome = conversation.ReadBlock(*block, reply);
      if (outcome == coReply) {
        EXPECT_TRUE(ReplyAnswers(reply, *block)) << c.Name;
        EXPECT_EQ(block->Count, 8) << c.Name;  // the region's tail only
      }
    }
    EXPECT_EQ(outcome, c.Outcome) << c.Name;
    EXPECT_EQ(conversation.OutcomeText(outcome), c.Text) << c.Name;
    EXPECT_EQ(RunOutcomeOf(outcome), c.Run) << c.Name;
    // The query went out first, through the trace.
    conversationSlot.reset();
    EXPECT_EQ(FileText(folder / "trace.txt").rfind("> 0002", 0), 0u) << c.Name;
  }
}

// Replies to requests of an earlier run still queued: passed over, never taken for the answer.
TEST(DeviceConversationTest, StaleRepliesArePassedOver) {
  auto device = std::make_shared<SimulatedDevice>(SmallDevice());
  SimulatedHidLayer hid(device);
  const std::unique_ptr<HidDevice> earlier =
      hid.Open(SimulatedHidLayer::BootloaderPath, haWrite);
  ASSERT_NE(earlier, nullptr);
  const auto writeEarlier = [&](const Report& report) {
    std::array<uint8_t, HidReportSize> bytes{};
    std::copy(report.begin(), report.end(), bytes.begin());
    ASSERT_EQ(earlier->Write(bytes), 65);
  };
  // An earlier sweep's read-back, before the query.
  writeEarlier(ReadBackRequest(0x1038, 56));
  DeviceRunSettings settings;
  settings.TimeoutSeconds = 2;
  DeviceConversation conversation(hid, settings);
  ASSERT_EQ(conversation.Connect().Status, ssOpened);
  Report reply{};
  ASSERT_EQ(conversation.Query(reply), coReply);
  EXPECT_EQ(reply[CommandByte], bcQuery);
  ASSERT_EQ(conversation.ApplyQueryReply(reply), mrReady);

  // A read-back of another block, and a query reply, before the block asked for.
  writeEarlier(ReadBackRequest(0x1070, 56));
  writeEarlier(CommandReport(bcQuery));
  const ReadBackBlock block = *BlockAt(conversation, 0, 0x1000);
  ASSERT_EQ(conversation.ReadBlock(block, reply), coReply);
  EXPECT_EQ(reply[CommandByte], bcReadBack);
  EXPECT_TRUE(ReplyAnswers(reply, block));
}

TEST(DeviceConversationTest, AnInterruptionEndsTheWaitAndEveryRead) {
  auto device = std::make_shared<SimulatedDevice>(SmallDevice());
  SimulatedHidLayer hid(device);
  std::atomic<int> interrupts = 1;
  DeviceRunSettings settings;
  settings.WaitSeconds = 10;
  settings.Interrupts = &interrupts;
  {
    DeviceConversation conversation(hid, settings);
    EXPECT_TRUE(conversation.Connect().Interrupted);
  }
  interrupts = 0;
  DeviceConversation conversation(hid, settings);
  ASSERT_EQ(conversation.Connect().Status, ssOpened);
  interrupts = 1;
  Report reply{};
  EXPECT_EQ(conversation.Query(reply), coInterrupted);
  EXPECT_EQ(conversation.OutcomeText(coInterrupted), "");
}

TEST(DeviceConversationTest, SweepsReadTheirScopes) {
  // The device holds data in the programmed region where the file is blank, and in type 3.
  SimulatedDeviceConfig config = SmallDevice();
  config.Contents = {{0x1000, {0x11, 0x22}}, {0x10C0, {0x33}}, {0x2000, {0x44}}};
  auto device = std::make_shared<SimulatedDevice>(config);
  SimulatedHidLayer hid(device);
  const DeviceRunSettings settings;
  DeviceConversation conversation(hid, settings);
  ASSERT_EQ(conversation.Connect().Status, ssOpened);
  Report reply{};
  ASSERT_EQ(conversation.Query(reply), coReply);
  ASSERT_EQ(conversation.ApplyQueryReply(reply), mrReady);
  // The file: the first two bytes only.
  conversation.GetRegionBuffer(0)[0] = 0x11;
  conversation.GetRegionBuffer(0)[1] = 0x22;

  std::vector<std::pair<uint64_t, uint64_t>> progress;
  const SweepResult onDevice = conversation.CompareSweep(
      rsFileOnDevice, [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); });
  EXPECT_EQ(onDevice.Outcome, coReply);
  EXPECT_EQ(onDevice.Blocks, 1u);
  EXPECT_EQ(onDevice.Differing, 0u);
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 1}}));

  const SweepResult result = conversation.CompareSweep(rsDownloadResult, nullptr);
  EXPECT_EQ(result.Blocks, 5u);
  EXPECT_EQ(result.Read, 5u);
  EXPECT_EQ(result.Differing, 1u);
  EXPECT_EQ(result.First, (VerifyDifference{0x10C0, 0, 0xFF, 0x33}));
  EXPECT_EQ(result.FirstAsked, 56);

  const SweepResult whole = conversation.CopySweep(rsWholeDevice, nullptr);
  EXPECT_EQ(whole.Read, 7u);
  EXPECT_EQ(whole.First, std::nullopt);
  EXPECT_EQ(conversation.GetRegionBuffer(0)[0xC0], 0x33);
  EXPECT_EQ(conversation.GetRegionBuffer(1)[0], 0x44);
}

}  // namespace
