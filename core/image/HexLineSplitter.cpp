#include "core/image/HexLineSplitter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/image/HexFields.h"

namespace hex_reader {

namespace {

// Bytes asked of the input at a time: small enough to stay in the cache while the records are
// read from them.
constexpr size_t ReadChunk = size_t{64} << 10;
// The text buffer: at first one chunk; once a line takes more than half of that, a line prefix
// and the chunk read after it.
constexpr size_t FirstBufferBytes = ReadChunk;
constexpr size_t TextBufferBytes = LinePrefix + ReadChunk;

}  // namespace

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
  if (got == SourceWaiting) InputWaiting = true;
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
  InputWaiting = false;
  if (!Buffer && !Resize(FirstBufferBytes)) return hrCannotOpen;
  // A refill that found the input waiting stops here, and a later call starts again from the
  // top of the loop: everything before the refill depends only on the buffer.
  const auto stopped = [this] { return InputWaiting ? hrLoaded : hrCannotOpen; };
  if (InLongLine) {
    const HexLoadResult result = ReadLongLine(reader);
    if (result != hrLoaded || InputWaiting) return result;
  }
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
      if (!Refill()) return stopped();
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

    // Scanned on from where a wait left it: a line that comes in many pieces is not scanned
    // again from its start each time.
    size_t lineEnd = Position + LineScanned;
    bool longLine = false;
    while (true) {
      while (lineEnd < End && !IsLineBreak(Buffer[lineEnd])) ++lineEnd;
      if (lineEnd < End || TextEnded) break;
      const size_t scanned = lineEnd - Position;
      if (scanned >= LinePrefix) {
        longLine = true;
        break;
      }
      LineScanned = scanned;
      if (!Refill()) return stopped();
      lineEnd = Position + scanned;
    }
    LineScanned = 0;
    if (longLine) {
      result = ReadLongLine(reader);
      if (result != hrLoaded || InputWaiting) return result;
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
  // Past the prefix only one thing counts: whether anything but blanks follows, which tells
  // whether the line's trailing blanks (trimmed) begin within the prefix.
  if (!InLongLine) {
    Compact();
    InLongLine = true;
    LongLineNonBlank = false;
    LongLineAt = LinePrefix;
  }
  bool& nonBlank = LongLineNonBlank;
  size_t& at = LongLineAt;
  while (true) {
    for (; at < End && !IsLineBreak(Buffer[at]); ++at) nonBlank = nonBlank || Buffer[at] > ' ';
    if (at < End || TextEnded) break;
    End = LinePrefix;
    at = LinePrefix;
    if (!ReadMore()) return InputWaiting ? hrLoaded : hrCannotOpen;
  }
  InLongLine = false;
  size_t length = LinePrefix;
  if (!nonBlank) {
    while (Buffer[length - 1] <= ' ') --length;  // stops at the colon's place, above ' '
  }
  Position = at;
  return reader.ReadLine(Buffer.get(), length);
}

}  // namespace hex_reader
