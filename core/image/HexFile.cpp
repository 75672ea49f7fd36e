#include "core/image/HexFile.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "core/image/HexFields.h"
#include "core/image/HexLineSplitter.h"
#include "core/image/HexRecordReader.h"
#include "core/image/HexTextSource.h"

using hex_reader::LineSplitter;
using hex_reader::RecordReader;
using hex_reader::TextSource;

namespace {

#ifdef _WIN32
// Binary mode: the C runtime must not turn CR LF into LF. The name is 8-bit text in the
// system's ANSI code page, as the program's own names are.
constexpr int OpenFlags = O_RDONLY | O_BINARY;
#else
constexpr int OpenFlags = O_RDONLY | O_CLOEXEC;
#endif

}  // namespace

const char* HexLoadErrorText(HexLoadResult result) {
  switch (result) {
    case hrLoaded:
      return "";
    case hrCannotOpen:
      return "Unable to open Hex file.";
    case hrLineError:
      return "Hex file error (1).";
    case hrChecksumError:
      return "Hex file checksum error (2).";
  }
  return "";
}

uint32_t HexToInt(std::string_view text) {
  return hex_reader::FieldValue(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

namespace {
std::atomic<uint64_t> TextsRead = 0;
}  // namespace

uint64_t HexTextsRead() {
  return TextsRead.load();
}

HexLoadResult LoadHexStream(const HexByteSource& source, MemoryMap& map,
                            HexLoadObserver* observer) {
  TextsRead.fetch_add(1);
  TextSource text(source);
  RecordReader reader(map, observer);
  LineSplitter lines(text);
  return lines.ReadLines(reader);
}

HexRecords ReadHexRecords(const HexByteSource& source,
                          const std::function<void(std::span<const uint8_t>)>& onBytes) {
  TextsRead.fetch_add(1);
  HexRecords records;
  const HexByteSource counted = [&](std::span<uint8_t> room) -> ptrdiff_t {
    const ptrdiff_t got = source(room);
    if (got > 0) {
      records.FileSize += static_cast<uint64_t>(got);
      if (onBytes) onBytes(room.first(static_cast<size_t>(got)));
    }
    return got;
  };
  TextSource text(counted);
  MemoryMap noMap;
  RecordReader reader(noMap, nullptr, &records);
  LineSplitter lines(text);
  records.Result = lines.ReadLines(reader);
  return records;
}

HexRecords ReadHexTextRecords(std::span<const uint8_t> fileBytes) {
  return ReadHexRecords([&fileBytes](std::span<uint8_t> room) -> ptrdiff_t {
    const size_t count = std::min(room.size(), fileBytes.size());
    std::copy_n(fileBytes.begin(), count, room.begin());
    fileBytes = fileBytes.subspan(count);
    return static_cast<ptrdiff_t>(count);
  });
}

HexLoadResult PlaceHexRecords(const HexRecords& records, MemoryMap& map,
                              HexLoadObserver* observer) {
  RecordReader reader(map, observer);
  const std::span<const uint8_t> bytes(records.Bytes);
  for (const HexRecords::Record& record : records.Records) {
    reader.Replay(record, bytes.subspan(record.Offset, record.Held));
  }
  return records.Result;
}

namespace {
// One read of an open file: what there is, up to `room`; on a pipe the reader goes on with what
// has come so far. -1 when the file cannot be read.
ptrdiff_t ReadSome(int file, std::span<uint8_t> room) {
  const auto size = static_cast<unsigned>(std::min<size_t>(room.size(), INT_MAX));
  while (true) {
    const auto got = ::read(file, room.data(), size);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}
}  // namespace

HexLoadResult LoadHexImage(const std::string& path, MemoryMap& map, HexLoadObserver* observer) {
  const int file = ::open(path.c_str(), OpenFlags);
  if (file < 0) return hrCannotOpen;
  const HexLoadResult result = LoadHexStream(
      [file](std::span<uint8_t> room) { return ReadSome(file, room); }, map, observer);
  ::close(file);
  return result;
}

HexLoadResult LoadHexText(std::span<const uint8_t> fileBytes, MemoryMap& map,
                          HexLoadObserver* observer) {
  const auto read = [&fileBytes](std::span<uint8_t> room) -> ptrdiff_t {
    const size_t count = std::min(room.size(), fileBytes.size());
    std::copy_n(fileBytes.begin(), count, room.begin());
    fileBytes = fileBytes.subspan(count);
    return static_cast<ptrdiff_t>(count);
  };
  return LoadHexStream(read, map, observer);
}

HexRecords ReadHexFileRecords(const std::string& path,
                              const std::function<void(std::span<const uint8_t>)>& onBytes,
                              uint64_t limit) {
  const int file = ::open(path.c_str(), OpenFlags);
  if (file < 0) return {hrCannotOpen, {}, {}, 0};
  uint64_t taken = 0;
  bool tooLong = false;
  const HexByteSource read = [&](std::span<uint8_t> room) -> ptrdiff_t {
    if (taken >= limit) {
      // One byte more tells a file of exactly `limit` bytes from a longer one.
      uint8_t probe = 0;
      tooLong = ReadSome(file, std::span(&probe, 1)) > 0;
      return 0;
    }
    const ptrdiff_t got = ReadSome(
        file, room.first(static_cast<size_t>(std::min<uint64_t>(room.size(), limit - taken))));
    if (got > 0) taken += static_cast<uint64_t>(got);
    return got;
  };
  HexRecords records = ReadHexRecords(read, onBytes);
  ::close(file);
  records.TooLong = tooLong;
  return records;
}

std::optional<std::vector<uint8_t>> ReadHexFileBytes(const std::string& path) {
  const int file = ::open(path.c_str(), OpenFlags);
  if (file < 0) return std::nullopt;
  // The reader itself decides where the text ends (its end, a NUL, a bad line): keeping what it
  // took, and no more, gives the same outcome in every map, and an endless input ends as it does.
  std::vector<uint8_t> bytes;
  bool failed = false;
  const auto read = [&](std::span<uint8_t> room) {
    const ptrdiff_t got = ReadSome(file, room);
    if (got > 0) bytes.insert(bytes.end(), room.begin(), room.begin() + got);
    failed = failed || got < 0;
    return got;
  };
  MemoryMap noMap;
  LoadHexStream(read, noMap);
  ::close(file);
  if (failed) return std::nullopt;
  return bytes;
}
