#pragma once
// Which blocks a read-back sweep reads: one plan with three named scopes, for the download's
// verify, --verify, --if-different and the window's compare before an erase. Every sweep asks
// the plan, so no mode keeps a rule of its own for which blocks count.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/image/MemoryMap.h"

enum ReadBackScope {
  // The download's verify: region 0 only, its first block and every block with data. The
  // program phase wrote those blocks just now; the rest of the region was erased.
  rsDownloadVerify,
  // The file's data on the device (--verify): the blocks with data of every region the program
  // phase writes. A device holding data where the file is blank still holds the file.
  rsFileOnDevice,
  // The device equal to what a download would leave (--if-different, the compare before an
  // erase): every block of every region the program phase writes, blank ones too, since an
  // erase would blank them.
  rsDownloadResult,
  // The device's whole memory (--read): every block of every region, type 3 included, since
  // nothing tells which of them are blank.
  rsWholeDevice,
};

// One block of a sweep: where it starts on the device, where its bytes sit in the region's
// image, and how many bytes the request asks for (the last block of a region asks only for the
// units that lie inside it).
struct ReadBackBlock {
  uint8_t Region = 0;
  uint32_t Address = 0;
  uint64_t Offset = 0;
  uint8_t Count = 0;

  bool operator==(const ReadBackBlock&) const = default;
};

// The block of region `region` that starts at `address`; none when `address` is not inside the
// region or the map has no block size.
std::optional<ReadBackBlock> BlockAt(const MemoryMap& map, uint8_t region, uint64_t address);

// Whether the sweep of `scope` reads `block` of `map`, whose buffers hold the image.
bool ScopeReads(const MemoryMap& map, ReadBackScope scope, const ReadBackBlock& block);

// Whether the sweep of `scope` reads anything of region `region`.
bool ScopeCovers(const MemoryMap& map, ReadBackScope scope, uint8_t region);

// The first block the sweep reads, regions in order; none when it reads nothing.
std::optional<ReadBackBlock> FirstReadBackBlock(const MemoryMap& map, ReadBackScope scope);
// The block the sweep reads after `block`; none when `block` was the last.
std::optional<ReadBackBlock> NextReadBackBlock(const MemoryMap& map, ReadBackScope scope,
                                               const ReadBackBlock& block);
// The blocks the sweep reads, counted by walking it.
uint64_t ReadBackBlockCount(const MemoryMap& map, ReadBackScope scope);

// The same count a slice at a time, for a caller that hands its thread back between slices (the
// page). The map's buffers must not change meanwhile.
class ReadBackBlockCounter {
 public:
  ReadBackBlockCounter(const MemoryMap& map, ReadBackScope scope);
  // Walks on until `until` has come after a block; true once the sweep is walked.
  bool CountUntil(std::chrono::steady_clock::time_point until);
  // The blocks walked so far: ReadBackBlockCount once CountUntil is true.
  uint64_t Count = 0;

 private:
  const MemoryMap& Map;
  ReadBackScope Scope;
  std::optional<ReadBackBlock> Next;
};

// Address units per read-back block: 0 for a map without a usable block.
uint32_t UnitsPerBlock(const MemoryMap& map);

// Whether the block of region `region`'s image at byte `offset` holds data: a byte other than
// 0xFF inside the region, every fourth byte of the block (a pad byte) left out.
bool BlockHoldsData(const MemoryMap& map, uint8_t region, uint64_t offset);
