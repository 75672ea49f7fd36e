/*
 * Holds one byte buffer per region slot and prepares them to receive an image.
 * AllocateRegionBuffers drops the old buffers, checks the summed sizes against MaxImageBytes, then
 * gives each counted region a buffer of blank bytes that ends in one zeroed address unit. It is
 * all or nothing: after false, no slot holds a buffer. An index of RegionSlots or more reads as
 * empty and stores nothing.
 */
#include "MemoryMap.h"

#include <algorithm>
#include <new>

std::span<uint8_t> MemoryMap::GetRegionBuffer(uint8_t index) const {
  if (index >= RegionSlots) return {};
  const RegionBuffer& slot = RegionBuffers[index];
  return {slot.Data.get(), slot.Data ? slot.Size : 0};
}

void MemoryMap::SetRegionBuffer(uint8_t index, std::unique_ptr<uint8_t[]> buffer, size_t size) {
  if (index >= RegionSlots) return;
  // Size is set first because the move below empties buffer.
  RegionBuffers[index].Size = buffer ? size : 0;
  RegionBuffers[index].Data = std::move(buffer);
}

uint64_t MemoryMap::RegionBufferSize(uint8_t index) const {
  if (index >= RegionSlots) return 0;
  // Length 0x100 at 2 bytes per address gives (256 + 1) * 2 = 514: 512 image bytes and the 2-byte
  // zero tail.
  return (uint64_t{Regions[index].Length} + 1) * BytesPerAddress;
}

void MemoryMap::ReleaseRegionBuffers() {
  for (uint8_t index = 0; index < RegionSlots; ++index) SetRegionBuffer(index, nullptr, 0);
}

bool MemoryMap::AllocateRegionBuffers() {
  ReleaseRegionBuffers();
  const uint8_t count = std::min<uint8_t>(RegionCount, RegionSlots);

  uint64_t total = 0;
  for (uint8_t index = 0; index < count; ++index) total += RegionBufferSize(index);
  if (total > MaxImageBytes) return false;

  for (uint8_t index = 0; index < count; ++index) {
    const auto size = static_cast<size_t>(RegionBufferSize(index));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) {
      ReleaseRegionBuffers();
      return false;
    }
    const size_t imageBytes = size - BytesPerAddress;
    if (BytesPerAddress == 2) {
      for (size_t offset = 0; offset < imageBytes; ++offset) {
        buffer[offset] = BlankByte(offset, BytesPerAddress);
      }
    } else {
      std::fill_n(buffer.get(), imageBytes, uint8_t{0xFF});
    }
    std::fill_n(buffer.get() + imageBytes, BytesPerAddress, uint8_t{0});
    SetRegionBuffer(index, std::move(buffer), size);
  }
  return true;
}
