#pragma once
// Device data kept across the erase: the blocks a download reads back for it before the erase,
// the bytes it read, in a map of their own, and those bytes as image additions. Whether a range
// can be kept is the additions' rule (AdditionRefusalOf), for every front end that keeps data.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/image/MemoryMap.h"
#include "core/protocol/ImageAdditions.h"
#include "core/protocol/ReadBackPlan.h"
#include "core/protocol/Reports.h"

// One range to keep: its device addresses and its name in messages ("--keep 0x7000:0x7010").
struct KeptRange {
  std::string Source;
  AddressRange Range;
};

// The kept bytes: a map with the device's layout whose buffers are blank but for the bytes of
// the kept ranges, as the read-back found them.
struct KeptImage {
  MemoryMap Map;
  // The kept ranges cut at region boundaries, in the order given, each with its range's name.
  std::vector<AddressRange> Ranges;
  std::vector<std::string> Sources;
};

// Gives `kept` the layout of `map`, blank buffers and `ranges` cut at region boundaries; each
// range must lie in the regions (AdditionRefusalOf passed). False when the buffers cannot be
// allocated.
bool StartKeptImage(KeptImage& kept, const MemoryMap& map, std::span<const KeptRange> ranges);

// The read-back blocks that cover `kept`'s ranges, on each region's own block grid (the blocks a
// verify reads), regions in order, then addresses, each once.
std::vector<ReadBackBlock> KeptBlocks(const KeptImage& kept);

// Copies the bytes of `reply`, the device's answer to the request for `block`, that lie in the
// kept ranges into `kept`'s buffers. False, with nothing copied, when the reply does not answer
// the request (another block or another count).
bool KeepReplyBytes(KeptImage& kept, std::span<const uint8_t, ReportSize> reply,
                    const ReadBackBlock& block);

// The kept bytes as additions to the image, one per range piece, named after its range.
std::vector<ImageAddition> KeptAdditions(const KeptImage& kept);
