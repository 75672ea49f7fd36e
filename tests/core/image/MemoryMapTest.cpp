// The memory map a query reply gives, and the blank image buffers built from it.

#include <gtest/gtest.h>

#include "core/protocol/BootloaderSession.h"
#include "tests/support/ReportBytes.h"

namespace {

class Session : public BootloaderSession {
 public:
  std::vector<Report> Written;

 protected:
  bool WriteReport(const Report& report) override {
    Written.push_back(report);
    return true;
  }
};

std::vector<uint8_t> BytesOf(std::span<const uint8_t> span) {
  return {span.begin(), span.end()};
}

TEST(MemoryMapTest, BuffersHoldOneSpareUnitAndTheBlankPattern) {
  Session session;
  ASSERT_EQ(session.ApplyQueryReply(MakeQueryReply(56, 2, {{1, 0x100, 4}})), mrReady);
  const std::span<uint8_t> two = session.GetRegionBuffer(0);
  ASSERT_EQ(two.size(), 10u);
  EXPECT_EQ(BytesOf(two.first(8)),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00}));

  ASSERT_EQ(session.ApplyQueryReply(MakeQueryReply(56, 1, {{1, 0x1000, 0x7000}})), mrReady);
  const std::span<uint8_t> one = session.GetRegionBuffer(0);
  ASSERT_EQ(one.size(), 0x7001u);
  EXPECT_TRUE(std::all_of(one.begin(), one.begin() + 0x7000, [](uint8_t b) { return b == 0xFF; }));
}

TEST(MemoryMapTest, EveryReplyRebuildsTheMapFromScratch) {
  Session session;
  ASSERT_EQ(session.ApplyQueryReply(MakeQueryReply(
                56, 1, {{1, 0, 0x10}, {2, 0x100, 0x10}, {3, 0x200, 0x10}, {4, 0x300, 0x10}})),
            mrReady);
  // Marks the old buffer. If the next reply kept it, the check for 0xFF below would find 0x12.
  session.GetRegionBuffer(0)[0] = 0x12;

  // A second reply, with no query sent in between: counting starts at zero again, and the old
  // buffers are gone.
  ASSERT_EQ(session.ApplyQueryReply(MakeQueryReply(56, 1, {{1, 0, 0x10}})), mrReady);
  EXPECT_EQ(session.RegionCount, 1);
  EXPECT_EQ(session.GetRegionBuffer(0)[0], 0xFF);
  for (uint8_t index = 1; index < RegionSlots; ++index) {
    EXPECT_TRUE(session.GetRegionBuffer(index).empty()) << int{index};
  }
}

TEST(MemoryMapTest, UnusableMapsAreRefusedBeforeAnythingChanges) {
  Session session;
  ASSERT_EQ(session.ApplyQueryReply(MakeQueryReply(56, 1, {{1, 0x1000, 0x10}})), mrReady);
  // In turn: an empty packet, one too large for a report, no bytes per address, no region, and
  // both sizes at 255.
  const std::vector<Report> refused = {
      MakeQueryReply(0, 1, {{1, 0, 0x10}}),     MakeQueryReply(59, 1, {{1, 0, 0x10}}),
      MakeQueryReply(56, 0, {{1, 0, 0x10}}),    MakeQueryReply(56, 1, {}),
      MakeQueryReply(255, 255, {{1, 0, 0x10}}),
  };
  for (const Report& reply : refused) {
    EXPECT_EQ(session.ApplyQueryReply(reply), mrInvalid) << Hex(reply);
    // The first map must survive each refusal whole: its packet size, its one region and its
    // buffer of 0x10 + 1 bytes.
    EXPECT_EQ(session.BytesPerPacket, 56);
    EXPECT_EQ(session.RegionCount, 1);
    EXPECT_EQ(session.GetRegionBuffer(0).size(), 0x11u);
  }
}

TEST(MemoryMapTest, HugeMapTakesTheAllocationFailurePath) {
  Session session;
  ASSERT_EQ(session.ApplyQueryReply(MakeQueryReply(56, 1, {{1, 0, 0x10}})), mrReady);
  // 4 regions of almost 4 G units of 4 bytes: far beyond the bound, so nothing is allocated.
  EXPECT_EQ(
      session.ApplyQueryReply(MakeQueryReply(
          56, 4, {{1, 0, 0xFFFFFF00}, {1, 0, 0xFFFFFF00}, {1, 0, 0xFFFFFF00}, {1, 0, 0xFFFFFF00}})),
      mrAllocationFailed);
  // Unlike a refused map, one that fails to allocate does not leave the earlier buffers in place:
  // region 0 had one before this reply.
  for (uint8_t index = 0; index < RegionSlots; ++index) {
    EXPECT_TRUE(session.GetRegionBuffer(index).empty()) << int{index};
  }
  // Just past the bound in total, each region alone well below it.
  EXPECT_EQ(session.ApplyQueryReply(MakeQueryReply(56, 1, {{1, 0, 128 << 20}, {1, 0, 128 << 20}})),
            mrAllocationFailed);
}

TEST(MemoryMapTest, BufferSlotsBeyondTheSixthDoNotExist) {
  Session session;
  EXPECT_TRUE(session.GetRegionBuffer(6).empty());
  EXPECT_TRUE(session.GetRegionBuffer(255).empty());
  // Storing to slot 6 is ignored rather than reported, so the slot still reads as empty
  // afterwards.
  session.SetRegionBuffer(6, std::make_unique<uint8_t[]>(4), 4);
  EXPECT_TRUE(session.GetRegionBuffer(6).empty());
}

TEST(MemoryMapTest, QueryResetsTheRegionCountAndEraseLeavesIt) {
  Session session;
  ASSERT_EQ(session.ApplyQueryReply(MakeQueryReply(56, 1, {{1, 0, 0x10}, {1, 0x20, 0x10}})),
            mrReady);
  session.SendErase();
  EXPECT_EQ(session.RegionCount, 2);
  session.SendQuery();
  EXPECT_EQ(session.RegionCount, 0);
  // SendErase writes one report and SendQuery writes the same report twice, which makes three.
  // Applying a reply writes none. The ASSERT guards the indexing below.
  ASSERT_EQ(session.Written.size(), 3u);
  EXPECT_EQ(session.Written[0], MakeReport({0, bcErase}));
  EXPECT_EQ(session.Written[1], MakeReport({0, bcQuery}));
  EXPECT_EQ(session.Written[2], MakeReport({0, bcQuery}));
}

}  // namespace
