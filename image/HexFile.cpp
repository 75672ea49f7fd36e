#include "HexFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// With two bytes per address unit the image starts with a fixed six-byte head; the file's own
// first six bytes belong to the region at device address 0x1400 instead, whose own first
// addresses (HEX bytes 0x2800 to 0x2805) the file must not overwrite.
constexpr uint64_t HeadBytes = 6;
constexpr std::array<uint8_t, HeadBytes> HeadPattern = {0x00, 0x04, 0x04, 0x00, 0x00, 0x00};
constexpr uint32_t HeadCopyStart = 0x1400;
constexpr uint64_t KeptBytesBegin = uint64_t{HeadCopyStart} * 2;
constexpr uint64_t KeptBytesEnd = KeptBytesBegin + HeadBytes;

constexpr uint32_t RecordData = 0x00;
constexpr uint32_t RecordUpperAddress = 0x04;

// HexToInt's value of every 8-bit character.
constexpr std::array<uint32_t, 256> DigitValues = [] {
  std::array<uint32_t, 256> values{};
  for (int code = 0; code < 256; ++code) {
    const int signedCode = code < 128 ? code : code - 256;
    int value = (signedCode - '0') & 0xFFFF;
    if (code >= 'A' && code <= 'F') value = code - 'A' + 10;
    if (code >= 'a' && code <= 'f') value = code - 'a' + 10;
    values[static_cast<size_t>(code)] = static_cast<uint32_t>(value);
  }
  return values;
}();

// Hex digit value of every character, NotHex for the others.
constexpr uint8_t NotHex = 0x10;
constexpr std::array<uint8_t, 256> Nibbles = [] {
  std::array<uint8_t, 256> nibbles{};
  nibbles.fill(NotHex);
  for (int digit = 0; digit < 16; ++digit) {
    nibbles[static_cast<unsigned char>("0123456789ABCDEF"[digit])] = static_cast<uint8_t>(digit);
    nibbles[static_cast<unsigned char>("0123456789abcdef"[digit])] = static_cast<uint8_t>(digit);
  }
  return nibbles;
}();

bool IsLineBreak(uint8_t character) {
  return character == '\n' || character == '\r' || character == '\0';
}

uint32_t FieldValue(const uint8_t* text, size_t length) {
  uint32_t sum = 0;
  uint32_t weight = 1;
  // From the ninth character from the right on the weight is 2^32, that is 0.
  const size_t first = length > 8 ? length - 8 : 0;
  for (size_t index = length; index > first; --index) {
    sum += DigitValues[text[index - 1]] * weight;
    weight <<= 4;
  }
  return sum;
}

// HexToInt of characters [first, first + count) of a line, clipped to the line.
uint32_t FieldOfLine(const uint8_t* text, size_t length, uint64_t first, uint64_t count) {
  if (first >= length) return 0;
  return FieldValue(text + first, static_cast<size_t>(std::min<uint64_t>(count, length - first)));
}

// The value of byte `index` of a line (index 0 is the byte count), its two characters following
// the colon, clipped to the line.
uint32_t ByteOfLine(const uint8_t* text, size_t length, uint64_t index) {
  return FieldOfLine(text, length, 2 * index + 1, 2);
}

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
  explicit RecordReader(MemoryMap& map);

  // Reads one trimmed, non-empty line, its fields taken as far as the line reaches. Returns
  // hrLoaded when reading goes on.
  HexLoadResult ReadLine(const uint8_t* text, size_t length);
  // Reads the line at `text` if it is a record in the usual form: hex digits only, the length
  // its byte count gives, then a line break or the end of the text. Returns its length, or 0
  // without having read anything when the line has any other form.
  size_t ReadPlainRecord(const uint8_t* text, const uint8_t* end, HexLoadResult& result);

 private:
  HexLoadResult UseRecord(const uint8_t* text, size_t length, uint64_t byteCount, uint32_t sum,
                          uint32_t checksum, uint32_t recordType, uint32_t address);
  void PlaceData(uint32_t address, uint64_t byteCount);
  void PlaceTwoByteUnits(const RegionView& region, uint64_t address, uint64_t count);
  uint8_t DataByte(uint64_t index) const { return index < Data.size() ? Data[index] : 0; }

  std::array<RegionView, RegionSlots> Regions{};
  size_t Count;
  bool TwoByteUnits;
  uint32_t UpperAddress = 0;
  // Data bytes of the current record that its line holds; the ones after them are 0.
  std::vector<uint8_t> Data;
};

