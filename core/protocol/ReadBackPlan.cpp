/*
 * Walks a memory map block by block and picks the blocks a scope reads. BlockAt builds a block and
 * clips it to its region, ScopeCovers and ScopeReads choose, and ReadFrom joins them into the walk
 * behind both FirstReadBackBlock and NextReadBackBlock. The only position is the last block, which
 * the caller passes back to go on. Scopes that look for data read the map's buffers at each step,
 * so changing those in mid-sweep changes which blocks follow.
 */
#include "core/protocol/ReadBackPlan.h"

#include <algorithm>
#include <span>

uint32_t UnitsPerBlock(const MemoryMap& map) {
  // Also 0 when one unit is larger than a packet. Callers take 0 as nothing to read, since a step
  // of 0 would never end.
  return map.BytesPerAddress == 0 ? 0 : map.BytesPerPacket / map.BytesPerAddress;
}

std::optional<ReadBackBlock> BlockAt(const MemoryMap& map, uint8_t region, uint64_t address) {
  const uint32_t units = UnitsPerBlock(map);
  if (units == 0 || region >= map.RegionCount || region >= RegionSlots) return std::nullopt;
  const MemoryRegion& entry = map.Regions[region];
  const uint64_t end = RegionEnd(entry);
  if (address < entry.StartAddress || address >= end) return std::nullopt;
  uint64_t count = map.BytesPerPacket;
  // With 56-byte packets and two bytes per address a block is 28 units. Ten units before the
  // region's end, 18 units lie outside, so the count drops by 36 to 20 bytes.
  if (address + units > end) {
    // Only the bytes of the block that lie inside the region, in whole units.
    count -= (address + units - end) * map.BytesPerAddress;
    while (count % map.BytesPerAddress != 0) ++count;
  }
  return ReadBackBlock{region, static_cast<uint32_t>(address),
                       (address - entry.StartAddress) * map.BytesPerAddress,
                       static_cast<uint8_t>(count)};
}

bool BlockHoldsData(const MemoryMap& map, uint8_t region, uint64_t offset) {
  if (region >= map.RegionCount || region >= RegionSlots) return false;
  const std::span<const uint8_t> image = map.GetRegionBuffer(region);
  const uint64_t imageBytes = uint64_t{map.Regions[region].Length} * map.BytesPerAddress;
  // The smallest of block end, region end and buffer end, so a short last block or an unfilled
  // buffer is never read past its end. An empty buffer holds no data.
  const uint64_t last = std::min({offset + map.BytesPerPacket, imageBytes, uint64_t{image.size()}});
  for (uint64_t at = offset; at < last; ++at) {
    // Every fourth byte of a block may be a pad byte: it never makes a block worth reading.
    if (!IsPadPosition(at - offset) && image[at] != 0xFF) return true;
  }
  return false;
}

// The part of the rule that needs no block: ReadFrom uses it to pass over a whole region without
// walking it.
bool ScopeCovers(const MemoryMap& map, ReadBackScope scope, uint8_t region) {
  if (region >= map.RegionCount || region >= RegionSlots) return false;
  switch (scope) {
    case rsDownloadVerify:
      return region == 0;
    case rsFileOnDevice:
    case rsDownloadResult:
      return map.Regions[region].RegionType != ExcludedRegionType;
    case rsWholeDevice:
      return true;
  }
  return false;
}

bool ScopeReads(const MemoryMap& map, ReadBackScope scope, const ReadBackBlock& block) {
  if (!ScopeCovers(map, scope, block.Region)) return false;
  switch (scope) {
    case rsDownloadVerify:
      // The first block is read whatever it holds: its reply is the verify's first step.
      return block.Address == map.Regions[block.Region].StartAddress ||
             BlockHoldsData(map, block.Region, block.Offset);
    case rsFileOnDevice:
      return BlockHoldsData(map, block.Region, block.Offset);
    case rsDownloadResult:
    case rsWholeDevice:
      return true;
  }
  return false;
}

namespace {

// The first block the sweep reads from `address` of region `region` on, regions in order.
std::optional<ReadBackBlock> ReadFrom(const MemoryMap& map, ReadBackScope scope, uint8_t region,
                                      uint64_t address) {
  const uint32_t units = UnitsPerBlock(map);
  if (units == 0) return std::nullopt;
  for (; region < map.RegionCount && region < RegionSlots; ++region) {
    if (ScopeCovers(map, scope, region)) {
      // Steps by a full block even after a shortened one: that address lies past the region's end,
      // BlockAt returns none and the region is finished. The 64-bit sum cannot wrap at the top of
      // the 32-bit addresses.
      for (std::optional<ReadBackBlock> block = BlockAt(map, region, address); block;
           block = BlockAt(map, region, uint64_t{block->Address} + units)) {
        if (ScopeReads(map, scope, *block)) return block;
      }
    }
    // The block grid starts afresh at each region's own start. The check keeps the step after the
    // last region from reading past the array.
    const size_t next = size_t{region} + 1;
    if (next < map.RegionCount && next < RegionSlots) address = map.Regions[next].StartAddress;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReadBackBlock> FirstReadBackBlock(const MemoryMap& map, ReadBackScope scope) {
  if (map.RegionCount == 0) return std::nullopt;
  return ReadFrom(map, scope, 0, map.Regions[0].StartAddress);
}

std::optional<ReadBackBlock> NextReadBackBlock(const MemoryMap& map, ReadBackScope scope,
                                               const ReadBackBlock& block) {
  // This address may lie past the region's end; ReadFrom then goes on with the next region.
  return ReadFrom(map, scope, block.Region, uint64_t{block.Address} + UnitsPerBlock(map));
}

uint64_t ReadBackBlockCount(const MemoryMap& map, ReadBackScope scope) {
  ReadBackBlockCounter counter(map, scope);
  // The latest possible time means no pause, so one call walks the whole sweep.
  counter.CountUntil(std::chrono::steady_clock::time_point::max());
  return counter.Count;
}

// The first block is looked up here, so the buffers must be filled before construction. The map is
// held by reference and must outlive the counter.
ReadBackBlockCounter::ReadBackBlockCounter(const MemoryMap& map, ReadBackScope scope)
    : Map(map), Scope(scope), Next(FirstReadBackBlock(map, scope)) {}

bool ReadBackBlockCounter::CountUntil(std::chrono::steady_clock::time_point until) {
  const bool timed = until != std::chrono::steady_clock::time_point::max();
  while (Next) {
    ++Count;
    Next = NextReadBackBlock(Map, Scope, *Next);
    // The clock is read after a block is counted, so even a call with a time already past moves on
    // by one block. When that block was the last, Next is empty and the call returns true at once.
    if (Next && timed && std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}
