/*
 * Pins the bytes that travel to and from the device: a report is built or a reply is made up, then
 * compared with literal bytes or with the fields decoded from it. The expected bytes are written
 * out by hand, so a layout changed in the builders fails here even if the decoder changed with it.
 * The reports share one frame: command in byte 1, little-endian address in bytes 2 to 5, count in
 * byte 6, data flush with the end. Query replies are decoded first and judged usable afterwards,
 * as two separate steps.
 */
#include "core/protocol/Reports.h"

#include <gtest/gtest.h>

#include "tests/support/ReportBytes.h"

namespace {

std::vector<uint8_t> Zeros(size_t count) {
  return std::vector<uint8_t>(count, 0);
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Compared as vectors, lengths count too, so the expected lists also fix the report at 65 bytes.
std::vector<uint8_t> BytesOf(const Report& report) {
  return {report.begin(), report.end()};
}

TEST(ReportsTest, OutputReportsAreByteExact) {
  std::vector<uint8_t> packet(56);
  // Values 0x80 to 0xB7, all different and none zero, so data shifted by a byte cannot pass.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(0x80 + i);
  Report full{};
  AssembleProgramReport(full, 0x1000, packet);
  Report three{};
  // Short data moves to the end of the report: 65 - 3 = 62, so bytes 62 to 64 hold it and the 55
  // bytes after the count are zero.
  const uint8_t abc[] = {0xAA, 0xBB, 0xCC};
  AssembleProgramReport(three, 0x1234, abc);

  const struct {
    const char* Name;
    Report Actual;
    std::vector<uint8_t> Expected;
  } cases[] = {
      {"query", CommandReport(bcQuery), Concat({{0x00, 0x02}, Zeros(63)})},
      {"erase", CommandReport(bcErase), Concat({{0x00, 0x04}, Zeros(63)})},
      {"gap program-end", CommandReport(bcProgramEnd), Concat({{0x00, 0x06}, Zeros(63)})},
      {"read-back 0x12345", ReadBackRequest(0x12345, 56),
       Concat({{0x00, 0x07, 0x45, 0x23, 0x01, 0x00, 0x38}, Zeros(58)})},
      {"full program packet", full,
       Concat({{0x00, 0x05, 0x00, 0x10, 0x00, 0x00, 0x38, 0x00, 0x00}, packet})},
      {"three-byte program packet", three,
       Concat({{0x00, 0x05, 0x34, 0x12, 0x00, 0x00, 0x03}, Zeros(55), {0xAA, 0xBB, 0xCC}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BytesOf(c.Actual), c.Expected) << c.Name;
  }
}

// The gap between the count and right-aligned data belongs to no field, so it has to be cleared
// when a buffer is reused; otherwise bytes 7 to 61 would still hold 0x5A here.
TEST(ReportsTest, ProgramReportDependsOnlyOnItsOwnFields) {
  const uint8_t abc[] = {0xAA, 0xBB, 0xCC};
  Report reused{};
  reused.fill(0x5A);  // whatever an earlier packet left behind
  AssembleProgramReport(reused, 0x1234, abc);
  Report fresh{};
  AssembleProgramReport(fresh, 0x1234, abc);
  EXPECT_EQ(reused, fresh);
}

TEST(ReportsTest, LittleEndianFieldsRoundTrip) {
  Report report{};
  // The two end bytes are checked by position because a round trip alone would also pass with both
  // functions in big-endian order.
  PutUInt32(report, AddressByte, 0xA1B2C3D4);
  EXPECT_EQ(report[2], 0xD4);
  EXPECT_EQ(report[5], 0xA1);
  EXPECT_EQ(GetUInt32(report, AddressByte), 0xA1B2C3D4u);
}

TEST(ReportsTest, QueryReplyDecoding) {
  // Bytes 0 and 1 are not part of the map, whatever they hold.
  Report one = MakeReport(
      {0x55, 0xEE, 0x38, 0x01, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00, 0xFF});
  // Byte 2 is the packet size (0x38 = 56), byte 3 the bytes per address. Entries of 9 bytes follow
  // from byte 4: type, start, length. The 0xFF in byte 13 stands where the next type would be and
  // ends the list.
  QueryReply decoded = DecodeQueryReply(one);
  EXPECT_EQ(decoded.BytesPerPacket, 56);
  EXPECT_EQ(decoded.BytesPerAddress, 1);
  ASSERT_EQ(decoded.RegionCount, 1);
  EXPECT_EQ(decoded.Regions[0].RegionType, 1);
  EXPECT_EQ(decoded.Regions[0].StartAddress, 0x1000u);
  EXPECT_EQ(decoded.Regions[0].Length, 0x7000u);

  // Four entries fill the list: no terminator is looked for, a fifth entry is never read.
  Report four =
      MakeQueryReply(56, 2, {{1, 0x0, 0x10}, {2, 0x100, 0x20}, {3, 0x200, 0x30}, {4, 0x300, 0x40}});
  // The fifth entry would start at 4 + 4 * 9 = 40, with its address at 41.
  four[40] = 5;
  PutUInt32(four, 41, 0x400);
  decoded = DecodeQueryReply(four);
  ASSERT_EQ(decoded.RegionCount, 4);
  EXPECT_EQ(decoded.Regions[3].RegionType, 4);
  EXPECT_EQ(decoded.Regions[3].Length, 0x40u);

  Report none = MakeQueryReply(56, 1, {});
  EXPECT_EQ(DecodeQueryReply(none).RegionCount, 0);
}

TEST(ReportsTest, UsableMemoryMaps) {
  const MemoryRegion program{1, 0x1000, 0x7000};
  // The packet limit follows from the frame: 65 - 7 = 58 data bytes fit behind the count. A packet
  // must also hold whole units, so 57 passes with units of 3 (19 units) and 7 does not. A region
  // at 0xFFFFFF00 of 0x100 units ends at 2^32, which is 0 in 32 bits.
  const struct {
    const char* Name;
    uint8_t BytesPerPacket;
    uint8_t BytesPerAddress;
    std::vector<MemoryRegion> Regions;
    bool Usable;
  } cases[] = {
      {"ordinary", 56, 1, {program}, true},
      {"largest packet", 58, 2, {program}, true},
      {"smallest packet", 1, 1, {program}, true},
      {"packet of 0 bytes", 0, 1, {program}, false},
      {"packet too large for a report", 59, 1, {program}, false},
      {"no bytes per address", 56, 0, {program}, false},
      {"packet smaller than a unit", 1, 2, {program}, false},
      {"packet of whole units of 3", 57, 3, {program}, true},
      {"packet splitting a unit of 3", 7, 3, {program}, false},
      {"packet splitting a unit of 4", 58, 4, {program}, false},
      {"odd packet, units of 2", 57, 2, {program}, false},
      {"no region", 56, 1, {}, false},
      {"region reaching the top of the address space", 56, 1, {{1, 0xFFFFFF00, 0x100}}, false},
      {"region just below it", 56, 1, {{1, 0xFFFFFF00, 0xC0}}, true},
  };
  for (const auto& c : cases) {
    const QueryReply reply =
        DecodeQueryReply(MakeQueryReply(c.BytesPerPacket, c.BytesPerAddress, c.Regions));
    EXPECT_EQ(IsUsableMemoryMap(reply), c.Usable) << c.Name;
  }
}

}  // namespace
