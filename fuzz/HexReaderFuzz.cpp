// libFuzzer target of the HEX reader. The first bytes of an input make a small memory map, the
// rest is the file. Buffers are allocated at their exact size, so AddressSanitizer reports any
// write outside them, and UBSan any overflow in the address arithmetic.
//
// Input: region count (0 to 6, or 7 for a count above the six slots), bytes per address (0 to
// 4), then three bytes per region: kind, value, length in address units.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

namespace {

constexpr size_t RegionHeaderBytes = 3;
constexpr uint8_t NoBuffer = 0x80;  // kind bit: the region gets no buffer

// Starts where the reader's rules have edges: near 0 (the two-byte head), at 0x1400 (where
// the head goes), anywhere in the first 16 MiB, and at the top, where a region's end in HEX
// byte addresses no longer fits 32 bits.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (input.size() < 2) return 0;
  const uint8_t countByte = input[0] % 8;
  const auto regionCount = static_cast<uint8_t>(countByte == 7 ? RegionSlots : countByte);
  const size_t headerBytes = 2 + RegionHeaderBytes * regionCount;
  if (input.size() < headerBytes) return 0;

  MemoryMap map;
  map.BytesPerAddress = input[1] % 5;
  map.RegionCount = regionCount;
  for (size_t index = 0; index < regionCount; ++index) {
    const auto region = input.subspan(2 + RegionHeaderBytes * index, RegionHeaderBytes);
    map.Regions[index] = {0, StartAddress(region[0], region[1]), region[2]};
  }
  if (!map.AllocateRegionBuffers()) return 0;
  for (size_t index = 0; index < regionCount; ++index) {
    if ((input[2 + RegionHeaderBytes * index] & NoBuffer) != 0) {
      map.SetRegionBuffer(static_cast<uint8_t>(index), nullptr, 0);
    }
  }
  // A count above the slots: the reader must stay within the six.
  if (countByte == 7) map.RegionCount = 255;

  const std::span<const uint8_t> text = input.subspan(headerBytes);
  const HexLoadResult result = LoadHexText(text, map);
  if (HexLoadErrorText(result) == nullptr) __builtin_trap();
  if (result == hrCannotOpen) __builtin_trap();  // never for text in memory

  const std::string_view field(reinterpret_cast<const char*>(text.data()), text.size() % 16);
  static_cast<void>(HexToInt(field));
  return 0;
}
