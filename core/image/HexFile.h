#pragma once
// The Intel HEX reader: places the data records of a HEX file into the image buffers of a
// memory map whose buffers have already been allocated and blanked. The file is read as a
// stream, line by line through one text buffer of bounded size (64 KiB, up to 2.2 MB for a line
// longer than 32 KiB), so memory stays bounded whatever the file's size; records are placed as
// they are read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
// be opened. No bound and no check of a file changed while read: a file for a device is read by
// ReadAcceptedHexFile, and this is for the reader's own tests and bench.
HexLoadResult LoadHexImage(const std::string& path, MemoryMap& map,
                           HexLoadObserver* observer = nullptr);

// The data records of a HEX file as the reader took them, in file order, each with the bytes its
// line held: for a front end that reads the file once and places it into several maps (one per
// device). Placing them gives every map exactly what reading the file into it would give, the
// error included: Result, and the records before the line that caused it.
struct HexRecords {
  HexLoadResult Result = hrLoaded;
  struct Record {
    uint32_t Address = 0;    // the HEX byte address of the record's first byte
    uint16_t ByteCount = 0;  // its byte-count field
    uint16_t Held = 0;       // the data bytes its line holds (fewer on a short line)
    size_t Offset = 0;       // of those bytes in Bytes
  };
  std::vector<Record> Records;
  std::vector<uint8_t> Bytes;
  // The file's own bytes read (before any decoding), and their SHA-256 where asked for.
  uint64_t FileSize = 0;
  // An end-of-file record (type 0x01) passed its checksum: a file cut off at a line's end has
  // none.
  bool EndRecord = false;
  // The input went on past the bound it was read with; the records are the ones before it.
  bool TooLong = false;
};

// The most HEX text a file read for a device is taken from: far more than any memory map of the
// device takes (a full 16-byte data record is 44 characters for 16 bytes), far less than a
// machine's memory.
constexpr uint64_t MaxHexTextBytes = uint64_t{64} << 20;

// The bound every front end puts on a HEX file, as one function for those that take the text in
// pieces (the page).
constexpr uint64_t HexTextBound() {
  return MaxHexTextBytes;
}

// How a HEX file was taken in by ReadAcceptedHexFile.
enum HexAcceptance {
  haAccepted,
  haCannotOpen,  // it cannot be opened or read
  haTooLong,     // it goes on past the bound
  haChanged,     // it changed while it was read, twice in a row
};

// A HEX file read once into memory. Bytes are exactly what was read: what is placed into the
// map, and what a log's digest covers.
struct AcceptedHexFile {
  HexAcceptance Result = haAccepted;
  std::vector<uint8_t> Bytes;  // empty unless haAccepted
};

// Reads the file at `path` whole, at most `limit` bytes of it; a device or a pipe up to its first
// NUL, where the reader would stop. A regular file is looked at before
// and after (its size, its times to the nanosecond, its inode, and what the name leads to then):
// a file saved while it was read is read once more, and refused with haChanged when it changes
// again, so that a mixture of two versions is never placed. `betweenChecks`, when given, is
// called with the attempt (0, 1) after the bytes are read and before the second look (tests).
AcceptedHexFile ReadAcceptedHexFile(const std::string& path, uint64_t limit = MaxHexTextBytes,
                                    const std::function<void(int attempt)>& betweenChecks = {});

// The refusal of a file that is not haAccepted, naming it as `name`: "Unable to open Hex
// file.", "NAME goes on past 64 MiB of text, ..." (the bound it was read with), "NAME changed
// while it was read, twice ...". Empty for haAccepted.
std::string HexAcceptanceText(HexAcceptance result, const std::string& name,
                              uint64_t limit = MaxHexTextBytes);

// Reads the input once into a record list; Result as LoadHexStream gives it. `onBytes`, when
// given, sees every byte read from the input, in order (to hash the file).
HexRecords ReadHexRecords(const HexByteSource& source,
                          const std::function<void(std::span<const uint8_t>)>& onBytes = {});

// The same for the file at `path` (for tests: a file for a device is read by ReadAcceptedHexFile),
// at most `limit` bytes of it: an input that goes on past that
// (an endless pipe, a giant file) sets TooLong, with the records before the cut. hrCannotOpen with
// no records when it cannot be opened.
HexRecords ReadHexFileRecords(const std::string& path,
                              const std::function<void(std::span<const uint8_t>)>& onBytes = {},
                              uint64_t limit = MaxHexTextBytes);

// The same for the file's bytes already in memory.
HexRecords ReadHexTextRecords(std::span<const uint8_t> fileBytes);

// The same reading for a file whose bytes come in pieces, pushed as they arrive (the page reads a
// file in slices): the records, the result and the bound are what ReadHexRecords gives for the
// whole file, wherever it is cut (inside a line, a line end or a character included). A front
// end neither cuts the text at lines nor writes records of its own.
class HexFeed {
 public:
  // At most `limit` bytes are read; a file that goes on past them sets TooLong, with the records
  // before the cut, as ReadHexFileRecords does.
  explicit HexFeed(uint64_t limit = HexTextBound());
  ~HexFeed();
  HexFeed(const HexFeed&) = delete;
  HexFeed& operator=(const HexFeed&) = delete;

  // Reads the next bytes of the file. False once reading is over (a bad line, a NUL, the bound
  // passed): what is pushed after that is counted in FileSize and not read. A line is read once
  // enough text has come after it, so that word may come with a later push or with Finish.
  bool Push(std::span<const uint8_t> bytes);
  // The file has ended: reads what is left and hands over the records. The feed takes nothing
  // after this.
  HexRecords Finish();

 private:
  struct Reading;
  std::unique_ptr<Reading> Read;
};

// Places `records` into the buffers of `map` as LoadHexStream places the file they came from,
// telling `observer` the same; returns their Result.
HexLoadResult PlaceHexRecords(const HexRecords& records, MemoryMap& map,
                              HexLoadObserver* observer = nullptr);

namespace hex_reader {
class RecordReader;
}

// PlaceHexRecords a few records at a time, for a front end that hands its thread back between
// them (the page): the same placement, the same buffers and observer calls in the end. `records`
// and `map` must outlive it, and the map's buffers stay where they are meanwhile.
class HexRecordPlacer {
 public:
  HexRecordPlacer(const HexRecords& records, MemoryMap& map, HexLoadObserver* observer = nullptr);
  ~HexRecordPlacer();
  HexRecordPlacer(const HexRecordPlacer&) = delete;
  HexRecordPlacer& operator=(const HexRecordPlacer&) = delete;

  // Places up to `count` more records; true once every record is placed.
  bool PlaceSome(size_t count);
  // The records' Result, as PlaceHexRecords returns it.
  HexLoadResult Result() const { return Records.Result; }

 private:
  const HexRecords& Records;
  std::unique_ptr<hex_reader::RecordReader> Reader;
  size_t Next = 0;
};

// How many times any HEX text has been read (parsed) in this process: a run that must read its
// file once can be held to it.
uint64_t HexTextsRead();

// The same for the file's bytes already in memory: hrCannotOpen only when memory for the text
// buffer is lacking.
HexLoadResult LoadHexText(std::span<const uint8_t> fileBytes, MemoryMap& map,
                          HexLoadObserver* observer = nullptr);
