#pragma once
// Building and reading reports in tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/protocol/Reports.h"

// A report whose first bytes are `head`, the rest zero.
inline Report MakeReport(std::initializer_list<uint8_t> head) {
  Report report{};
  size_t at = 0;
  for (uint8_t byte : head) report[at++] = byte;
  return report;
}

// A query reply for `bytesPerPacket`, `bytesPerAddress` and up to four regions.
inline Report MakeQueryReply(uint8_t bytesPerPacket, uint8_t bytesPerAddress,
                             const std::vector<MemoryRegion>& regions) {
  Report reply = MakeReport({0, bcQuery, bytesPerPacket, bytesPerAddress});
  size_t at = 4;
  for (const MemoryRegion& region : regions) {
    if (at + 9 > ReportSize) break;
    reply[at] = region.RegionType;
    PutUInt32(reply, at + 1, region.StartAddress);
    PutUInt32(reply, at + 5, region.Length);
    at += 9;
  }
  if (at < ReportSize) reply[at] = RegionListEnd;
  return reply;
}

// A read-back reply carrying `data` for `address`, placed as a full packet's data would be.
inline Report MakeReadBackReply(uint32_t address, std::vector<uint8_t> data,
                                uint8_t bytesPerPacket) {
  Report reply = MakeReport({0, bcReadBack});
  PutUInt32(reply, AddressByte, address);
  reply[CountByte] = static_cast<uint8_t>(data.size());
  for (size_t i = 0; i < data.size(); ++i) reply[PacketDataByte(bytesPerPacket) + i] = data[i];
  return reply;
}

inline std::string Hex(std::span<const uint8_t> bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
    text += ' ';
  }
  return text;
}
