#pragma once
// The HEX reader's view of characters: the value a record field's characters give, the line
// breaks, and the longest line the reader takes in. Shared by the record reader and the line
// splitter; not part of the reader's interface.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace hex_reader {

// HexToInt's value of every 8-bit character.
inline constexpr std::array<uint32_t, 256> DigitValues = [] {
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
inline constexpr uint8_t NotHex = 0x10;
inline constexpr std::array<uint8_t, 256> Nibbles = [] {
  std::array<uint8_t, 256> nibbles{};
  nibbles.fill(NotHex);
  for (int digit = 0; digit < 16; ++digit) {
    nibbles[static_cast<unsigned char>("0123456789ABCDEF"[digit])] = static_cast<uint8_t>(digit);
    nibbles[static_cast<unsigned char>("0123456789abcdef"[digit])] = static_cast<uint8_t>(digit);
  }
  return nibbles;
}();

inline bool IsLineBreak(uint8_t character) {
  return character == '\n' || character == '\r' || character == '\0';
}

inline uint32_t FieldValue(const uint8_t* text, size_t length) {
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
inline uint32_t FieldOfLine(const uint8_t* text, size_t length, uint64_t first, uint64_t count) {
  if (first >= length) return 0;
  return FieldValue(text + first, static_cast<size_t>(std::min<uint64_t>(count, length - first)));
}

// The value of byte `index` of a line (index 0 is the byte count), its two characters following
// the colon, clipped to the line.
inline uint32_t ByteOfLine(const uint8_t* text, size_t length, uint64_t index) {
  return FieldOfLine(text, length, 2 * index + 1, 2);
}

// The longest record line the reader can take in: the byte count's two characters give at most
// 17 times the largest digit value (a non-hex character counts up to 65535), and the checksum
// follows that many data bytes. Whatever a line holds after its first LinePrefix characters is
// ignored, so a longer line reads like those characters, once its trailing blanks are known.
inline constexpr uint64_t MaxByteCount =
    17 * uint64_t{*std::max_element(DigitValues.begin(), DigitValues.end())};
inline constexpr size_t LinePrefix = 1 + 2 * (MaxByteCount + 4) + 2;
// A record in the usual form: colon, count, address, type, 255 data bytes, checksum.
inline constexpr size_t MaxPlainRecord = 11 + 2 * 255;

}  // namespace hex_reader
