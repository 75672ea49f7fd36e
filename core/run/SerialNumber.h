#pragma once
// A board's serial number as its bytes land in the image: the formats --serial ADDRESS:FORMAT
// names, and what one board's number became (used, given back, or a recorded gap), as its log
// line, its --json result and a station's verdict tell it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum TSerialFormatKind {
  sfLittleEndian,  // le8, le16, le32, le64: an integer of Width bytes, lowest byte first
  sfDecimal,       // dec:WIDTH: Width ASCII digits, zero padded
  sfHexadecimal,   // hex:WIDTH: Width ASCII hex digits (upper case), zero padded
};

struct SerialFormat {
  TSerialFormatKind Kind = sfLittleEndian;
  // Bytes for sfLittleEndian (1, 2, 4, 8); characters for the text formats (1 to MaxTextWidth).
  unsigned Width = 4;

  // "le32", "dec:6".
  std::string Name() const;
  // The largest number the format holds.
  uint64_t Largest() const;
};

// The widest text format: more digits than any 64-bit number needs, and still a short field.
constexpr unsigned MaxSerialTextWidth = 32;

// "le8", "le16", "le32", "le64", "dec:WIDTH" or "hex:WIDTH". None, with `error` saying why, for
// anything else (a width of 0, a width past MaxSerialTextWidth, an unknown name).
std::optional<SerialFormat> ParseSerialFormat(const std::string& text, std::string& error);

// The bytes `value` takes in `format`; none when it does not fit (it is never cut).
std::optional<std::vector<uint8_t>> SerialBytes(const SerialFormat& format, uint64_t value);

// How the number reads on the board: the text formats' own digits ("000042", "0000002A"), a
// little-endian integer in decimal ("42").
std::string SerialText(const SerialFormat& format, uint64_t value);

// "that serial number 1000 does not fit dec:3 (at most 999)".
std::string SerialTooLargeText(const SerialFormat& format, uint64_t value);

// A decimal count as --serial-start, --serial-step and the counter file give it: digits only,
// 0 to 2^64 - 1. None for anything else.
std::optional<uint64_t> ParseSerialCount(const std::string& text);

// What became of the number a board was given.
enum TSerialUse {
  snTaken,      // the download is under way
  snUsed,       // the board verified (or held the image already) with it
  snGivenBack,  // not used, and the counter was put back to it: the next board gets it
  snSkipped,    // not used, and a later number had been taken meanwhile: a gap, recorded here
  snWithheld,   // not verified, but its program phase had begun: the board may hold the number,
                // so it is never given to another board; a gap, recorded here
};

// How a board's download ended, for its number.
enum TSerialFate {
  sfOnBoard,     // verified (or held the image already) with it
  sfNotWritten,  // ended before any program report went out: no board holds the number
  sfMaybeWritten,  // ended after program reports went out, without a verify
};

struct BoardSerial {
  uint64_t Value = 0;
  // SerialText of the value.
  std::string Text;
  // Its bytes, placed from the --serial address on.
  std::vector<uint8_t> Bytes;
  TSerialUse Use = snTaken;
  // Why the number could not be given back (the counter file could not be written); empty
  // otherwise.
  std::string GiveBackError;
};

// The number as a verdict or a note tells it: "serial 000042", "serial 000042 not used, given
// back", "serial 000042 not used, skipped: a later number was taken meanwhile".
std::string BoardSerialText(const BoardSerial& serial);
