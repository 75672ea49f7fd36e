#pragma once
// The HEX reader's text split into lines through one buffer of bounded size. Not part of the
// reader's interface.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/image/HexFile.h"
#include "core/image/HexRecordReader.h"
#include "core/image/HexTextSource.h"

namespace hex_reader {

// Splits the text into lines at CR, LF or CR LF, trims characters 0 to 32 at both ends and has
// every line that is left non-empty read. A NUL ends the text. The text passes through one
// buffer of at most TextBufferBytes: a line that does not fit is read from its first LinePrefix
// characters, which hold every field it can have.
class LineSplitter {
 public:
  explicit LineSplitter(TextSource& source) : Source(source) {}

  // hrCannotOpen when the input cannot be read or memory for the buffer is lacking. When the
  // input answers SourceWaiting it returns hrLoaded with Waiting() set, having read every line
  // it could; called again, it goes on from there.
  HexLoadResult ReadLines(RecordReader& reader);
  bool Waiting() const { return InputWaiting; }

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
  bool InputWaiting = false;
  // A line past LinePrefix characters is being skipped, up to LongLineAt so far, and whether
  // anything but blanks came after its prefix: kept while the input waits.
  // Characters of the line at Position known to hold no line break.
  size_t LineScanned = 0;
  bool InLongLine = false;
  bool LongLineNonBlank = false;
  size_t LongLineAt = 0;
};

}  // namespace hex_reader
