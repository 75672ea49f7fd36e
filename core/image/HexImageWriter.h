#pragma once
// The Intel HEX writer: the image buffers of a memory map as a HEX file that the HEX reader
// places back where every byte came from. Records of up to 16 data bytes, each inside one region
// and on 16-byte file addresses, type 0x04 records for the upper address, a type 0x01 end record,
// upper-case digits and CR LF line ends.
//
// File addresses follow the reader's mapping (HEX byte address = device address x
// BytesPerAddress + byte within the unit). With two bytes per unit the reader's head rule is
// inverted: file bytes 0 to 5 carry the six bytes the region at device address 0x1400 holds, so
// that loading the file puts them back there and rewrites the first three units with the fixed
// head. Those six bytes are written only when the device's first three units or the six bytes
// at 0x1400 hold anything but the blank pattern: an erased device then reads back exactly.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/image/MemoryMap.h"

struct HexWriteOptions {
  // Records whose bytes are all blank (0xFF; with two bytes per unit, 0x00 in the pad bytes of
  // odd units) are left out unless this is set: loading the file starts from blank buffers.
  bool KeepBlankRecords = false;
  // Set: only the bytes of these device address ranges are written, blank ones too, and no
  // other byte, so that the file places exactly them (a backup of kept ranges). The ranges must
  // lie inside regions and leave out the fixed head of two-byte units, which the reader rewrites.
  std::optional<std::vector<AddressRange>> Ranges{};
};

struct HexWriteSummary {
  uint64_t DataRecords = 0;
  uint64_t DataBytes = 0;
  // Bytes of regions whose HEX byte address lies beyond 0xFFFFFFFF: no HEX file can hold them.
  uint64_t BytesOutOfReach = 0;
};

// Writes every region's image (the region's own units, not the spare one) to `out`. `out` may
// be in a failed state afterwards; the caller checks it.
HexWriteSummary WriteHexImage(const MemoryMap& map, const HexWriteOptions& options,
                              std::ostream& out);

struct HexSaveResult {
  bool Saved = false;
  std::string Error;  // why not: "cannot write OUT.hex: No space left on device"
  HexWriteSummary Summary;
};

// What SaveHexImage does with a file already at its path: replaces it (--read), or leaves it
// and fails (a backup, which may hold the only copy of a device's data).
enum HexSaveMode { hmReplace, hmNewOnly };

// Writes the HEX file to a new file beside `path` and renames it to `path` once it is complete,
// so that `path` never holds part of a file; a file already at `path` is replaced only then, or
// with hmNewOnly never (the error says it exists). The file is synced before the rename and its
// folder after it, so the new name survives a power cut. The partial file is removed on failure.
HexSaveResult SaveHexImage(const std::string& path, const MemoryMap& map,
                           const HexWriteOptions& options, HexSaveMode mode = hmReplace);

// Whether a file can be created beside `path` (one is created and removed again). Empty when
// it can; otherwise the same kind of reason as HexSaveResult::Error.
std::string CheckHexImageWritable(const std::string& path);

// The temporary file SaveHexImage tries at `attempt` (from 0) for this process: in `path`'s
// folder, so that the rename replaces `path` in one step, with a short name of its own, so that
// any name `path` may legally have leaves room for it.
std::string PartialHexImagePath(const std::string& path, int attempt);
// How many names SaveHexImage tries before it gives up.
constexpr int PartialHexImageAttempts = 100;
