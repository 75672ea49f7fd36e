#pragma once
// Checks and texts that keep a run honest: a file that loads nothing is refused before the
// device is erased, names and reasons go with "Unable to open Hex file.", a file that could
// not be written ends the run with its own exit code, and text from outside never reaches the
// terminal as control characters.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/HexFile.h"
#include "core/protocol/Reports.h"

// `text` with every control character (below 0x20, and 0x7F) as \xNN, so that a file name, a
// profile's text or an argument cannot move the cursor, clear the screen or ring the bell.
std::string EscapedText(std::string_view text);

// The most HEX text a download keeps: far more than any memory map of the device takes (a
// full 16-byte data record is 44 characters for 16 bytes), far less than a machine's memory.
constexpr size_t MaxHexTextBytes = size_t{64} << 20;

// The HEX file read once into records, as ReadHexFileRecords reads it, but at most `limit` bytes
// of it: an input that goes on past that sets `tooLong` (an endless pipe, a giant file), with
// the records before the cut. hrCannotOpen when the file cannot be opened or read.
HexRecords ReadBoundedHexRecords(const std::string& path, uint64_t limit, bool& tooLong,
                                 const std::function<void(std::span<const uint8_t>)>& onBytes);

// "FILE goes on past 64 MiB of text: ...".
std::string HexTooLongText(const std::string& hexPath, size_t limit);

// Why `path` cannot be read as a HEX file, in the system's words ("No such file or
// directory"); empty when it can be opened.
std::string OpenFailureReason(const std::string& path);

// Bytes the HEX file places in the image buffers of the regions a download programs (every
// region of the reply's map whose type is not 3), read as the download reads it. UINT64_MAX
// when that cannot be told (buffers for the map cannot be allocated a second time).
uint64_t ProgrammedBytesPlaced(const HexRecords& records, const Report& queryReply);

// "FILE places no byte in a region that the device's download programs: nothing to load,
// nothing erased."
std::string NothingToLoadText(const std::string& hexPath);

// The same for --verify: "... nothing to verify."
std::string NothingToVerifyText(const std::string& hexPath);

// "could not write FILE: reason".
std::string WriteFailureText(const std::string& path, const std::string& reason);
