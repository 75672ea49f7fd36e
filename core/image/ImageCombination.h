#pragma once
// Several image files in one set of image buffers: their records combined into one record list
// that the one placement (PlaceHexRecords) puts into every device's map. Within a file a later
// record writes over an earlier one, as the reader has it; between two files no byte is placed
// twice, since which of them the device should hold is not the loader's to guess. Decided on the
// files' HEX byte addresses alone, before any device or map is known.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/image/HexFile.h"

// Two files that place one byte: the indexes of the files (First < Second) and the lowest HEX
// byte address both place.
struct ImageOverlap {
  size_t First = 0;
  size_t Second = 0;
  uint64_t Address = 0;
};

struct CombinedImage {
  // Every file's records, file after file, each record's bytes as its file held them; none
  // when two files overlap. Result hrLoaded, EndRecord when every file had one, FileSize the
  // files' sizes added up.
  std::shared_ptr<const HexRecords> Records;
  std::optional<ImageOverlap> Overlap;
};

// Combines files that have each been read whole and accepted (Result hrLoaded). One file is
// handed back as it is, without a copy.
CombinedImage CombineImageFiles(std::span<const std::shared_ptr<const HexRecords>> files);

// The lowest HEX byte address that two of `files` both place, and which two; none when no byte
// is placed by more than one file. A record places [Address, Address + ByteCount): the bytes its
// line leaves out are placed as 0.
std::optional<ImageOverlap> FindImageOverlap(
    std::span<const std::shared_ptr<const HexRecords>> files);
