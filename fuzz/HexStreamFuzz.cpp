// libFuzzer target of the HEX reader's streaming: the text read in pieces of sizes drawn from
// the input must leave the same result and the same buffers as the text read whole. The input
// has the form that hex-reader-fuzz takes (HexReaderFuzz.cpp), so the two share their seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

namespace {

constexpr size_t RegionHeaderBytes = 3;
constexpr uint8_t NoBuffer = 0x80;

uint32_t StartAddress(uint8_t kind, uint8_t value) {
  switch (kind & 3) {
    case 0:
      return value;
    case 1:
      return 0x1400 - 2 + (value & 3);
    case 2:
      return uint32_t{value} << 16 | static_cast<uint32_t>(kind & 0x7C) << 6;
    default:
      return UINT32_MAX - value;
  }
}

bool MakeMap(std::span<const uint8_t> header, uint8_t countByte, MemoryMap& map) {
  const auto regionCount = static_cast<uint8_t>(countByte == 7 ? RegionSlots : countByte);
  map.BytesPerAddress = header[1] % 5;
  map.RegionCount = regionCount;
  for (size_t index = 0; index < regionCount; ++index) {
    const auto region = header.subspan(2 + RegionHeaderBytes * index, RegionHeaderBytes);
    map.Regions[index] = {0, StartAddress(region[0], region[1]), region[2]};
  }
  if (!map.AllocateRegionBuffers()) return false;
  for (size_t index = 0; index < regionCount; ++index) {
    if ((header[2 + RegionHeaderBytes * index] & NoBuffer) != 0) {
      map.SetRegionBuffer(static_cast<uint8_t>(index), nullptr, 0);
    }
  }
  if (countByte == 7) map.RegionCount = 255;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (input.size() < 2) return 0;
  const uint8_t countByte = input[0] % 8;
  const size_t regionCount = countByte == 7 ? RegionSlots : countByte;
  const size_t headerBytes = 2 + RegionHeaderBytes * regionCount;
  if (input.size() < headerBytes) return 0;
  const std::span<const uint8_t> text = input.subspan(headerBytes);

  MemoryMap whole;
  MemoryMap pieces;
  if (!MakeMap(input, countByte, whole) || !MakeMap(input, countByte, pieces)) return 0;
  const HexLoadResult wholeResult = LoadHexText(text, whole);

  // Piece sizes from a small generator seeded by the input: mostly short, some of one byte.
  uint32_t state = static_cast<uint32_t>(size) * 2654435761u ^ input[0] ^ input[1] << 8;
  const uint32_t largest = 1 + (input[1] >> 3) * 3;
  std::span<const uint8_t> rest = text;
  const HexByteSource source = [&](std::span<uint8_t> room) -> ptrdiff_t {
    state = state * 1103515245u + 12345u;
    const size_t piece = 1 + (state >> 16) % largest;
    const size_t count = std::min({piece, room.size(), rest.size()});
    std::copy_n(rest.begin(), count, room.begin());
    rest = rest.subspan(count);
    return static_cast<ptrdiff_t>(count);
  };
  if (LoadHexStream(source, pieces) != wholeResult) __builtin_trap();
  for (uint8_t index = 0; index < RegionSlots; ++index) {
    const std::span<const uint8_t> one = whole.GetRegionBuffer(index);
    const std::span<const uint8_t> other = pieces.GetRegionBuffer(index);
    if (one.size() != other.size() ||
        (!one.empty() && std::memcmp(one.data(), other.data(), one.size()) != 0)) {
      __builtin_trap();
    }
  }
  return 0;
}
