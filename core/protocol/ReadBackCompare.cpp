/*
 * Matches a read-back reply against the image, first by its address and count, then byte by byte.
 * FirstReplyDifference asks ReplyAnswers before it looks at data, so the bytes of another block
 * are never compared, and then hands both byte runs to FirstBlockDifference.
 */
#include "core/protocol/ReadBackCompare.h"

#include <algorithm>

std::optional<VerifyDifference> FirstBlockDifference(uint32_t address,
                                                     std::span<const uint8_t> data,
                                                     std::span<const uint8_t> image,
                                                     uint8_t bytesPerAddress) {
  if (bytesPerAddress == 0) return std::nullopt;
  const size_t count = std::min(data.size(), image.size());
  for (size_t index = 0; index < count; ++index) {
    // The pad rule counts from the start of `data`, so `data` must begin at the block's first
    // byte.
    if (bytesPerAddress == 2 && IsPadPosition(index)) continue;
    if (image[index] == data[index]) continue;
    // At address 0x100 with two bytes per unit, index 5 is byte 1 of unit 0x102.
    return VerifyDifference{uint64_t{address} + index / bytesPerAddress,
                            static_cast<unsigned>(index % bytesPerAddress), image[index],
                            data[index]};
  }
  return std::nullopt;
}

bool ReplyAnswers(std::span<const uint8_t, ReportSize> reply, const ReadBackBlock& block) {
  const ReadBackReply decoded = DecodeReadBackReply(reply);
  return decoded.Address == block.Address && decoded.Count == block.Count;
}

std::optional<VerifyDifference> FirstReplyDifference(std::span<const uint8_t, ReportSize> reply,
                                                     const MemoryMap& map,
                                                     const ReadBackBlock& block) {
  // Expected and Read stay empty here, which tells this case from a differing byte. The count
  // check also keeps the subspan below inside the reply.
  if (!ReplyAnswers(reply, block) || block.Count > map.BytesPerPacket) {
    const ReadBackReply decoded = DecodeReadBackReply(reply);
    return VerifyDifference{decoded.Address, 0, std::nullopt, std::nullopt, decoded.Count};
  }
  const std::span<const uint8_t> image = map.GetRegionBuffer(block.Region);
  const std::span<const uint8_t> data =
      reply.subspan(PacketDataByte(map.BytesPerPacket), block.Count);
  // An offset at or past the image's end passes an empty image, and so yields no difference.
  return FirstBlockDifference(
      block.Address, data,
      block.Offset < image.size() ? image.subspan(block.Offset) : std::span<const uint8_t>{},
      map.BytesPerAddress);
}
