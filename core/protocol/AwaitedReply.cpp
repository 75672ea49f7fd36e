/*
 * Checks length before content, since a short read leaves old bytes in the buffer that could pass
 * for an answer.
 */
#include "core/protocol/AwaitedReply.h"

ReplyClass ClassifyReply(std::span<const uint8_t, ReportSize> report, size_t length,
                         const std::optional<AwaitedReply>& awaited) {
  if (length < ReportSize) return rcShort;
  if (!awaited || report[CommandByte] != awaited->Command) return rcStray;
  if (awaited->Address && GetUInt32(report, AddressByte) != *awaited->Address) return rcStray;
  return rcAnswer;
}
