#pragma once
// What one placement of a HEX file into a memory map's buffers set: counted while the file is
// placed, so a download, --check and --verify never place the file a second time to find out.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

class ImagePlacement final : public HexLoadObserver {
 public:
  // For a map whose buffers are allocated: the counts cover those buffers.
  explicit ImagePlacement(const MemoryMap& map);

  void DataRecord(uint64_t byteCount) override { DataBytes += byteCount; }
  void BytesWritten(uint8_t region, uint64_t offset, uint64_t count) override;

  // Bytes of region `region`'s buffer set at least once (a byte written twice counts once).
  uint64_t Placed(uint8_t region) const;
  // The first of bytes [offset, offset + count) of region `region`'s buffer set already; none
  // when none is.
  std::optional<uint64_t> FirstWritten(uint8_t region, uint64_t offset, uint64_t count) const;
  // Bytes set in the regions a download programs: every region of `map` whose type is not 3.
  uint64_t ProgrammedBytes(const MemoryMap& map) const;

  // Data bytes of all data records, placed or not.
  uint64_t DataBytes = 0;
  // ProgrammedBytes of the HEX file alone, taken before anything was placed besides it
  // (PlaceImageAdditions); none while the file alone is placed. A file that places nothing is
  // refused whatever is placed besides it.
  std::optional<uint64_t> ProgrammedFileBytes;
  uint64_t FileBytesProgrammed(const MemoryMap& map) const {
    return ProgrammedFileBytes.value_or(ProgrammedBytes(map));
  }

 private:
  // One bit per buffer byte.
  std::array<std::vector<uint64_t>, RegionSlots> Written;
};
