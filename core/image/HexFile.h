#pragma once
// The Intel HEX reader: places the data records of a HEX file into the image buffers of a
// memory map whose buffers have already been allocated and blanked. The file is read as a
// stream, line by line through one text buffer of bounded size (64 KiB, up to 2.2 MB for a line
// longer than 32 KiB), so memory stays bounded whatever the file's size; records are placed as
// they are read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/MemoryMap.h"

enum HexLoadResult { hrLoaded, hrCannotOpen, hrLineError, hrChecksumError };

// The error box text of a failed load: "Unable to open Hex file.", "Hex file error (1).",
// "Hex file checksum error (2)."; an empty string for hrLoaded.
const char* HexLoadErrorText(HexLoadResult result);

// Value of a record field: hex digits in either case; any other character counts as its code
// (signed 8-bit) minus 48, modulo 65536. Sum and weight wrap at 2^32, so only the last eight
// characters count. An empty text gives 0.
uint32_t HexToInt(std::string_view text);

// Where the file's bytes come from: fills `room` with the next bytes and returns how many (at
// least 1 while any are left), 0 at the end of the input, or -1 when the input cannot be read.
using HexByteSource = std::function<ptrdiff_t(std::span<uint8_t> room)>;

// Told what a load does, for callers that account for it (--check). Calls come in file order.
class HexLoadObserver {
 public:
  HexLoadObserver() = default;
  HexLoadObserver(const HexLoadObserver&) = delete;
  HexLoadObserver& operator=(const HexLoadObserver&) = delete;
  virtual ~HexLoadObserver() = default;

  // A data record (type 0x00) passed its checksum; `byteCount` is its byte-count field, whether
  // or not its bytes found a place.
  virtual void DataRecord(uint64_t byteCount) = 0;
  // Bytes [offset, offset + count) of region `region`'s buffer were written.
  virtual void BytesWritten(uint8_t region, uint64_t offset, uint64_t count) = 0;
};

// Reads the input into the buffers of `map`. Returns hrLineError or hrChecksumError at the
// first bad line, keeping what the lines before it stored; hrCannotOpen when the input cannot
// be read: with nothing stored when its first read fails, while a later failure may leave
// records read before it stored; hrLoaded otherwise, also when nothing was stored. Reading ends
// at the input's end, at the first NUL character, or at the first error.
HexLoadResult LoadHexStream(const HexByteSource& source, MemoryMap& map,
                            HexLoadObserver* observer = nullptr);

// The same for the file at `path`; hrCannotOpen, with nothing stored, also when the file cannot
// be opened.
HexLoadResult LoadHexImage(const std::string& path, MemoryMap& map,
                           HexLoadObserver* observer = nullptr);

// The bytes of the file at `path`, read as LoadHexImage reads them: for a front end that reads
// the file once and loads it into several maps. None when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadHexFileBytes(const std::string& path);

// The same for the file's bytes already in memory: hrCannotOpen only when memory for the text
// buffer is lacking.
HexLoadResult LoadHexText(std::span<const uint8_t> fileBytes, MemoryMap& map,
                          HexLoadObserver* observer = nullptr);
