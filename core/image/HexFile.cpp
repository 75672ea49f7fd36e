#include "core/image/HexFile.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr uint32_t RecordEndOfFile = 0x01;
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

#if defined(__SSE2__)
// The data field of a record in the usual form, sixteen characters (eight bytes) at a time:
// decodes the first `count` / 8 * 8 bytes of the field at `digits` into `bytes` and adds them to
// `sum`. Returns how many it decoded; clears `allHex` when any of their characters is no hex
// digit (the bytes are then meaningless).
size_t DecodeDataGroups(const uint8_t* digits, uint8_t* bytes, size_t count, uint32_t& sum,
                        bool& allHex) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  __m128i hex = _mm_set1_epi8(-1);
  __m128i sums = zero;
  // Nibble values of sixteen characters; lanes that hold no hex digit are cleared in `hex`.
  const auto nibbles = [&hex](const uint8_t* text) {
    const __m128i characters = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i digit = _mm_sub_epi8(characters, _mm_set1_epi8('0'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i letter =
        _mm_sub_epi8(_mm_or_si128(characters, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    hex = _mm_and_si128(hex, _mm_or_si128(isDigit, isLetter));
    return _mm_or_si128(_mm_and_si128(isDigit, digit),
                        _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
  };
  // Eight values from sixteen nibbles, high first, in the low bytes of eight 16-bit lanes.
  const auto pairs = [&lowBytes](__m128i values) {
    return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(values, 4), _mm_srli_epi16(values, 8)),
                         lowBytes);
  };
  size_t index = 0;
  for (; index + 16 <= count; index += 16) {
    const __m128i packed = _mm_packus_epi16(pairs(nibbles(digits + 2 * index)),
                                            pairs(nibbles(digits + 2 * index + 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + index), packed);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(packed, zero));
  }
  if (index + 8 <= count) {
    const __m128i packed = _mm_packus_epi16(pairs(nibbles(digits + 2 * index)), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + index), packed);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(packed, zero));
    index += 8;
  }
  sums = _mm_add_epi64(sums, _mm_srli_si128(sums, 8));
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
  if (_mm_movemask_epi8(hex) != 0xFFFF) allHex = false;
  return index;
}
#endif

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

// The longest record line the reader can take in: the byte count's two characters give at most
// 17 times the largest digit value (a non-hex character counts up to 65535), and the checksum
// follows that many data bytes. Whatever a line holds after its first LinePrefix characters is
// ignored, so a longer line reads like those characters, once its trailing blanks are known.
constexpr uint64_t MaxByteCount =
    17 * uint64_t{*std::max_element(DigitValues.begin(), DigitValues.end())};
constexpr size_t LinePrefix = 1 + 2 * (MaxByteCount + 4) + 2;
// A record in the usual form: colon, count, address, type, 255 data bytes, checksum.
constexpr size_t MaxPlainRecord = 11 + 2 * 255;
// Bytes asked of the input at a time: small enough to stay in the cache while the records are
// read from them.
constexpr size_t ReadChunk = size_t{64} << 10;
// The text buffer: at first one chunk; once a line takes more than half of that, a line prefix
// and the chunk read after it.
constexpr size_t FirstBufferBytes = ReadChunk;
constexpr size_t TextBufferBytes = LinePrefix + ReadChunk;

#ifdef _WIN32
// Binary mode: the C runtime must not turn CR LF into LF. The name is 8-bit text in the
// system's ANSI code page, as the program's own names are.
constexpr int OpenFlags = O_RDONLY | O_BINARY;
#else
constexpr int OpenFlags = O_RDONLY | O_CLOEXEC;
#endif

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
  size_t index = 0;
  bool allHex = true;
#if defined(__SSE2__)
  index = DecodeDataGroups(text + 9, Data.data(), byteCount, sum, allHex);
#endif
  for (; index < byteCount; ++index) {
    const uint32_t value = byteAt(text + 9 + 2 * index);
    sum += value;
    Data[index] = static_cast<uint8_t>(value);
  }
  const uint32_t checksum = byteAt(text + length - 2);
  if ((notHex & NotHex) != 0 || !allHex) return 0;

  const uint32_t address = addressHigh << 8 | addressLow;
  if (recordType == RecordData && static_cast<uint8_t>(0u - sum) == checksum) {
    // Most records: placed at once.
    if (Observer != nullptr) Observer->DataRecord(byteCount);
    PlaceData(UpperAddress * 65536u + address, byteCount);
    result = hrLoaded;
  } else {
    result = UseRecord(text, length, byteCount, sum, checksum, recordType, address);
  }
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
    if (Observer != nullptr) Observer->DataRecord(byteCount);
    PlaceData(UpperAddress * 65536u + address, byteCount);
  } else if (recordType == RecordEndOfFile && Recording != nullptr) {
    Recording->EndRecord = true;
  }
  return hrLoaded;
}

