#pragma once
// The one comparison of a read-back block with the image, for the download's verify, --verify,
// --if-different and the events that name the first difference: the pad-byte rule lives here.

#include <cstdint>
#include <optional>
#include <span>

#include "core/image/MemoryMap.h"
#include "core/protocol/Reports.h"

// The first byte of a block that differs: the device address of its unit, which byte of the
// unit, and the bytes expected and read.
struct BlockDifference {
  uint64_t Address = 0;
  uint8_t ByteInUnit = 0;
  uint8_t Expected = 0;
  uint8_t Read = 0;
};

// The first byte a verify found different, as a download tells it: no bytes when the reply
// answered another block or another count.
struct VerifyDifference {
  uint64_t Address = 0;
  unsigned ByteInUnit = 0;
  std::optional<uint8_t> Expected{};
  std::optional<uint8_t> Read{};
};

// The first difference between a read-back `reply` that did not match and the image of
// `region` (bytes from the region's start), or none when the reply cannot be placed.
std::optional<VerifyDifference> FirstReplyDifference(const Report& reply,
                                                     const MemoryRegion& region,
                                                     std::span<const uint8_t> image,
                                                     uint8_t bytesPerPacket,
                                                     uint8_t bytesPerAddress);

// Compares `data`, what a read-back reply holds for the block at device address `address`, with
// `image`, the image's bytes from that block's first byte on; bytes past either end are not
// compared. With two bytes per unit the pad byte of an odd unit holds nothing and never differs.
std::optional<BlockDifference> FirstBlockDifference(uint32_t address,
                                                    std::span<const uint8_t> data,
                                                    std::span<const uint8_t> image,
                                                    uint8_t bytesPerAddress);
