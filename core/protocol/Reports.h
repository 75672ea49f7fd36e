#pragma once
// Layouts of the 65-byte reports exchanged with the bootloader: byte 0 the report ID (0 in every
// report we send), byte 1 the command, 32-bit fields little-endian, packet data right-aligned so
// that it ends at byte 64.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/image/MemoryMap.h"

constexpr size_t ReportSize = 65;
using Report = std::array<uint8_t, ReportSize>;

enum BootloaderCommand : uint8_t {
  bcQuery = 0x02,
  bcErase = 0x04,
  bcProgram = 0x05,
  bcProgramEnd = 0x06,
  bcReadBack = 0x07,
};

constexpr size_t CommandByte = 1;
constexpr size_t AddressByte = 2;  // bytes 2 to 5
constexpr size_t CountByte = 6;
constexpr size_t DataFieldByte = 7;  // the 58-byte data field, bytes 7 to 64
constexpr uint8_t MaxBytesPerPacket = ReportSize - DataFieldByte;
constexpr size_t ReplyRegionSlots = 4;
constexpr uint8_t RegionListEnd = 0xFF;

void PutUInt32(Report& report, size_t at, uint32_t value);
uint32_t GetUInt32(std::span<const uint8_t, ReportSize> report, size_t at);

// A report that is its command alone: the query, the erase and the gap form of the program-end.
Report CommandReport(BootloaderCommand command);

Report ReadBackRequest(uint32_t address, uint8_t count);

// Assembles a program report in `report` for `data` (1 to 58 bytes) at `address`: the data end at
// byte 64, the rest of the data field is zero. The buffer is reused on purpose: the region-end
// program-end resends the last packet assembled.
void AssembleProgramReport(Report& report, uint32_t address, std::span<const uint8_t> data);

// The memory map a query reply describes: up to four regions, the list ending at a type 0xFF.
struct QueryReply {
  uint8_t BytesPerPacket = 0;
  uint8_t BytesPerAddress = 0;
  std::array<MemoryRegion, ReplyRegionSlots> Regions{};
  uint8_t RegionCount = 0;
};
QueryReply DecodeQueryReply(std::span<const uint8_t, ReportSize> reply);

// Whether the phases can work with this map: 1 to 58 bytes per packet, at least one byte per
// address unit and packets of whole units, at least one region, and every region well inside
// the 32-bit address space.
bool IsUsableMemoryMap(const QueryReply& reply);

struct ReadBackReply {
  uint32_t Address = 0;
  uint8_t Count = 0;
};
ReadBackReply DecodeReadBackReply(std::span<const uint8_t, ReportSize> reply);

// Offset in a report of data byte 0 of a full packet; a read-back reply's data start there too.
constexpr size_t PacketDataByte(uint8_t bytesPerPacket) {
  return ReportSize - bytesPerPacket;
}
