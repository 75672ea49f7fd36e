#pragma once
// The record reader of the HEX reader: reads one line's record, checks it and places its data
// into the image buffers of a memory map (or records it in a record list). Not part of the
// reader's interface (HexFile.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

namespace hex_reader {

// A region's place in HEX byte addresses, worked out once per file.
struct RegionView {
  uint8_t* Buffer = nullptr;
  uint64_t Begin = 0;     // first HEX byte address the region holds
  uint64_t End = 0;       // one past its last
  uint64_t Writable = 0;  // buffer bytes the reader may write: through the spare unit
  bool TakesHead = false;
};

class RecordReader {
 public:
  RecordReader(MemoryMap& map, HexLoadObserver* observer, HexRecords* recording = nullptr);
  // Places one record of a record list, as reading its line placed it.
  void Replay(const HexRecords::Record& record, std::span<const uint8_t> held);

  // Reads one trimmed, non-empty line, its fields taken as far as the line reaches. Returns
  // hrLoaded when reading goes on.
  HexLoadResult ReadLine(const uint8_t* text, size_t length);
  // Reads the line at `text` if it is a record in the usual form: hex digits only, the length
  // its byte count gives, then a line break or `end`, where the text ends or at least one
  // character after the longest such record. Returns its length, or 0 without having read
  // anything when the line has any other form.
  size_t ReadPlainRecord(const uint8_t* text, const uint8_t* end, HexLoadResult& result);

 private:
  HexLoadResult UseRecord(const uint8_t* text, size_t length, uint64_t byteCount, uint32_t sum,
                          uint32_t checksum, uint32_t recordType, uint32_t address);
  void PlaceData(uint32_t address, uint64_t byteCount);
  void PlaceTwoByteUnits(size_t regionIndex, uint64_t address, uint64_t count);
  void Written(size_t region, uint64_t offset, uint64_t count) const {
    if (Observer != nullptr) Observer->BytesWritten(static_cast<uint8_t>(region), offset, count);
  }
  uint8_t DataByte(uint64_t index) const { return index < Data.size() ? Data[index] : 0; }

  std::array<RegionView, RegionSlots> Regions{};
  size_t Count;
  bool TwoByteUnits;
  HexLoadObserver* Observer;
  HexRecords* Recording;
  uint32_t UpperAddress = 0;
  // Data bytes of the current record that its line holds; the ones after them are 0.
  std::vector<uint8_t> Data;
};

}  // namespace hex_reader
