/*
 * Carries device bytes across an erase, with one KeptImage passed from step to step.
 * StartKeptImage must run first: it sets up the buffers and cuts the ranges into pieces that each
 * lie in a single region. KeptBlocks then lists the blocks to read, KeepReplyBytes stores the part
 * of each reply that overlaps a piece, and KeptAdditions copies the pieces out as image additions.
 * The later steps find a piece's region from its start address alone, which works only because of
 * that cut.
 */
#include "core/protocol/KeptRanges.h"

#include <algorithm>

#include "core/protocol/ReadBackCompare.h"

namespace {

// The region that holds device address `address`, if any.
std::optional<uint8_t> RegionOf(const MemoryMap& map, uint64_t address) {
  // Bounded by RegionSlots too, so that a larger RegionCount never indexes past the array.
  for (uint8_t index = 0; index < map.RegionCount && index < RegionSlots; ++index) {
    const MemoryRegion& region = map.Regions[index];
    // The end is exclusive: an address equal to one region's end belongs to the region that starts
    // there, if there is one.
    if (address >= region.StartAddress && address < RegionEnd(region)) return index;
  }
  return std::nullopt;
}

}  // namespace

bool StartKeptImage(KeptImage& kept, const MemoryMap& map, std::span<const KeptRange> ranges) {
  // Only the layout is taken over, not the buffers of `map`. It must be in place before
  // AllocateRegionBuffers runs at the end.
  kept.Map.Regions = map.Regions;
  kept.Map.RegionCount = map.RegionCount;
  kept.Map.BytesPerAddress = map.BytesPerAddress;
  kept.Map.BytesPerPacket = map.BytesPerPacket;
  kept.Ranges.clear();
  kept.Sources.clear();
  for (const KeptRange& range : ranges) {
    // With regions 0x0:0x1000 and 0x1000:0x2000, the range 0xFF0:0x1010 becomes 0xFF0:0x1000 and
    // 0x1000:0x1010. Each pass moves `at` forward, since RegionOf found it below the region's end;
    // an empty range adds no piece.
    for (uint64_t at = range.Range.Start; at < range.Range.End;) {
      const std::optional<uint8_t> region = RegionOf(map, at);
      if (!region) break;  // refused before: never here
      const uint64_t end = std::min(range.Range.End, RegionEnd(map.Regions[*region]));
      kept.Ranges.push_back({at, end});
      // Pushed together with the piece: KeptAdditions pairs the two lists by index.
      kept.Sources.push_back(range.Source);
      at = end;
    }
  }
  return kept.Map.AllocateRegionBuffers();
}

std::vector<ReadBackBlock> KeptBlocks(const KeptImage& kept) {
  const MemoryMap& map = kept.Map;
  std::vector<ReadBackBlock> blocks;
  const uint32_t units = UnitsPerBlock(map);
  // Zero units would divide by zero below, and the address would never advance.
  if (units == 0) return blocks;
  for (const AddressRange& range : kept.Ranges) {
    const std::optional<uint8_t> region = RegionOf(map, range.Start);
    if (!region) continue;
    const uint64_t start = map.Regions[*region].StartAddress;
    // The region's own grid: the blocks a verify of the region reads.
    for (uint64_t address = start + (range.Start - start) / units * units; address < range.End;
         address += units) {
      if (const std::optional<ReadBackBlock> block = BlockAt(map, *region, address)) {
        blocks.push_back(*block);
      }
    }
  }
  // Ranges come in the caller's order and two may share a block. Sorting puts equal blocks side by
  // side, which std::unique needs to drop them.
  std::sort(blocks.begin(), blocks.end(), [](const ReadBackBlock& a, const ReadBackBlock& b) {
    return a.Region != b.Region ? a.Region < b.Region : a.Address < b.Address;
  });
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  return blocks;
}

bool KeepReplyBytes(KeptImage& kept, std::span<const uint8_t, ReportSize> reply,
                    const ReadBackBlock& block) {
  const MemoryMap& map = kept.Map;
  // Checked before any slicing: a count above the packet size would take the subspan past the end
  // of the reply.
  if (!ReplyAnswers(reply, block) || block.Count > map.BytesPerPacket ||
      block.Region >= map.RegionCount || block.Region >= RegionSlots || map.BytesPerAddress == 0) {
    return false;
  }
  const std::span<uint8_t> image = map.GetRegionBuffer(block.Region);
  const std::span<const uint8_t> data =
      reply.subspan(PacketDataByte(map.BytesPerPacket), block.Count);
  const MemoryRegion& region = map.Regions[block.Region];
  const uint64_t blockEnd = uint64_t{block.Address} + block.Count / map.BytesPerAddress;
  for (const AddressRange& range : kept.Ranges) {
    const uint64_t start = std::max<uint64_t>(range.Start, block.Address);
    const uint64_t end = std::min(range.End, blockEnd);
    // A piece outside this block is no failure. For block 0x1038 of 56 one-byte units and piece
    // 0x1050:0x1080, the overlap is 0x1050:0x1070: 32 bytes from data byte 24 to buffer byte 80 of
    // a region at 0x1000.
    if (start >= end) continue;
    const uint64_t from = (start - block.Address) * map.BytesPerAddress;
    const uint64_t count = (end - start) * map.BytesPerAddress;
    const uint64_t to = (start - region.StartAddress) * map.BytesPerAddress;
    if (to + count > image.size() || from + count > data.size()) continue;
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(from), count,
                image.begin() + static_cast<ptrdiff_t>(to));
  }
  return true;
}

// Call this once the replies are stored: the buffers are copied as they stand, so a block not read
// yet would go out blank.
std::vector<ImageAddition> KeptAdditions(const KeptImage& kept) {
  const MemoryMap& map = kept.Map;
  std::vector<ImageAddition> additions;
  for (size_t index = 0; index < kept.Ranges.size(); ++index) {
    const AddressRange& range = kept.Ranges[index];
    const std::optional<uint8_t> region = RegionOf(map, range.Start);
    if (!region) continue;
    const std::span<const uint8_t> buffer = map.GetRegionBuffer(*region);
    // Addresses count units and buffers count bytes: at two bytes per address, 0x1010 in a region
    // at 0x1000 is byte 32.
    const uint64_t offset = (range.Start - map.Regions[*region].StartAddress) * map.BytesPerAddress;
    const uint64_t count = (range.End - range.Start) * map.BytesPerAddress;
    if (offset + count > buffer.size()) continue;
    const auto first = buffer.begin() + static_cast<ptrdiff_t>(offset);
    additions.push_back({kept.Sources[index], static_cast<uint32_t>(range.Start),
                         std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(count))});
  }
  return additions;
}
