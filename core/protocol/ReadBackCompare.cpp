/*
 * Finds the first byte where a read-back block and the image disagree and turns its index into a
 * device address. The block comparison is the shared core; the reply form first decodes the
 * report, locates the matching image bytes and then calls it.
 */
#include "core/protocol/ReadBackCompare.h"

#include <algorithm>


std::optional<BlockDifference> FirstBlockDifference(uint32_t address,
                                                    std::span<const uint8_t> data,
                                                    std::span<const uint8_t> image,
                                                    uint8_t bytesPerAddress) {
  if (bytesPerAddress == 0) return std::nullopt;
  const size_t count = std::min(data.size(), image.size());
  for (size_t index = 0; index < count; ++index) {
    if (bytesPerAddress == 2 && IsPadPosition(index)) continue;
    if (image[index] == data[index]) continue;
    // With address 0x100 and two bytes per unit, index 5 is byte 1 of unit 0x102.
    return BlockDifference{uint64_t{address} + index / bytesPerAddress,
                           static_cast<uint8_t>(index % bytesPerAddress), image[index],
                           data[index]};
  }
  return std::nullopt;
}

std::optional<VerifyDifference> FirstReplyDifference(const Report& reply,
                                                     const MemoryRegion& region,
                                                     std::span<const uint8_t> image,
                                                     uint8_t bytesPerPacket,
                                                     uint8_t bytesPerAddress) {
  // PacketDataByte(0) is the report size, so a larger packet size is refused before the data
  // offset below could wrap around.
  if (bytesPerAddress == 0 || bytesPerPacket > PacketDataByte(0)) return std::nullopt;
  const ReadBackReply decoded = DecodeReadBackReply(reply);
  if (decoded.Address < region.StartAddress) return std::nullopt;
  const uint64_t first = (uint64_t{decoded.Address} - region.StartAddress) * bytesPerAddress;
  // The count comes from the device, so it is cut to the packet size to keep the span inside the
  // report.
  const std::span<const uint8_t> data = std::span<const uint8_t>(reply).subspan(
      PacketDataByte(bytesPerPacket), std::min<size_t>(decoded.Count, bytesPerPacket));
  // A block starting past the image gets an empty span. Nothing is compared then, and the result
  // below names the address alone.
  if (const std::optional<BlockDifference> difference = FirstBlockDifference(
          decoded.Address, data,
          first < image.size() ? image.subspan(first) : std::span<const uint8_t>{},
          bytesPerAddress)) {
    return VerifyDifference{difference->Address, difference->ByteInUnit, difference->Expected,
                            difference->Read};
  }
  // Every byte matched: the reply answered another block, or another count.
  return VerifyDifference{decoded.Address, 0, std::nullopt, std::nullopt};
}
