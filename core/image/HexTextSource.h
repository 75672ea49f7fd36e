#pragma once
// The HEX reader's input decoded into 8-bit text. Not part of the reader's interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/image/HexFile.h"

namespace hex_reader {

// What a byte source of a HexFeed answers when it has nothing yet and more is to come. The text
// source passes it on, and the line splitter returns with it, each keeping its place.
inline constexpr ptrdiff_t SourceWaiting = -2;

// The input as 8-bit text, piece by piece. A byte-order mark at the start selects UTF-8 or
// UTF-16 (either byte order), whose characters up to 255 keep their code (the 8-bit character
// set is Latin-1) and whose others and malformed sequences become one '?' each; without a mark
// the bytes are the characters. A NUL character is passed on and ends the text.
class TextSource {
 public:
  explicit TextSource(const HexByteSource& input) : Input(input) {}

  // Fills `room` with the next characters. Returns their count, 0 once the text has ended, -1
  // when the input cannot be read, or SourceWaiting when the input answered so.
  ptrdiff_t Read(std::span<uint8_t> room);

 private:
  enum Encoding { enUnknown, enEightBit, enUtf8, enUtf16Le, enUtf16Be };

  // 1 once the encoding is known, else what the input answered (-1, SourceWaiting).
  ptrdiff_t Start();
  // What the input answered; its bytes are appended to the raw ones.
  ptrdiff_t ReadRaw();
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

}  // namespace hex_reader