RecordReader::RecordReader(MemoryMap& map)
    : Count(std::min<size_t>(map.RegionCount, RegionSlots)),
      TwoByteUnits(map.BytesPerAddress == 2) {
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

HexLoadResult RecordReader::ReadLine(const uint8_t* text, size_t length) {
  if (text[0] != ':') return hrLineError;

  const uint64_t byteCount = ByteOfLine(text, length, 0);
  const uint64_t checkedBytes = byteCount + 4;  // count, address (two), type, data
  const uint64_t lineBytes = std::min<uint64_t>(checkedBytes, length / 2);  // half ones too
  Data.resize(lineBytes > 4 ? static_cast<size_t>(lineBytes - 4) : 0);
  uint32_t sum = 0;
  for (uint64_t index = 0; index < lineBytes; ++index) {
    const uint32_t value = ByteOfLine(text, length, index);
    sum += value;
    if (index >= 4) Data[static_cast<size_t>(index - 4)] = static_cast<uint8_t>(value);
  }
  return UseRecord(text, length, byteCount, sum, ByteOfLine(text, length, checkedBytes),
                   ByteOfLine(text, length, 3), FieldOfLine(text, length, 3, 4));
}

size_t RecordReader::ReadPlainRecord(const uint8_t* text, const uint8_t* end,
                                     HexLoadResult& result) {
  const auto available = static_cast<size_t>(end - text);
  constexpr size_t MinLength = 11;  // colon, count, address, type, checksum
  if (text[0] != ':' || available < MinLength) return 0;
  const uint32_t countHigh = Nibbles[text[1]];
  const uint32_t countLow = Nibbles[text[2]];
  if (((countHigh | countLow) & NotHex) != 0) return 0;
  const size_t byteCount = countHigh << 4 | countLow;
  const size_t length = MinLength + 2 * byteCount;
  if (length > available || (length < available && !IsLineBreak(text[length]))) return 0;

  uint32_t notHex = 0;
  auto byteAt = [&](const uint8_t* digits) {
    const uint32_t high = Nibbles[digits[0]];
    const uint32_t low = Nibbles[digits[1]];
    notHex |= high | low;
    return high << 4 | low;
  };
  const uint32_t addressHigh = byteAt(text + 3);
  const uint32_t addressLow = byteAt(text + 5);
  const uint32_t recordType = byteAt(text + 7);
  uint32_t sum = static_cast<uint32_t>(byteCount) + addressHigh + addressLow + recordType;
  Data.resize(byteCount);
  for (size_t index = 0; index < byteCount; ++index) {
    const uint32_t value = byteAt(text + 9 + 2 * index);
    sum += value;
    Data[index] = static_cast<uint8_t>(value);
  }
  const uint32_t checksum = byteAt(text + length - 2);
  if ((notHex & NotHex) != 0) return 0;

  result =
      UseRecord(text, length, byteCount, sum, checksum, recordType, addressHigh << 8 | addressLow);
  return length;
}

HexLoadResult RecordReader::UseRecord(const uint8_t* text, size_t length, uint64_t byteCount,
                                      uint32_t sum, uint32_t checksum, uint32_t recordType,
                                      uint32_t address) {
  // Every record type is checked, also the ones that are then ignored.
  if (static_cast<uint8_t>(0u - sum) != checksum) return hrChecksumError;
  if (recordType == RecordUpperAddress) {
    UpperAddress = FieldOfLine(text, length, 9, 2 * byteCount);
  } else if (recordType == RecordData) {
    PlaceData(UpperAddress * 65536u + address, byteCount);
  }
  return hrLoaded;
}

void RecordReader::PlaceData(uint32_t address, uint64_t byteCount) {
  // The record's first byte alone picks the region; what runs past it is dropped.
  for (size_t index = 0; index < Count; ++index) {
    const RegionView& region = Regions[index];
    if (address < region.Begin || address >= region.End) continue;

    const uint64_t offset = address - region.Begin;
    const uint64_t count =
        offset < region.Writable ? std::min(byteCount, region.Writable - offset) : 0;
    if (TwoByteUnits &&
        (address < HeadBytes || (address < KeptBytesEnd && address + count > KeptBytesBegin))) {
      PlaceTwoByteUnits(region, address, count);
      return;
    }
    const uint64_t fromLine = std::min<uint64_t>(count, Data.size());
    uint8_t* target = region.Buffer + offset;
    if (fromLine > 0) std::memcpy(target, Data.data(), static_cast<size_t>(fromLine));
    std::memset(target + fromLine, 0, static_cast<size_t>(count - fromLine));
    return;
  }
}

void RecordReader::PlaceTwoByteUnits(const RegionView& region, uint64_t address, uint64_t count) {
  const uint64_t offset = address - region.Begin;
  for (uint64_t index = 0; index < count; ++index) {
    const uint64_t byteAddress = address + index;
    const uint8_t value = DataByte(index);
    if (byteAddress < HeadBytes) {
      // The head goes to the record's own byte positions, not to the byte's address.
      if (index < region.Writable) region.Buffer[index] = HeadPattern[byteAddress];
      for (size_t other = 0; other < Count; ++other) {
        const RegionView& copy = Regions[other];
        if (copy.TakesHead && byteAddress < copy.Writable) copy.Buffer[byteAddress] = value;
      }
    } else if (byteAddress < KeptBytesBegin || byteAddress >= KeptBytesEnd) {
      region.Buffer[offset + index] = value;
    }
  }
}

// Splits 8-bit text into lines at CR, LF or CR LF, trims characters 0 to 32 at both ends and
// reads every line that is left non-empty. A NUL ends the text.
HexLoadResult ReadLines(const uint8_t* text, size_t size, RecordReader& reader) {
  const uint8_t* position = text;
  const uint8_t* const end = text + size;
  while (position < end) {
    // Line ends are trimmed like blanks: empty lines are skipped anyway.
    while (*position <= ' ') {
      if (*position == '\0') return hrLoaded;
      if (++position == end) return hrLoaded;
    }
    HexLoadResult result = hrLoaded;
    if (const size_t length = reader.ReadPlainRecord(position, end, result); length != 0) {
      if (result != hrLoaded) return result;
      position += length;
      continue;
    }
    const uint8_t* const lineBegin = position;
    while (position < end && !IsLineBreak(*position)) ++position;
    const uint8_t* lineEnd = position;
    while (lineEnd[-1] <= ' ') --lineEnd;  // stops at lineBegin, which is above ' '
    result = reader.ReadLine(lineBegin, static_cast<size_t>(lineEnd - lineBegin));
    if (result != hrLoaded) return result;
  }
  return hrLoaded;
}

// Text in other encodings becomes 8-bit text: code points up to 255 keep their code (the 8-bit
// character set is Latin-1), others and malformed sequences become one '?' each. The copy ends
// at a NUL character.
constexpr uint8_t Unrepresentable = '?';

void AppendCodePoint(std::vector<uint8_t>& text, uint32_t codePoint) {
  text.push_back(codePoint <= 0xFF ? static_cast<uint8_t>(codePoint) : Unrepresentable);
}

std::vector<uint8_t> DecodeUtf8(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> text;
  text.reserve(bytes.size());
  size_t index = 0;
  while (index < bytes.size()) {
    const uint8_t lead = bytes[index++];
    if (lead == 0) break;
    if (lead < 0x80) {
      text.push_back(lead);
      continue;
    }
    // Well-formed sequences only: no overlong forms, no surrogates, nothing above U+10FFFF. A
    // malformed sequence gives one '?' for its longest well-formed start.
    size_t trailing = 0;
    uint32_t codePoint = 0;
    uint8_t secondMin = 0x80;
    uint8_t secondMax = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      codePoint = lead & 0x0Fu;
      if (lead == 0xE0) secondMin = 0xA0;
      if (lead == 0xED) secondMax = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      codePoint = lead & 0x07u;
      if (lead == 0xF0) secondMin = 0x90;
      if (lead == 0xF4) secondMax = 0x8F;
    } else {
      text.push_back(Unrepresentable);
      continue;
    }
    size_t taken = 0;
    while (taken < trailing && index < bytes.size()) {
      const uint8_t next = bytes[index];
      const uint8_t low = taken == 0 ? secondMin : 0x80;
      const uint8_t high = taken == 0 ? secondMax : 0xBF;
      if (next < low || next > high) break;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
      ++index;
      ++taken;
    }
    AppendCodePoint(text, taken == trailing ? codePoint : 0xFFFD);
  }
  return text;
}