void RecordReader::Replay(const HexRecords::Record& record, std::span<const uint8_t> held) {
  Data.assign(held.begin(), held.end());
  if (Observer != nullptr) Observer->DataRecord(record.ByteCount);
  PlaceData(record.Address, record.ByteCount);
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

// The input as 8-bit text, piece by piece. A byte-order mark at the start selects UTF-8 or
// UTF-16 (either byte order), whose characters up to 255 keep their code (the 8-bit character
// set is Latin-1) and whose others and malformed sequences become one '?' each; without a mark
// the bytes are the characters. A NUL character is passed on and ends the text.
class TextSource {
 public:
  explicit TextSource(const HexByteSource& input) : Input(input) {}

  // Fills `room` with the next characters. Returns their count, 0 once the text has ended, or
  // -1 when the input cannot be read.
  ptrdiff_t Read(std::span<uint8_t> room);

 private:
  enum Encoding { enUnknown, enEightBit, enUtf8, enUtf16Le, enUtf16Be };

  bool Start();
  bool ReadRaw();
  size_t DecodeUtf8(std::span<uint8_t> room);
  size_t DecodeUtf16(std::span<uint8_t> room);
  void Emit(std::span<uint8_t> room, size_t& produced, uint32_t codePoint);

  static constexpr size_t RawBytes = size_t{16} << 10;
  static constexpr uint8_t Unrepresentable = '?';

  const HexByteSource& Input;
  Encoding Form = enUnknown;
  // Input bytes read but not yet passed on: the ones that decide the encoding, then the ones
  // being decoded (a sequence cut by the end of a read waits here for the rest).
  std::array<uint8_t, RawBytes> Raw{};
  size_t RawBegin = 0;
  size_t RawEnd = 0;
  bool InputEnded = false;
  bool TextEnded = false;
};

// Appends input to the raw bytes; false on a read error.
bool TextSource::ReadRaw() {
  if (RawBegin > 0) {
    std::memmove(Raw.data(), Raw.data() + RawBegin, RawEnd - RawBegin);
    RawEnd -= RawBegin;
    RawBegin = 0;
  }
  const ptrdiff_t got = Input(std::span<uint8_t>(Raw).subspan(RawEnd));
  if (got < 0) return false;
  if (got == 0) InputEnded = true;
  RawEnd += static_cast<size_t>(got);
  return true;
}

bool TextSource::Start() {
  constexpr std::array<std::array<uint8_t, 3>, 3> Marks = {
      {{0xEF, 0xBB, 0xBF}, {0xFF, 0xFE}, {0xFE, 0xFF}}};
  constexpr std::array<size_t, 3> MarkBytes = {3, 2, 2};
  constexpr std::array<Encoding, 3> MarkForms = {enUtf8, enUtf16Le, enUtf16Be};
  // Reads until the bytes rule out every mark but one, or all of them, or the input ends: a
  // pipe may hold back the rest.
  while (true) {
    bool pending = false;
    for (size_t mark = 0; mark < Marks.size(); ++mark) {
      const size_t common = std::min(RawEnd, MarkBytes[mark]);
      if (!std::equal(Raw.begin(), Raw.begin() + static_cast<ptrdiff_t>(common),
                      Marks[mark].begin())) {
        continue;
      }
      if (common == MarkBytes[mark]) {
        Form = MarkForms[mark];
        RawBegin = MarkBytes[mark];
        return true;
      }
      pending = true;
    }
    if (!pending || InputEnded) break;
    if (!ReadRaw()) return false;
  }
  Form = enEightBit;
  return true;
}

ptrdiff_t TextSource::Read(std::span<uint8_t> room) {
  if (Form == enUnknown && !Start()) return -1;
  if (TextEnded || room.empty()) return 0;
  if (Form == enEightBit) {
    if (RawBegin < RawEnd) {  // the bytes that decided the encoding
      const size_t count = std::min(room.size(), RawEnd - RawBegin);
      std::memcpy(room.data(), Raw.data() + RawBegin, count);
      RawBegin += count;
      return static_cast<ptrdiff_t>(count);
    }
    if (InputEnded) return 0;
    const ptrdiff_t got = Input(room);
    if (got == 0) InputEnded = true;
    return got;
  }
  while (true) {
    const size_t produced = Form == enUtf8 ? DecodeUtf8(room) : DecodeUtf16(room);
    if (produced > 0) return static_cast<ptrdiff_t>(produced);
    if (TextEnded || InputEnded) return 0;
    if (!ReadRaw()) return -1;
  }
}

// Stores one character for `codePoint`; a NUL ends the text.
void TextSource::Emit(std::span<uint8_t> room, size_t& produced, uint32_t codePoint) {
  room[produced++] = codePoint <= 0xFF ? static_cast<uint8_t>(codePoint) : Unrepresentable;
  if (codePoint == 0) TextEnded = true;
}

// Decodes what the raw bytes hold into `room`; returns the characters stored. Well-formed
// sequences only: no overlong forms, no surrogates, nothing above U+10FFFF. A malformed
// sequence gives one '?' for its longest well-formed start.
size_t TextSource::DecodeUtf8(std::span<uint8_t> room) {
  size_t produced = 0;
  while (produced < room.size() && !TextEnded && RawBegin < RawEnd) {
    size_t index = RawBegin;
    const uint8_t lead = Raw[index++];
    size_t trailing = 0;
    uint32_t codePoint = lead;
    uint8_t secondMin = 0x80;
    uint8_t secondMax = 0xBF;
    if (lead < 0x80) {
      trailing = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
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
      codePoint = 0xFFFD;
    }
    size_t taken = 0;
    while (taken < trailing && index < RawEnd) {
      const uint8_t next = Raw[index];
      const uint8_t low = taken == 0 ? secondMin : 0x80;
      const uint8_t high = taken == 0 ? secondMax : 0xBF;
      if (next < low || next > high) break;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
      ++index;
      ++taken;
    }
    // Cut off by the end of what has been read: the rest may still come.
    if (taken < trailing && index == RawEnd && !InputEnded) break;
    RawBegin = index;
    Emit(room, produced, taken == trailing ? codePoint : 0xFFFD);
  }
  return produced;
}

size_t TextSource::DecodeUtf16(std::span<uint8_t> room) {
  const bool bigEndian = Form == enUtf16Be;
  auto unitAt = [&](size_t index) -> uint32_t {
    const uint32_t first = Raw[index];
    const uint32_t second = Raw[index + 1];
    return bigEndian ? (first << 8) | second : (second << 8) | first;
  };
  size_t produced = 0;
  // An odd last byte of the input is no character.
  while (produced < room.size() && !TextEnded && RawEnd - RawBegin >= 2) {
    const uint32_t unit = unitAt(RawBegin);
    size_t units = 1;
    // A surrogate pair is one character, so it gives one '?' like any character above 255.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (RawEnd - RawBegin >= 4) {
        const uint32_t next = unitAt(RawBegin + 2);
        if (next >= 0xDC00 && next <= 0xDFFF) units = 2;
      } else if (!InputEnded) {
        break;  // its partner may still come
      }
    }
    RawBegin += 2 * units;
    Emit(room, produced, unit);
  }
  return produced;
}

