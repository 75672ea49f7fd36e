#pragma once
// The Intel HEX reader: places the data records of a HEX file into the image buffers of a
// memory map whose buffers have already been allocated and blanked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MemoryMap.h"

enum HexLoadResult { hrLoaded, hrCannotOpen, hrLineError, hrChecksumError };

// The error box text of a failed load: "Unable to open Hex file.", "Hex file error (1).",
// "Hex file checksum error (2)."; an empty string for hrLoaded.
const char* HexLoadErrorText(HexLoadResult result);

// Value of a record field: hex digits in either case; any other character counts as its code
// (signed 8-bit) minus 48, modulo 65536. Sum and weight wrap at 2^32, so only the last eight
// characters count. An empty text gives 0.
uint32_t HexToInt(std::string_view text);

// Reads the file at `path` into the buffers of `map`. Returns hrCannotOpen, with nothing stored,
// when the file cannot be opened or read; hrLineError or hrChecksumError at the first bad line,
// keeping what the lines before it stored; hrLoaded otherwise, also when nothing was stored.
HexLoadResult LoadHexImage(const std::string& path, MemoryMap& map);

// The bytes of the file at `path`, read as LoadHexImage reads them: for a front end that reads
// the file once and loads it into several maps. None when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadHexFileBytes(const std::string& path);

// The same for the file's bytes already in memory. Never returns hrCannotOpen.
HexLoadResult LoadHexText(std::span<const uint8_t> fileBytes, MemoryMap& map);
