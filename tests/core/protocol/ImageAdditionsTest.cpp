// PlaceImageAdditions against a model of what it must do, over many random maps, files and
// additions: every byte lands at (address - region start) * bytes per address + its index in its
// own region, or the first byte out of place is refused for the right reason; the blocks to read
// back are exactly those the bytes lie in.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/ImageAdditions.h"
#include "tests/support/HexWriter.h"

namespace {

struct Expected {
  std::optional<AdditionRefusal> Refusal;
  std::set<std::pair<uint8_t, uint32_t>> Blocks;  // region, block address
};

// What the placement must give: each byte by its own address, refusals in the order bytes are
// looked at (an addition's bounds first, then what its bytes land on).
Expected Model(const MemoryMap& map, const HexImage& file, const std::vector<ImageAddition>& list,
               std::map<std::pair<uint8_t, uint64_t>, uint8_t>& image) {
  const uint64_t bytesPerAddress = map.BytesPerAddress;
  std::map<std::pair<uint8_t, uint64_t>, int> owner;  // -1: the file
  const auto regionOf = [&](uint64_t byteAddress) -> std::optional<uint8_t> {
    for (uint8_t index = 0; index < map.RegionCount; ++index) {
      const uint64_t begin = uint64_t{map.Regions[index].StartAddress} * bytesPerAddress;
      const uint64_t end = RegionEnd(map.Regions[index]) * bytesPerAddress;
      if (byteAddress >= begin && byteAddress < end) return index;
    }
    return std::nullopt;
  };
  const auto offsetIn = [&](uint8_t region, uint64_t byteAddress) {
    return byteAddress - uint64_t{map.Regions[region].StartAddress} * bytesPerAddress;
  };
  for (const auto& [start, bytes] : file) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const uint8_t region = *regionOf(start + i);
      owner[{region, offsetIn(region, start + i)}] = -1;
    }
  }
  Expected expected;
  for (size_t index = 0; index < list.size(); ++index) {
    const ImageAddition& addition = list[index];
    std::vector<std::pair<uint8_t, uint64_t>> positions;
    for (size_t i = 0; i < addition.Bytes.size(); ++i) {
      const uint64_t byteAddress = uint64_t{addition.DeviceAddress} * bytesPerAddress + i;
      const std::optional<uint8_t> region = regionOf(byteAddress);
      const uint64_t address = byteAddress / bytesPerAddress;
      if (!region) {
        expected.Refusal = AdditionRefusal{addition.Source, afOutsideRegions, address};
        return expected;
      }
      if (map.Regions[*region].RegionType == ExcludedRegionType) {
        expected.Refusal = AdditionRefusal{addition.Source, afExcludedRegion, address};
        return expected;
      }
      positions.emplace_back(*region, offsetIn(*region, byteAddress));
    }
    for (const auto& position : positions) {
      const auto taken = owner.find(position);
      if (taken == owner.end()) continue;
      const uint64_t address =
          map.Regions[position.first].StartAddress + position.second / bytesPerAddress;
      expected.Refusal =
          taken->second < 0
              ? AdditionRefusal{addition.Source, afOverFile, address}
              : AdditionRefusal{addition.Source, afOverAddition, address,
                                list[static_cast<size_t>(taken->second)].Source};
      return expected;
    }
    const uint32_t units = map.BytesPerPacket / map.BytesPerAddress;
    for (size_t i = 0; i < positions.size(); ++i) {
      owner[positions[i]] = static_cast<int>(index);
      image[positions[i]] = addition.Bytes[i];
      const uint32_t start = map.Regions[positions[i].first].StartAddress;
      const uint64_t unit = positions[i].second / bytesPerAddress;
      expected.Blocks.emplace(positions[i].first,
                              static_cast<uint32_t>(start + unit / units * units));
    }
  }
  return expected;
}

TEST(ImageAdditionsTest, RandomAdditionsLandOrAreRefusedAsTheModelSays) {
  std::mt19937 random(36);
  const auto below = [&random](uint32_t limit) {
    return static_cast<uint32_t>(random() % limit);
  };
  int placedAll = 0;
  int refused = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MemoryMap map;
    map.BytesPerAddress = static_cast<uint8_t>(1 + below(2));
    map.BytesPerPacket = 56;
    // Away from the fixed head's addresses of a two-byte map (0 to 2, 0x1400 to 0x1402). Regions
    // 1 and 2 touch: an addition may run from one into the other.
    const uint32_t length1 = 0x40 + below(0xC0);
    map.Regions[0] = {1, 0x100, 0x80 + below(0x180)};
    map.Regions[1] = {static_cast<uint8_t>(below(4) == 0 ? 3 : 1), 0x1000, length1};
    map.Regions[2] = {1, 0x1000 + length1, 0x40};
    map.RegionCount = 3;
    ASSERT_TRUE(map.AllocateRegionBuffers());

    HexImage file;
    const uint32_t fileStart = (0x100 + below(0x60)) * map.BytesPerAddress;
    std::vector<uint8_t> fileBytes(1 + below(32));
    for (uint8_t& value : fileBytes) value = static_cast<uint8_t>(below(256));
    file[fileStart] = fileBytes;
    const std::string text = HexText(file);
    const HexRecords records = ReadHexTextRecords(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ImagePlacement placement(map);
    ASSERT_EQ(PlaceHexRecords(records, map, &placement), hrLoaded);

    std::vector<ImageAddition> additions(1 + below(4));
    for (size_t index = 0; index < additions.size(); ++index) {
      ImageAddition& addition = additions[index];
      addition.Source = "a" + std::to_string(index);
      addition.DeviceAddress = below(2) == 0 ? 0xF0 + below(0x200) : 0xFF0 + below(0x180);
      addition.Bytes.resize(1 + below(24));
      for (uint8_t& value : addition.Bytes) value = static_cast<uint8_t>(below(256));
    }
    std::map<std::pair<uint8_t, uint64_t>, uint8_t> image;
    const Expected expected = Model(map, file, additions, image);
    const AdditionResult result = PlaceImageAdditions(map, placement, additions);
    ASSERT_EQ(result.Refusal, expected.Refusal);
    if (result.Refusal) {
      ++refused;
      EXPECT_TRUE(result.Blocks.empty());
      continue;
    }
    ++placedAll;
    for (const auto& [position, value] : image) {
      EXPECT_EQ(map.GetRegionBuffer(position.first)[position.second], value);
    }
    std::set<std::pair<uint8_t, uint32_t>> blocks;
    for (const ReadBackBlock& block : result.Blocks) {
      blocks.emplace(block.Region, block.Address);
      EXPECT_EQ(BlockAt(map, block.Region, block.Address), block);
    }
    EXPECT_EQ(blocks, expected.Blocks);
    EXPECT_EQ(blocks.size(), result.Blocks.size());
  }
  // Both ways are taken often enough to mean something.
  EXPECT_GT(placedAll, 200);
  EXPECT_GT(refused, 200);
}

}  // namespace
