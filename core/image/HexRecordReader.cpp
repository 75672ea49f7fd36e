// Record parsing: a line's fields, its checksum, and what each record type does.

#include "core/image/HexRecordReader.h"

#include <algorithm>
#include <cstdint>

#include "core/image/HexFields.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hex_reader {

namespace {

constexpr uint32_t RecordData = 0x00;
constexpr uint32_t RecordEndOfFile = 0x01;
constexpr uint32_t RecordUpperAddress = 0x04;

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

}  // namespace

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

}  // namespace hex_reader
