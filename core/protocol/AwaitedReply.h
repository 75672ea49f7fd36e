#pragma once
// How a report read from the device stands to the reply a request waits for: the one rule for
// the download's form and for every look inside a device. A short report is never read as a
// reply (it keeps the tail of the one before it); a report of another command, or a read-back
// of another block when the block is named, is a stray from before and is passed over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/protocol/Reports.h"

struct AwaitedReply {
  uint8_t Command = 0;
  // Set: only a read-back reply for this block answers.
  std::optional<uint32_t> Address{};
};

enum ReplyClass {
  rcAnswer,  // the reply awaited
  rcStray,   // another command, another block, or nothing awaited
  rcShort,   // fewer than ReportSize bytes
};

// `report` holds the `length` bytes a read returned, the rest whatever it held before.
ReplyClass ClassifyReply(std::span<const uint8_t, ReportSize> report, size_t length,
                         const std::optional<AwaitedReply>& awaited);
