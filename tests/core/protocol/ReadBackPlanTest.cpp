// The read-back plan: which blocks each named scope reads, on one map where the scopes differ.

#include "core/protocol/ReadBackPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "core/protocol/ReadBackCompare.h"
#include "core/protocol/Reports.h"

namespace {

using Blocks = std::vector<ReadBackBlock>;

// Three regions of 16-byte blocks, one byte per unit: a programmed region of four blocks, a
// programmed one of two and a half (its last block asks for 8 bytes), a type-3 region of two.
class PlanFixture {
 public:
  PlanFixture() {
    Map.BytesPerAddress = 1;
    Map.BytesPerPacket = 16;
    Map.RegionCount = 3;
    Map.Regions[0] = {1, 0x000, 0x40};
    Map.Regions[1] = {1, 0x100, 0x28};
    Map.Regions[2] = {ExcludedRegionType, 0x200, 0x20};
    EXPECT_TRUE(Map.AllocateRegionBuffers());
  }
  // Sets the image byte at device `address`.
  void Set(uint32_t address, uint8_t value) {
    for (uint8_t index = 0; index < Map.RegionCount; ++index) {
      const MemoryRegion& region = Map.Regions[index];
      if (address >= region.StartAddress && address < RegionEnd(region)) {
        Map.GetRegionBuffer(index)[address - region.StartAddress] = value;
      }
    }
  }
  Blocks Sweep(ReadBackScope scope) const {
    Blocks blocks;
    for (std::optional<ReadBackBlock> block = FirstReadBackBlock(Map, scope); block;
         block = NextReadBackBlock(Map, scope, *block)) {
      blocks.push_back(*block);
    }
    EXPECT_EQ(ReadBackBlockCount(Map, scope), blocks.size());
    // In slices that end at once: one block a slice, the same count.
    ReadBackBlockCounter counter(Map, scope);
    size_t slices = 1;
    while (!counter.CountUntil(std::chrono::steady_clock::time_point::min())) ++slices;
    EXPECT_EQ(counter.Count, blocks.size());
    EXPECT_EQ(slices, std::max<size_t>(1, blocks.size()));
    return blocks;
  }
  MemoryMap Map;
};

ReadBackBlock B(uint8_t region, uint32_t address, uint64_t offset, uint8_t count = 16) {
  return {region, address, offset, count};
}

const Blocks EveryProgrammedBlock = {B(0, 0x000, 0x00), B(0, 0x010, 0x10), B(0, 0x020, 0x20),
                                     B(0, 0x030, 0x30), B(1, 0x100, 0x00), B(1, 0x110, 0x10),
                                     B(1, 0x120, 0x20, 8)};
Blocks WithType3(Blocks blocks) {
  blocks.push_back(B(2, 0x200, 0x00));
  blocks.push_back(B(2, 0x210, 0x10));
  return blocks;
}

TEST(ReadBackPlanTest, EachScopeReadsItsOwnBlocks) {
  const struct {
    const char* Name;
    std::vector<uint32_t> Data;  // addresses the file sets
    Blocks Verify;
    Blocks FileOnDevice;
  } cases[] = {
      // The download's verify reads region 0's first block whatever it holds; --verify only
      // blocks with data, in every programmed region; the type-3 region's data is read by none.
      {"data in regions 0, 1 and type 3", {0x012, 0x125, 0x202},
       {B(0, 0x000, 0x00), B(0, 0x010, 0x10)},
       {B(0, 0x010, 0x10), B(1, 0x120, 0x20, 8)}},
      {"data in region 1 only", {0x10E}, {B(0, 0x000, 0x00)}, {B(1, 0x100, 0x00)}},
      {"data in the first block", {0x000, 0x03E}, {B(0, 0x000, 0x00), B(0, 0x030, 0x30)},
       {B(0, 0x000, 0x00), B(0, 0x030, 0x30)}},
      {"type 3 only", {0x21E}, {B(0, 0x000, 0x00)}, {}},
  };
  // Every fourth byte of a block is left out of "holds data" (a pad byte with two-byte units),
  // so the bytes set here sit elsewhere.
  for (const auto& c : cases) {
    PlanFixture fixture;
    for (const uint32_t address : c.Data) fixture.Set(address, 0x5A);
    EXPECT_EQ(fixture.Sweep(rsDownloadVerify), c.Verify) << c.Name;
    EXPECT_EQ(fixture.Sweep(rsFileOnDevice), c.FileOnDevice) << c.Name;
    // What a download would leave covers every programmed block, blank or not.
    EXPECT_EQ(fixture.Sweep(rsDownloadResult), EveryProgrammedBlock) << c.Name;
    EXPECT_EQ(fixture.Sweep(rsWholeDevice), WithType3(EveryProgrammedBlock)) << c.Name;
  }
}

// A device that holds the file and more: data where the file is blank, and in the type-3
// region. The file is on the device, yet a download would change it.
TEST(ReadBackPlanTest, DataWhereTheFileIsBlankDiffersOnlyForTheDownloadResult) {
  PlanFixture fixture;
  fixture.Set(0x012, 0x5A);
  fixture.Set(0x125, 0xA5);
  std::map<uint32_t, uint8_t> device = {{0x012, 0x5A}, {0x125, 0xA5}, {0x031, 0x00}, {0x210, 0x77}};
  const auto reply = [&](const ReadBackBlock& block) {
    Report report = ReadBackRequest(block.Address, block.Count);
    const size_t data = PacketDataByte(fixture.Map.BytesPerPacket);
    for (uint8_t index = 0; index < block.Count; ++index) {
      const auto found = device.find(block.Address + index);
      report[data + index] = found == device.end() ? 0xFF : found->second;
    }
    return report;
  };
  const auto firstDifference = [&](ReadBackScope scope) -> std::optional<VerifyDifference> {
    for (const ReadBackBlock& block : fixture.Sweep(scope)) {
      if (auto difference = FirstReplyDifference(reply(block), fixture.Map, block)) {
        return difference;
      }
    }
    return std::nullopt;
  };
  EXPECT_EQ(firstDifference(rsFileOnDevice), std::nullopt);
  EXPECT_EQ(firstDifference(rsDownloadVerify), std::nullopt);
  EXPECT_EQ(firstDifference(rsDownloadResult), (VerifyDifference{0x031, 0, 0xFF, 0x00}));
  // The type-3 region is read only by the whole-device sweep.
  device.erase(0x031);
  EXPECT_EQ(firstDifference(rsDownloadResult), std::nullopt);
  EXPECT_EQ(firstDifference(rsWholeDevice), (VerifyDifference{0x210, 0, 0xFF, 0x77}));
}

TEST(ReadBackPlanTest, AReplyToAnotherRequestHasNoBytes) {
  PlanFixture fixture;
  const ReadBackBlock block = B(1, 0x120, 0x20, 8);
  const struct {
    const char* Name;
    uint32_t Address;
    uint8_t Count;
    std::optional<VerifyDifference> Difference;
  } cases[] = {
      {"the block asked for", 0x120, 8, std::nullopt},
      {"another block", 0x110, 8, VerifyDifference{0x110, 0, std::nullopt, std::nullopt, 8}},
      {"a whole block instead of the region's tail", 0x120, 16,
       VerifyDifference{0x120, 0, std::nullopt, std::nullopt, 16}},
      {"nothing", 0x120, 0, VerifyDifference{0x120, 0, std::nullopt, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    Report reply = ReadBackRequest(c.Address, c.Count);
    std::fill(reply.begin() + static_cast<ptrdiff_t>(PacketDataByte(16)), reply.end(), 0xFF);
    EXPECT_EQ(ReplyAnswers(reply, block), !c.Difference.has_value()) << c.Name;
    EXPECT_EQ(FirstReplyDifference(reply, fixture.Map, block), c.Difference) << c.Name;
  }
}

TEST(ReadBackPlanTest, BlocksOfUnusableMapsAndTwoByteUnits) {
  MemoryMap map;
  map.RegionCount = 1;
  map.Regions[0] = {1, 0x100, 0x10};
  // No block size: no sweep reads anything, and nothing divides by zero.
  EXPECT_EQ(FirstReadBackBlock(map, rsWholeDevice), std::nullopt);
  EXPECT_EQ(BlockAt(map, 0, 0x100), std::nullopt);
  // Two bytes per unit, 16-byte packets: 8 units a block; a tail of 3 units asks for 6 bytes.
  map.BytesPerAddress = 2;
  map.BytesPerPacket = 16;
  map.Regions[0] = {1, 0x100, 0x0B};
  EXPECT_EQ(BlockAt(map, 0, 0x100), B(0, 0x100, 0x00, 16));
  EXPECT_EQ(BlockAt(map, 0, 0x108), B(0, 0x108, 0x10, 6));
  EXPECT_EQ(BlockAt(map, 0, 0x10B), std::nullopt);
  EXPECT_EQ(BlockAt(map, 0, 0x0FF), std::nullopt);
  EXPECT_EQ(BlockAt(map, 1, 0x100), std::nullopt);
}

}  // namespace
