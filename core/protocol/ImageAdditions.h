#pragma once
// Bytes placed into the image besides the HEX file's (--patch, --bin, a serial number, kept
// data): each lands where a HEX file's data for its address would, after the file, and is
// refused when it would land outside the regions a download programs or over a byte something
// else placed already. The download's verify reads back every block an addition touches.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/image/MemoryMap.h"
#include "core/protocol/ImagePlacement.h"
#include "core/protocol/ReadBackPlan.h"

struct ImageAddition {
  // Names the addition in messages: "--patch 0x7F00", "boot.bin", "--serial".
  std::string Source;
  // Where the first byte lands: a device address (a HEX byte address divided by bytes per
  // address), as the memory map counts them.
  uint32_t DeviceAddress = 0;
  std::vector<uint8_t> Bytes;
};

// Why an addition was refused.
enum AdditionFault {
  afOutsideRegions,  // a byte lies outside every region of the map
  afExcludedRegion,  // a byte lies in a type-3 region, which a download does not program
  afOverFile,        // a byte lands on one the HEX file placed
  afOverAddition,    // a byte lands on one an earlier addition placed
  afKeptByLoader,    // the placement keeps the byte for a fixed head (two bytes per address)
};

struct AdditionRefusal {
  std::string Source;
  AdditionFault Fault = afOutsideRegions;
  // The device address of the first byte refused.
  uint64_t Address = 0;
  // afOverAddition: the Source of the addition already there.
  std::optional<std::string> Other{};

  bool operator==(const AdditionRefusal&) const = default;
};

struct AdditionResult {
  // None: every addition is placed.
  std::optional<AdditionRefusal> Refusal{};
  // Every read-back block an addition's byte lies in, in sweep order (regions in order, then
  // addresses), each once. Empty on a refusal.
  std::vector<ReadBackBlock> Blocks{};
};

// What PlaceImageAdditions would refuse of `byteCount` bytes from device address `address`,
// named `source`, before any of them is known or placed (the data a download keeps, read back
// only once this passes): a byte outside every region or in a type-3 region, one over a byte
// that `earlier` (additions placed already) places, or over one `placement` records (the file's).
// None when those pass; the head's copy (afKeptByLoader) is found only when the bytes are placed.
std::optional<AdditionRefusal> AdditionRefusalOf(const MemoryMap& map,
                                                 const ImagePlacement& placement,
                                                 std::span<const ImageAddition> earlier,
                                                 const std::string& source, uint64_t address,
                                                 uint64_t byteCount);

// Places `additions`, in order, into the buffers of `map`, which hold the HEX file as
// `placement` recorded it; the bytes placed are added to `placement`. Stops at the first
// refusal: the buffers may then hold part of that addition, and the download must not go on.
// An addition without bytes places nothing and is never refused.
AdditionResult PlaceImageAdditions(MemoryMap& map, ImagePlacement& placement,
                                   std::span<const ImageAddition> additions);
