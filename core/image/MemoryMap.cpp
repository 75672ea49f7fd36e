/*
 * Sizes, allocates, lends out and releases the image buffers behind a device memory map.
 * Allocation takes its sizes from Regions, RegionCount and BytesPerAddress, so these have to be
 * set first; it drops the old buffers, checks the sum against the limit and only then claims
 * memory. Callers reach the bytes through spans, which stay usable only until the slot is replaced
 * or released. Each buffer carries its own release rule, because large and small ones come from
 * different forms of new.
 */
#include "core/image/MemoryMap.h"

#include <algorithm>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// A buffer of a few MiB and more starts on a huge-page boundary, with a hint to back it with
// huge pages: blanking a fresh buffer of 16 MiB in 4 KiB pages costs thousands of page faults,
// more than reading a HEX file into it.
constexpr size_t HugePage = size_t{2} << 20;
constexpr size_t HugePageBufferMin = 2 * HugePage;

}  // namespace

void ImageBufferRelease::operator()(uint8_t* data) const {
  if (HugePageAligned) {
    ::operator delete[](data, std::align_val_t{HugePage});
  } else {
    delete[] data;
  }
}

std::span<uint8_t> MemoryMap::GetRegionBuffer(uint8_t index) const {
  if (index >= RegionSlots) return {};
  const RegionBuffer& slot = RegionBuffers[index];
  return {slot.Data.get(), slot.Data ? slot.Size : 0};
}

void MemoryMap::SetRegionBuffer(uint8_t index, std::unique_ptr<uint8_t[]> buffer, size_t size) {
  if (index >= RegionSlots) return;
  RegionBuffers[index].Size = buffer ? size : 0;
  // The default ImageBufferRelease selects plain delete[], which matches a
  // std::unique_ptr<uint8_t[]> handed in from outside.
  RegionBuffers[index].Data = {buffer.release(), ImageBufferRelease{}};
}

uint64_t MemoryMap::RegionBufferSize(uint8_t index) const {
  if (index >= RegionSlots) return 0;
  // Widened before the addition: a Length of 0xFFFFFFFF would otherwise wrap to 0 units. Length
  // 0x100 with two bytes per unit gives 257 * 2 = 514 bytes.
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
  // Tested on the whole sum before the first allocation, so an oversized map claims nothing.
  if (total > MaxImageBytes) return false;

  for (uint8_t index = 0; index < count; ++index) {
    const auto size = static_cast<size_t>(RegionBufferSize(index));
    const bool huge = size >= HugePageBufferMin;
    std::unique_ptr<uint8_t[], ImageBufferRelease> buffer(
        huge ? static_cast<uint8_t*>(
                   ::operator new[](size, std::align_val_t{HugePage}, std::nothrow))
             : new (std::nothrow) uint8_t[size],
        ImageBufferRelease{huge});
    if (!buffer) {
      ReleaseRegionBuffers();
      return false;
    }
#if defined(__linux__)
    // The length is rounded down to whole huge pages: a 5 MiB buffer gets the hint for its first 4
    // MiB.
    if (huge) ::madvise(buffer.get(), size / HugePage * HugePage, MADV_HUGEPAGE);  // a hint
#endif
    const size_t imageBytes = size - BytesPerAddress;
    if (BytesPerAddress == 2) {
      for (size_t offset = 0; offset < imageBytes; ++offset) {
        buffer[offset] = BlankByte(offset, BytesPerAddress);
      }
    } else {
      std::fill_n(buffer.get(), imageBytes, uint8_t{0xFF});
    }
    std::fill_n(buffer.get() + imageBytes, BytesPerAddress, uint8_t{0});
    RegionBuffers[index].Size = size;
    RegionBuffers[index].Data = std::move(buffer);
  }
  return true;
}
