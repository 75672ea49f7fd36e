#include "core/image/HexTextSource.h"

#include <algorithm>
#include <cstring>

namespace hex_reader {

ptrdiff_t TextSource::ReadRaw() {
  if (RawBegin > 0) {
    std::memmove(Raw.data(), Raw.data() + RawBegin, RawEnd - RawBegin);
    RawEnd -= RawBegin;
    RawBegin = 0;
  }
  const ptrdiff_t got = Input(std::span<uint8_t>(Raw).subspan(RawEnd));
  if (got < 0) return got;
  if (got == 0) InputEnded = true;
  RawEnd += static_cast<size_t>(got);
  return got;
}

ptrdiff_t TextSource::Start() {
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
        return 1;
      }
      pending = true;
    }
    if (!pending || InputEnded) break;
    if (const ptrdiff_t got = ReadRaw(); got < 0) return got;
  }
  Form = enEightBit;
  return 1;
}

ptrdiff_t TextSource::Read(std::span<uint8_t> room) {
  if (Form == enUnknown) {
    if (const ptrdiff_t started = Start(); started < 0) return started;
  }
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
    if (const ptrdiff_t got = ReadRaw(); got < 0) return got;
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

}  // namespace hex_reader
