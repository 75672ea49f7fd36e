#pragma once
// The one comparison of a read-back reply with the image, for the download's verify, --verify,
// --if-different and the events that name the first difference: the pad-byte rule and the rule
// for a reply that answers another request live here.

#include <cstdint>
#include <optional>
#include <span>

#include "core/image/MemoryMap.h"
#include "core/protocol/ReadBackPlan.h"
#include "core/protocol/Reports.h"

// The first difference a read-back found: the device address of the unit, which byte of the
// unit, and the bytes expected and read. No bytes when the reply answered another block or
// another count: then Address is the block the reply named, and AnsweredCount its count.
struct VerifyDifference {
  uint64_t Address = 0;
  unsigned ByteInUnit = 0;
  std::optional<uint8_t> Expected{};
  std::optional<uint8_t> Read{};
  std::optional<uint8_t> AnsweredCount{};

  bool operator==(const VerifyDifference&) const = default;
};

// Whether `reply` answers the request for `block`: its address and its count.
bool ReplyAnswers(std::span<const uint8_t, ReportSize> reply, const ReadBackBlock& block);

// The first difference between `reply`, the reply to the request for `block`, and the image in
// `map`'s buffers; none when every byte of the block matches.
std::optional<VerifyDifference> FirstReplyDifference(std::span<const uint8_t, ReportSize> reply,
                                                     const MemoryMap& map,
                                                     const ReadBackBlock& block);

// Compares `data`, what a read-back reply holds for the block at device address `address`, with
// `image`, the image's bytes from that block's first byte on; bytes past either end are not
// compared. With two bytes per unit the pad byte of an odd unit holds nothing and never differs.
std::optional<VerifyDifference> FirstBlockDifference(uint32_t address,
                                                     std::span<const uint8_t> data,
                                                     std::span<const uint8_t> image,
                                                     uint8_t bytesPerAddress);
