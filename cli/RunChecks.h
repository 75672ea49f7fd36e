#pragma once
// Checks and texts that keep a run honest: a file that loads nothing is refused before the
// device is erased, names and reasons go with "Unable to open Hex file.", a file that could
// not be written ends the run with its own exit code, and text from outside never reaches the
// terminal as control characters.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/HexFile.h"
#include "core/protocol/Reports.h"
#include "core/run/DownloadRecord.h"
#include "core/run/RunOutcome.h"

// `text` with every control character (below 0x20, and 0x7F) and every byte that is not part of
// well-formed UTF-8 as \xNN, so that a file name, a profile's text or an argument cannot move
// the cursor, clear the screen, ring the bell or reach the terminal as broken text.
std::string EscapedText(std::string_view text);

// FILE.hex read once, as every mode that takes one reads it: whole into memory through the
// core's acceptance (at most MaxHexTextBytes, refused when it changed while it was read), every
// line checked, and an end-of-file record required, since a file cut off at a line's end reads
// like a whole one without it. A file that begins with the ELF magic, whatever its name, is read
// as an ELF file instead (its loadable segments).
struct RunHexFile {
  std::shared_ptr<const HexRecords> Records;  // none when refused
  // Exactly the bytes the records were read from, when asked for (the log's hash).
  std::vector<uint8_t> Bytes;
  bool Elf = false;
  // The refusal: "Hex file error (1).", "FILE goes on past 64 MiB ...", "FILE changed while it
  // was read ...", "FILE ends without an end-of-file record ...", "FILE is an ELF file, but
  // ..."; empty when the file can be used. Detail: the system's reason why it cannot be opened.
  std::string Error;
  std::string Detail;
};
RunHexFile ReadRunHexFile(const std::string& path, bool keepBytes);

// The files of a run (FILE.hex and the files after it), each read as ReadRunHexFile reads it,
// then combined into one image (CombineImageFiles): two files that place one byte are refused,
// naming both and the address. With several files a file's refusal starts with its name.
struct RunImageFiles {
  std::shared_ptr<const HexRecords> Records;  // the combination; none when refused
  // Per file, in order, when the bytes were asked for: its name, size and SHA-256, and its
  // bytes (a watch compares them with the version it loads).
  std::vector<HexFileFacts> Files;
  std::vector<std::vector<uint8_t>> Bytes;
  RunOutcome Refusal = roHexError;
  std::string Error;  // empty when the files can be used
  std::string Detail;
};
RunImageFiles ReadRunImageFiles(const std::vector<std::string>& paths, bool keepBytes);

// "FILE ends without an end-of-file record: ...".
std::string NoEndRecordText(const std::string& hexPath);

// Why `path` cannot be read as a HEX file, in the system's words ("No such file or
// directory"); empty when it can be opened.
std::string OpenFailureReason(const std::string& path);

// The window's NothingPlacedText for FILE as the terminal shows it, and the way to erase a
// device on purpose: "... nothing erased. --erase erases the device."
std::string NothingToLoadText(const std::string& hexPath);

// The same for --verify: "... nothing to verify."
std::string NothingToVerifyText(const std::string& hexPath);

// "could not write FILE: reason".
std::string WriteFailureText(const std::string& path, const std::string& reason);
