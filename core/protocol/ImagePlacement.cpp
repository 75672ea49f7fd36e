/*
 * Keeps one bit per region buffer byte, set when data is placed there, so that later data can be
 * tested for overlap and placed bytes counted. The bitmaps are sized from the buffers at
 * construction, so those must be allocated first. Marking a byte twice does not change the count.
 */
#include "core/protocol/ImagePlacement.h"

#include <algorithm>
#include <bit>

ImagePlacement::ImagePlacement(const MemoryMap& map) {
  for (uint8_t index = 0; index < RegionSlots; ++index) {
    // Rounds up to whole words: 100 bytes take 2, so later bounds checks stop at 128.
    Written[index].assign((map.GetRegionBuffer(index).size() + 63) / 64, 0);
  }
}

void ImagePlacement::BytesWritten(uint8_t region, uint64_t offset, uint64_t count) {
  if (region >= RegionSlots) return;
  std::vector<uint64_t>& bits = Written[region];
  // The reader writes only inside a buffer; a count past it is cut, never written beyond.
  const uint64_t end = std::min<uint64_t>(offset + count, uint64_t{bits.size()} * 64);
  for (uint64_t at = offset; at < end;) {
    const uint64_t bit = at % 64;
    const uint64_t run = std::min<uint64_t>(64 - bit, end - at);
    // A full word is handled apart because shifting by 64 is undefined. Offset 60 with count 10
    // sets bits 60 to 63, then bits 0 to 5 of the next word.
    const uint64_t mask = run == 64 ? ~uint64_t{0} : ((uint64_t{1} << run) - 1) << bit;
    bits[static_cast<size_t>(at / 64)] |= mask;
    at += run;
  }
}

uint64_t ImagePlacement::Placed(uint8_t region) const {
  if (region >= RegionSlots) return 0;
  uint64_t count = 0;
  for (const uint64_t word : Written[region]) count += static_cast<uint64_t>(std::popcount(word));
  return count;
}

std::optional<uint64_t> ImagePlacement::FirstWritten(uint8_t region, uint64_t offset,
                                                     uint64_t count) const {
  if (region >= RegionSlots) return std::nullopt;
  const std::vector<uint64_t>& bits = Written[region];
  const uint64_t end = std::min<uint64_t>(offset + count, uint64_t{bits.size()} * 64);
  for (uint64_t at = offset; at < end; ++at) {
    if ((bits[static_cast<size_t>(at / 64)] >> (at % 64) & 1) != 0) return at;
  }
  return std::nullopt;
}

uint64_t ImagePlacement::ProgrammedBytes(const MemoryMap& map) const {
  uint64_t placed = 0;
  for (uint8_t index = 0; index < map.RegionCount && index < RegionSlots; ++index) {
    if (map.Regions[index].RegionType != ExcludedRegionType) placed += Placed(index);
  }
  return placed;
}