// Splits the text into lines at CR, LF or CR LF, trims characters 0 to 32 at both ends and has
// every line that is left non-empty read. A NUL ends the text. The text passes through one
// buffer of at most TextBufferBytes: a line that does not fit is read from its first LinePrefix
// characters, which hold every field it can have.
class LineSplitter {
 public:
  explicit LineSplitter(TextSource& source) : Source(source) {}

  // hrCannotOpen when the input cannot be read or memory for the buffer is lacking.
  HexLoadResult ReadLines(RecordReader& reader);

 private:
  bool Resize(size_t capacity);
  void Compact();
  bool Refill();
  bool ReadMore();
  HexLoadResult ReadLongLine(RecordReader& reader);

  TextSource& Source;
  // Pages of the buffer that a file's lines never reach are never touched.
  std::unique_ptr<uint8_t[]> Buffer;
  size_t Capacity = 0;
  size_t Position = 0;  // first character not yet read
  size_t End = 0;       // one past the last character in the buffer
  bool TextEnded = false;
};

// Gives the buffer `capacity` bytes, keeping its characters; false when memory is lacking.
bool LineSplitter::Resize(size_t capacity) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
  if (!buffer) return false;
  if (End > Position) std::memcpy(buffer.get(), Buffer.get() + Position, End - Position);
  End -= Position;
  Position = 0;
  Buffer = std::move(buffer);
  Capacity = capacity;
  return true;
}