std::vector<uint8_t> DecodeUtf16(std::span<const uint8_t> bytes, bool bigEndian) {
  std::vector<uint8_t> text;
  text.reserve(bytes.size() / 2);
  auto unitAt = [&](size_t index) -> uint32_t {
    const uint32_t first = bytes[2 * index];
    const uint32_t second = bytes[2 * index + 1];
    return bigEndian ? (first << 8) | second : (second << 8) | first;
  };
  const size_t units = bytes.size() / 2;  // an odd last byte is no character
  for (size_t index = 0; index < units; ++index) {
    const uint32_t unit = unitAt(index);
    if (unit == 0) break;
    // A surrogate pair is one character, so it gives one '?' like any character above 255.
    if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < units) {
      const uint32_t next = unitAt(index + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) ++index;
    }
    AppendCodePoint(text, unit);
  }
  return text;
}

bool StartsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The bytes of a whole file, in an anonymous mapping that may use huge pages: for files of
// tens of MiB, faulting in 4 KiB pages costs more than the parse.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { Release(); }

  // False when the file cannot be opened or read, or memory for it is lacking.
  bool Read(const std::string& path);
  std::span<const uint8_t> Bytes() const { return {Data, Size}; }

 private:
  bool Reserve(size_t capacity);
  void Release();

  uint8_t* Data = nullptr;
  size_t Size = 0;
  size_t Capacity = 0;
};

