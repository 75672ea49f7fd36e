#pragma once
// The device memory map as the device reported it, and one image buffer per region.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// One entry of the memory map. Start and length count address units of BytesPerAddress bytes.
struct MemoryRegion {
  uint8_t RegionType = 0;
  uint32_t StartAddress = 0;
  uint32_t Length = 0;
};

constexpr uint8_t ExcludedRegionType = 3;  // the program phase leaves such a region out
constexpr size_t RegionSlots = 6;

// A reply decides the buffer sizes, so the total is bounded far above any device of the family:
// a nonsense reply must not be able to claim the machine's memory.
constexpr uint64_t MaxImageBytes = uint64_t{256} << 20;

// Device addresses from Start on, End not included, in address units as the map counts them.
struct AddressRange {
  uint64_t Start = 0;
  uint64_t End = 0;

  bool operator==(const AddressRange&) const = default;
};

// End of a region (StartAddress + Length), exact: it may exceed 32 bits for a nonsense reply.
inline uint64_t RegionEnd(const MemoryRegion& region) {
  return uint64_t{region.StartAddress} + region.Length;
}

// The blank image byte at `offset`: 0xFF, except the pad byte of every odd unit (offsets 3, 7,
// 11, ...) when an address unit has two bytes.
inline bool IsPadPosition(uint64_t offset) {
  return (offset + 1) % 4 == 0;
}
inline uint8_t BlankByte(uint64_t offset, uint8_t bytesPerAddress) {
  return bytesPerAddress == 2 && IsPadPosition(offset) ? 0x00 : 0xFF;
}

// Releases an image buffer: large ones are allocated on huge-page boundaries (see
// AllocateRegionBuffers) and must be released the same way.
struct ImageBufferRelease {
  bool HugePageAligned = false;
  void operator()(uint8_t* data) const;
};

class MemoryMap {
 public:
  std::array<MemoryRegion, RegionSlots> Regions{};
  uint8_t RegionCount = 0;
  uint8_t BytesPerAddress = 0;
  uint8_t BytesPerPacket = 0;

  // The image buffer of region `index`: (Length + 1) * BytesPerAddress bytes, the last unit a
  // spare one beyond the region's end. Empty for an index above 5 or a slot without a buffer.
  std::span<uint8_t> GetRegionBuffer(uint8_t index) const;
  // Stores `buffer` (of `size` bytes) as region `index`'s buffer; does nothing for an index
  // above 5.
  void SetRegionBuffer(uint8_t index, std::unique_ptr<uint8_t[]> buffer, size_t size);

  // Size of region `index`'s image buffer, computed exactly.
  uint64_t RegionBufferSize(uint8_t index) const;

  // Releases the old buffers, then gives every valid region a buffer filled with the blank
  // pattern (the spare unit is zero). Returns false, with all six slots empty, when a buffer
  // cannot be allocated or all of them together would exceed MaxImageBytes.
  bool AllocateRegionBuffers();
  void ReleaseRegionBuffers();

 private:
  struct RegionBuffer {
    std::unique_ptr<uint8_t[], ImageBufferRelease> Data;
    size_t Size = 0;
  };
  std::array<RegionBuffer, RegionSlots> RegionBuffers;
};