// Appends the next characters of the text to the buffer; false on a read error.
bool LineSplitter::ReadMore() {
  const size_t room = std::min(ReadChunk, Capacity - End);
  const ptrdiff_t got = Source.Read({Buffer.get() + End, room});
  if (got < 0) return false;
  if (got == 0) TextEnded = true;
  End += static_cast<size_t>(got);
  return true;
}

// Moves the characters not yet read to the buffer's start, then appends the next ones. Called
// with fewer than LinePrefix characters not yet read, so a whole chunk fits once the buffer has
// grown to its full size.
bool LineSplitter::Refill() {
  Compact();
  if (Capacity - End < ReadChunk / 2 && Capacity < TextBufferBytes && !Resize(TextBufferBytes)) {
    return false;
  }
  return ReadMore();
}

void LineSplitter::Compact() {
  if (Position == 0) return;
  std::memmove(Buffer.get(), Buffer.get() + Position, End - Position);
  End -= Position;
  Position = 0;
}

HexLoadResult LineSplitter::ReadLines(RecordReader& reader) {
  if (!Resize(FirstBufferBytes)) return hrCannotOpen;
  while (true) {
    // Line ends are trimmed like blanks: empty lines are skipped anyway.
    while (Position < End && Buffer[Position] <= ' ') {
      if (Buffer[Position] == '\0') return hrLoaded;
      ++Position;
    }
    // Room for the longest usual record and the character after it, or the text's end. A NUL
    // already read ends the text: nothing after it is waited for.
    if (End - Position <= MaxPlainRecord && !TextEnded &&
        std::memchr(Buffer.get() + Position, '\0', End - Position) == nullptr) {
      if (!Refill()) return hrCannotOpen;
      continue;
    }
    if (Position == End) return hrLoaded;

    HexLoadResult result = hrLoaded;
    if (const size_t length =
            reader.ReadPlainRecord(Buffer.get() + Position, Buffer.get() + End, result);
        length != 0) {
      if (result != hrLoaded) return result;
      Position += length;
      // The usual line end, without the general skip of blanks.
      if (Position < End && Buffer[Position] == '\r') ++Position;
      if (Position < End && Buffer[Position] == '\n') ++Position;
      continue;
    }

    size_t lineEnd = Position;
    bool longLine = false;
    while (true) {
      while (lineEnd < End && !IsLineBreak(Buffer[lineEnd])) ++lineEnd;
      if (lineEnd < End || TextEnded) break;
      const size_t scanned = lineEnd - Position;
      if (scanned >= LinePrefix) {
        longLine = true;
        break;
      }
      if (!Refill()) return hrCannotOpen;
      lineEnd = Position + scanned;
    }
    if (longLine) {
      result = ReadLongLine(reader);
      if (result != hrLoaded) return result;
      continue;
    }
    size_t trimmedEnd = lineEnd;
    while (Buffer[trimmedEnd - 1] <= ' ') --trimmedEnd;  // stops at Position, above ' '
    result = reader.ReadLine(Buffer.get() + Position, trimmedEnd - Position);
    if (result != hrLoaded) return result;
    Position = lineEnd;
  }
}

// The line at Position runs on past LinePrefix characters without a break, and the text goes
// on: reads the line from its first LinePrefix characters, skipping the rest of it, and leaves
// Position after it.
HexLoadResult LineSplitter::ReadLongLine(RecordReader& reader) {
  Compact();
  // Past the prefix only one thing counts: whether anything but blanks follows, which tells
  // whether the line's trailing blanks (trimmed) begin within the prefix.
  bool nonBlank = false;
  size_t at = LinePrefix;
  while (true) {
    for (; at < End && !IsLineBreak(Buffer[at]); ++at) nonBlank = nonBlank || Buffer[at] > ' ';
    if (at < End || TextEnded) break;
    End = LinePrefix;
    at = LinePrefix;
    if (!ReadMore()) return hrCannotOpen;
  }
  size_t length = LinePrefix;
  if (!nonBlank) {
    while (Buffer[length - 1] <= ' ') --length;  // stops at the colon's place, above ' '
  }
  Position = at;
  return reader.ReadLine(Buffer.get(), length);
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
