// Placement: where a record's data lands in the image buffers, with the fixed head and the
// kept bytes of a map with two bytes per address unit.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/image/HexRecordReader.h"

namespace hex_reader {

namespace {

// With two bytes per address unit the image starts with a fixed six-byte head; the file's own
// first six bytes belong to the region at device address 0x1400 instead, whose own first
// addresses (HEX bytes 0x2800 to 0x2805) the file must not overwrite.
constexpr uint64_t HeadBytes = 6;
constexpr std::array<uint8_t, HeadBytes> HeadPattern = {0x00, 0x04, 0x04, 0x00, 0x00, 0x00};
constexpr uint32_t HeadCopyStart = 0x1400;
constexpr uint64_t KeptBytesBegin = uint64_t{HeadCopyStart} * 2;
constexpr uint64_t KeptBytesEnd = KeptBytesBegin + HeadBytes;

}  // namespace

RecordReader::RecordReader(MemoryMap& map, HexLoadObserver* observer, HexRecords* recording)
    : Count(std::min<size_t>(map.RegionCount, RegionSlots)),
      TwoByteUnits(map.BytesPerAddress == 2),
      Observer(observer),
      Recording(recording) {
  const uint64_t bytesPerAddress = map.BytesPerAddress;
  for (size_t index = 0; index < Count; ++index) {
    const auto slot = static_cast<uint8_t>(index);
    const std::span<uint8_t> buffer = map.GetRegionBuffer(slot);
    if (buffer.empty()) continue;  // holds nothing
    const MemoryRegion& region = map.Regions[index];
    RegionView& view = Regions[index];
    view.Buffer = buffer.data();
    view.Begin = region.StartAddress * bytesPerAddress;
    view.End = RegionEnd(region) * bytesPerAddress;
    view.Writable = std::min<uint64_t>(map.RegionBufferSize(slot), buffer.size());
    view.TakesHead = region.StartAddress == HeadCopyStart;
  }
  Data.reserve(256);
}

void RecordReader::PlaceData(uint32_t address, uint64_t byteCount) {
  if (Recording != nullptr) {
    Recording->Records.push_back({address, static_cast<uint16_t>(byteCount),
                                  static_cast<uint16_t>(Data.size()), Recording->Bytes.size()});
    Recording->Bytes.insert(Recording->Bytes.end(), Data.begin(), Data.end());
  }
  // The record's first byte alone picks the region; what runs past it is dropped.
  for (size_t index = 0; index < Count; ++index) {
    const RegionView& region = Regions[index];
    if (address < region.Begin || address >= region.End) continue;

    const uint64_t offset = address - region.Begin;
    const uint64_t count =
        offset < region.Writable ? std::min(byteCount, region.Writable - offset) : 0;
    if (TwoByteUnits &&
        (address < HeadBytes || (address < KeptBytesEnd && address + count > KeptBytesBegin))) {
      PlaceTwoByteUnits(index, address, count);
      return;
    }
    const uint64_t fromLine = std::min<uint64_t>(count, Data.size());
    uint8_t* target = region.Buffer + offset;
    if (fromLine > 0) std::memcpy(target, Data.data(), static_cast<size_t>(fromLine));
    if (count > fromLine) std::memset(target + fromLine, 0, static_cast<size_t>(count - fromLine));
    if (count > 0) Written(index, offset, count);
    return;
  }
}

void RecordReader::PlaceTwoByteUnits(size_t regionIndex, uint64_t address, uint64_t count) {
  const RegionView& region = Regions[regionIndex];
  const uint64_t offset = address - region.Begin;
  for (uint64_t index = 0; index < count; ++index) {
    const uint64_t byteAddress = address + index;
    const uint8_t value = DataByte(index);
    if (byteAddress < HeadBytes) {
      // The head goes to the record's own byte positions, not to the byte's address.
      if (index < region.Writable) {
        region.Buffer[index] = HeadPattern[byteAddress];
        Written(regionIndex, index, 1);
      }
      for (size_t other = 0; other < Count; ++other) {
        const RegionView& copy = Regions[other];
        if (copy.TakesHead && byteAddress < copy.Writable) {
          copy.Buffer[byteAddress] = value;
          Written(other, byteAddress, 1);
        }
      }
    } else if (byteAddress < KeptBytesBegin || byteAddress >= KeptBytesEnd) {
      region.Buffer[offset + index] = value;
      Written(regionIndex, offset + index, 1);
    }
  }
}

}  // namespace hex_reader
