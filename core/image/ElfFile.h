#pragma once
// The ELF reader: a file's loadable segments (PT_LOAD with bytes in the file) as the records of
// a HEX file, each segment at its physical address taken as a HEX byte address, so that one
// placement (PlaceHexRecords) puts both kinds of file into the image buffers. Read through
// libelf where the build has it; elsewhere every ELF file is refused with a plain word.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/image/HexFile.h"

// The file begins with the ELF magic (0x7F 'E' 'L' 'F'), whatever its name.
bool IsElfFile(std::span<const uint8_t> fileBytes);

// This build reads ELF files (it was built with libelf).
bool ElfFilesRead();

// An ELF file read: its records, or why it is refused.
struct ElfRecords {
  // The loadable segments' bytes, in records of at most 16 bytes that never cross a 16-byte
  // boundary, as a HEX file of the same image holds them; Result hrLoaded, EndRecord set. None
  // when refused.
  std::optional<HexRecords> Records;
  // The refusal, without the file's name ("its segment 2 runs past the file's end"): a file
  // libelf cannot read, a segment whose bytes lie past the file's end, one that reaches past
  // 4 GiB of physical addresses, two segments that place one byte, none that holds a byte, or
  // a build without libelf. Empty when read.
  std::string Error;
};

// Reads an ELF file held in memory whole. Never reads outside `fileBytes`.
ElfRecords ReadElfRecords(std::span<const uint8_t> fileBytes);