bool FileBytes::Reserve(size_t capacity) {
  constexpr size_t HugePage = size_t{2} << 20;
  if (capacity > SIZE_MAX - HugePage) return false;
  capacity = (capacity + HugePage - 1) / HugePage * HugePage;
  void* mapped =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  ::madvise(mapped, capacity, MADV_HUGEPAGE);  // a hint only: fine if refused
  auto* data = static_cast<uint8_t*>(mapped);
  if (Size > 0) std::memcpy(data, Data, Size);
  const size_t size = Size;
  Release();
  Data = data;
  Size = size;
  Capacity = capacity;
  return true;
}

void FileBytes::Release() {
  if (Data != nullptr) ::munmap(Data, Capacity);
  Data = nullptr;
  Size = 0;
  Capacity = 0;
}

bool FileBytes::Read(const std::string& path) {
  Release();
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  struct stat status {};
  bool ok = ::fstat(file, &status) == 0;
  // One byte more than the file has, so that the read that finds its end needs no more room.
  if (ok) {
    const bool knownSize = S_ISREG(status.st_mode) && status.st_size > 0;
    ok = Reserve(knownSize ? static_cast<size_t>(status.st_size) + 1 : size_t{1} << 16);
  }
  while (ok) {
    // Room runs out when the file grew since fstat or is no regular file.
    if (Size == Capacity && (Capacity > SIZE_MAX / 2 || !Reserve(Capacity * 2))) {
      ok = false;
      break;
    }
    const ssize_t got = ::read(file, Data + Size, Capacity - Size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    Size += static_cast<size_t>(got);
  }
  ::close(file);
  if (!ok) Release();
  return ok;
}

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
  return FieldValue(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

HexLoadResult LoadHexText(std::span<const uint8_t> fileBytes, MemoryMap& map) {
  RecordReader reader(map);
  std::vector<uint8_t> converted;
  if (StartsWith(fileBytes, {0xEF, 0xBB, 0xBF})) {
    converted = DecodeUtf8(fileBytes.subspan(3));
  } else if (StartsWith(fileBytes, {0xFF, 0xFE})) {
    converted = DecodeUtf16(fileBytes.subspan(2), false);
  } else if (StartsWith(fileBytes, {0xFE, 0xFF})) {
    converted = DecodeUtf16(fileBytes.subspan(2), true);
  } else {
    return ReadLines(fileBytes.data(), fileBytes.size(), reader);
  }
  return ReadLines(converted.data(), converted.size(), reader);
}

HexLoadResult LoadHexImage(const std::string& path, MemoryMap& map) {
  FileBytes file;
  if (!file.Read(path)) return hrCannotOpen;
  return LoadHexText(file.Bytes(), map);
}

std::optional<std::vector<uint8_t>> ReadHexFileBytes(const std::string& path) {
  FileBytes file;
  if (!file.Read(path)) return std::nullopt;
  const std::span<const uint8_t> bytes = file.Bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
