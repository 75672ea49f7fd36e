#include "core/protocol/Reports.h"

#include <algorithm>

void PutUInt32(Report& report, size_t at, uint32_t value) {
  report[at] = static_cast<uint8_t>(value);
  report[at + 1] = static_cast<uint8_t>(value >> 8);
  report[at + 2] = static_cast<uint8_t>(value >> 16);
  report[at + 3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetUInt32(std::span<const uint8_t, ReportSize> report, size_t at) {
  return uint32_t{report[at]} | uint32_t{report[at + 1]} << 8 | uint32_t{report[at + 2]} << 16 |
         uint32_t{report[at + 3]} << 24;
}

Report CommandReport(BootloaderCommand command) {
  Report report{};
  report[CommandByte] = command;
  return report;
}

Report ReadBackRequest(uint32_t address, uint8_t count) {
  Report report = CommandReport(bcReadBack);
  PutUInt32(report, AddressByte, address);
  report[CountByte] = count;
  return report;
}

void AssembleProgramReport(Report& report, uint32_t address, std::span<const uint8_t> data) {
  const size_t count = std::min<size_t>(data.size(), MaxBytesPerPacket);
  report[0] = 0;
  report[CommandByte] = bcProgram;
  PutUInt32(report, AddressByte, address);
  report[CountByte] = static_cast<uint8_t>(count);
  const size_t first = ReportSize - count;
  std::fill(report.begin() + DataFieldByte, report.begin() + first, uint8_t{0});
  std::copy_n(data.begin(), count, report.begin() + first);
}

QueryReply DecodeQueryReply(std::span<const uint8_t, ReportSize> reply) {
  QueryReply decoded;
  decoded.BytesPerPacket = reply[2];
  decoded.BytesPerAddress = reply[3];
  size_t at = 4;
  while (decoded.RegionCount < ReplyRegionSlots && reply[at] != RegionListEnd) {
    MemoryRegion& region = decoded.Regions[decoded.RegionCount++];
    region.RegionType = reply[at];
    region.StartAddress = GetUInt32(reply, at + 1);
    region.Length = GetUInt32(reply, at + 5);
    at += 9;
  }
  return decoded;
}

bool IsUsableMemoryMap(const QueryReply& reply) {
  if (reply.BytesPerPacket == 0 || reply.BytesPerPacket > MaxBytesPerPacket) return false;
  if (reply.BytesPerAddress == 0 || reply.RegionCount == 0) return false;
  // The device places a packet's data from the first byte of the unit its address names: a
  // packet that is not whole units would put every later byte out of place, and a read-back
  // block must cover at least one unit, or verifying never moves on.
  if (reply.BytesPerPacket % reply.BytesPerAddress != 0) return false;
  // Addresses stepped a packet at a time must stay within the 32-bit report fields.
  return std::all_of(reply.Regions.begin(), reply.Regions.begin() + reply.RegionCount,
                     [](const MemoryRegion& region) {
                       return RegionEnd(region) + MaxBytesPerPacket <= uint64_t{1} << 32;
                     });
}

ReadBackReply DecodeReadBackReply(std::span<const uint8_t, ReportSize> reply) {
  return {GetUInt32(reply, AddressByte), reply[CountByte]};
}
