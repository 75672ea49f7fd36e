/*
 * Drives the simulated bootloader board with raw reports, and the simulated HID layer that hands
 * out handles to it. Most cases write a request and pull the reply with a time-out of 0, so a
 * reply has to be there as soon as the write returns. Expected replies are spelled out byte by
 * byte, while blank memory is compared with the buffer MemoryMap builds, which ties the simulation
 * to the loader's own idea of an erased part. Later cases turn on one timing or fault setting at a
 * time and check both the result of each call and what the device recorded. The last group covers
 * listing, opening, unplugging and boards that come and go on a schedule.
 */
#include "core/device/SimulatedDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/image/MemoryMap.h"
#include "core/protocol/Reports.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A report whose first bytes are `head`, the rest zero.
Report Bytes(std::initializer_list<uint8_t> head) {
  Report report{};
  std::copy(head.begin(), head.end(), report.begin());
  return report;
}

// The report starts zeroed, so bytes the assembly leaves alone have a fixed value and whole
// reports can be compared with the device's history.
Report Program(uint32_t address, std::span<const uint8_t> data) {
  Report report{};
  AssembleProgramReport(report, address, data);
  return report;
}

// Each byte tells its own offset, so shifted or swapped data shows up in a comparison. The values
// wrap at 256: three bytes from 0xFE are 0xFE, 0xFF, 0x00.
std::vector<uint8_t> Counting(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  for (size_t index = 0; index < count; ++index) bytes[index] = static_cast<uint8_t>(first + index);
  return bytes;
}

// The next reply if one is ready now, as the tests pull them.
std::optional<Report> NextReply(SimulatedDevice& device) {
  Report reply{};
  // Nothing ready (0), a device that is gone (-1) and a short reply all become nullopt here. Tests
  // that must tell them apart call Read themselves.
  if (device.Read(reply, 0) != static_cast<int>(ReportSize)) return std::nullopt;
  return reply;
}

// Writes `request` and pulls its reply.
std::optional<Report> Ask(SimulatedDevice& device, const Report& request) {
  // A non-fatal check, as GoogleTest's fatal ones cannot be used in a function that returns a
  // value. The reply pulled next is the oldest one waiting, so it answers this request only if the
  // queue was empty before.
  EXPECT_EQ(device.Write(request), static_cast<int>(ReportSize));
  return NextReply(device);
}

// The blank image the loader builds for `region`, without the spare unit.
std::vector<uint8_t> LoaderBlankImage(const MemoryRegion& region, uint8_t bytesPerAddress) {
  MemoryMap map;
  map.Regions[0] = region;
  map.RegionCount = 1;
  map.BytesPerAddress = bytesPerAddress;
  map.BytesPerPacket = 56;
  // The buffers must be allocated before one is fetched; this step gives them their blank content.
  EXPECT_TRUE(map.AllocateRegionBuffers());
  const auto buffer = map.GetRegionBuffer(0);
  // Copies the bytes out before the map goes out of scope. Cutting one address unit from the end
  // leaves Length times bytesPerAddress bytes, the size ReadMemory gives for the region.
  return {buffer.begin(), buffer.end() - bytesPerAddress};
}

// Uses the steady clock, so a change of the system time during a test cannot bend the result.
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- Query ---------------------------------------------------------------------------------

struct QueryCase {
  const char* Name;
  SimulatedDeviceConfig Config;
  Report Expected;
};

// Bytes 0 to 3 are the report number, the command, the packet size and the bytes per address. Then
// come nine bytes for each region: its first field, start and length, the last two with the low
// byte first. Region {1, 0x400, 0x100} thus reads 01, 00 04 00 00, 00 01 00 00. A 0xFF follows the
// last region when there are fewer than four.
TEST(SimulatedDeviceQuery, ReplyIsByteExact) {
  SimulatedDeviceConfig fourRegions;
  fourRegions.BytesPerPacket = 48;
  fourRegions.BytesPerAddress = 2;
  fourRegions.Regions = {{1, 0x400, 0x100}, {2, 0x800, 0x10}, {3, 0xF80000, 0x12}, {4, 1, 2}};
  SimulatedDeviceConfig fiveRegions = fourRegions;
  // Four regions take bytes 4 to 39. The fifth is dropped without a sign, so the expected reply is
  // the same as for four.
  fiveRegions.Regions.push_back({5, 0x9000, 0x20});
  // Designated, as callers write configs: must stay warning-free with the faults left out.
  const SimulatedDeviceConfig nonsense{.BytesPerPacket = 0, .BytesPerAddress = 0, .Regions = {}};
  // Values no real part would report must go out unchanged: 200 as 0xC8, and the length 0x12345678
  // as 78 56 34 12. The loader's own checks can then be tried against them.
  SimulatedDeviceConfig outOfRange;
  outOfRange.BytesPerPacket = 200;
  outOfRange.BytesPerAddress = 3;
  outOfRange.Regions = {{0x7F, 0xFFFFFFFF, 0x12345678}};

  // clang-format off
  const Report fourRegionReply = Bytes({
      0x00, 0x02, 0x30, 0x02,
      0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x02, 0x00, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
      0x03, 0x00, 0x00, 0xF8, 0x00, 0x12, 0x00, 0x00, 0x00,
      0x04, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
  const QueryCase cases[] = {
      {"Default", {}, Bytes({
          0x00, 0x02, 0x38, 0x01,
          0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00,
          0x03, 0x00, 0x00, 0x30, 0x00, 0x0E, 0x00, 0x00, 0x00,
          0xFF})},
      {"FourRegionsNoEndMark", fourRegions, fourRegionReply},
      {"OnlyFourOfFiveFit", fiveRegions, fourRegionReply},
      {"NonsenseAsConfigured", nonsense, Bytes({0x00, 0x02, 0x00, 0x00, 0xFF})},
      {"OutOfRangeAsConfigured", outOfRange, Bytes({
          0x00, 0x02, 0xC8, 0x03,
          0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12,
          0xFF})},
  };
  // clang-format on

  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SimulatedDevice device(c.Config);
    EXPECT_EQ(Ask(device, CommandReport(bcQuery)), c.Expected);
    // The one reply was pulled by Ask, so anything still queued would be a second answer to the
    // same query.
    EXPECT_EQ(device.PendingReplies(), 0u) << "one reply per query";
  }
}

// --- Commands without a reply ----------------------------------------------------------------

TEST(SimulatedDeviceCommands, OnlyQueryAndReadBackAreAnswered) {
  SimulatedDevice device;
  // Programmed at 0x1000 after the erase in the list below, these bytes are what the read-backs
  // further down return.
  const uint8_t data[] = {1, 2, 3};
  const Report silentOnes[] = {
      CommandReport(bcErase), Program(0x1000, data), CommandReport(bcProgramEnd),
      Bytes({0, 0x00}),       Bytes({0, 0x01}),      Bytes({0, 0x03}),
      Bytes({0, 0x08}),       Bytes({0, 0xFF})};
  for (const Report& report : silentOnes) {
    EXPECT_EQ(device.Write(report), static_cast<int>(ReportSize));
  }
  // One read after the whole batch is enough: a reply to any of the eight reports would still be
  // queued.
  EXPECT_EQ(NextReply(device), std::nullopt);

  // Replies come out in the order of their requests.
  device.Write(ReadBackRequest(0x1000, 3));
  device.Write(CommandReport(bcQuery));
  device.Write(ReadBackRequest(0x1001, 1));
  EXPECT_EQ(device.PendingReplies(), 3u);
  EXPECT_EQ(NextReply(device).value()[CommandByte], bcReadBack);
  EXPECT_EQ(NextReply(device).value()[CommandByte], bcQuery);
  const Report last = NextReply(device).value();
  EXPECT_EQ(GetUInt32(last, AddressByte), 0x1001u);
  // The place of the data depends on the packet size, not on the count asked for. One byte from a
  // device with 56-byte packets sits at byte 9, not at the end of the report.
  EXPECT_EQ(last[9], 2) << "data byte 0 at byte 65 - 56";
  EXPECT_EQ(NextReply(device), std::nullopt);
}

// Two requests here are answered, yet RepliesRead ends at 1, because it counts replies pulled and
// not replies queued.
TEST(SimulatedDeviceCommands, RecordsEveryReportTakenAndRefusesNumberedReports) {
  SimulatedDevice device;
  const uint8_t data[] = {0xAA, 0xBB};
  const std::vector<Report> sent = {CommandReport(bcQuery), CommandReport(bcErase),
                                    Program(0x1234, data), CommandReport(bcProgramEnd),
                                    ReadBackRequest(0x1234, 2)};
  for (const Report& report : sent) device.Write(report);

  Report numbered = CommandReport(bcQuery);
  // Byte 0 is the report number and must be 0. A refused report leaves no trace: neither the
  // history nor the count below includes it.
  numbered[0] = 1;
  EXPECT_EQ(device.Write(numbered), -1);

  EXPECT_EQ(device.ReceivedReports(), sent);
  EXPECT_EQ(device.ReportsWritten(), sent.size());
  ASSERT_TRUE(NextReply(device));
  EXPECT_EQ(device.RepliesRead(), 1u);
}

// The reports kept are the last KeptReports in order, however many have gone before; the count
// goes on. A fault here makes a long run's device grow or a test see reports out of order.
TEST(SimulatedDeviceCommands, KeepsTheLastReportsInOrderAndCountsThemAll) {
  struct Case {
    const char* Name;
    size_t Kept;
    size_t Written;
  };
  // For "wrapped twice", 10 reports go through a history of 3, and those with indexes 7, 8 and 9
  // must remain, in that order.
  const Case cases[] = {
      {"none kept", 0, 5},        {"fewer than kept", 4, 3}, {"exactly kept", 4, 4},
      {"one past kept", 4, 5},    {"wrapped twice", 3, 10},  {"one kept", 1, 7},
  };
  for (const Case& c : cases) {
    SimulatedDeviceConfig config;
    config.KeptReports = c.Kept;
    SimulatedDevice device(config);
    std::vector<Report> sent;
    for (size_t index = 0; index < c.Written; ++index) {
      const uint8_t data[] = {static_cast<uint8_t>(index)};
      // Address and data both carry the index, so no two reports are alike and a wrong order
      // cannot pass.
      sent.push_back(Program(0x1000 + static_cast<uint32_t>(index), data));
      device.Write(sent.back());
    }
    // A history that is not yet full holds only what was written: with 4 kept and 3 written, 3 are
    // expected.
    const size_t kept = std::min(c.Kept, c.Written);
    const std::vector<Report> expected(sent.end() - static_cast<std::ptrdiff_t>(kept), sent.end());
    EXPECT_EQ(device.ReceivedReports(), expected) << c.Name;
    EXPECT_EQ(device.ReportsWritten(), c.Written) << c.Name;
  }
}

// Many downloads' worth of reports: what the device holds stops growing once its history is
// full (the memory is rewritten in place, the replies are read).
TEST(SimulatedDeviceMemory, HeldBytesStayFlatOverManyDownloads) {
  SimulatedDeviceConfig config;
  config.KeptReports = 64;
  SimulatedDevice device(config);
  const std::vector<uint8_t> data = Counting(56, 1);
  // One round is 42 reports: an erase, 40 packets and a read-back. Ask pulls the reply, since
  // unread replies would pile up and make the held bytes grow for another reason.
  const auto download = [&] {
    device.Write(CommandReport(bcErase));
    for (uint32_t address = 0x1000; address < 0x1000 + 40 * 56; address += 56) {
      device.Write(Program(address, data));
    }
    ASSERT_TRUE(Ask(device, ReadBackRequest(0x1000, 56)));
  };
  // Five rounds write 210 reports, well past the 64 kept, so the history is full and the memory
  // written before the size is first taken.
  for (int round = 0; round < 5; ++round) download();
  const size_t held = device.HeldBytes();
  for (int round = 0; round < 200; ++round) download();
  EXPECT_EQ(device.HeldBytes(), held);
  EXPECT_EQ(device.ReceivedReports().size(), 64u);
}

// --- Read-back -------------------------------------------------------------------------------

struct ReadBackCase {
  // The data field is aligned to the end of the 65-byte report, so data byte 0 lands at 65 less
  // BytesPerPacket, whatever count was asked for.
  const char* Name;
  uint8_t BytesPerPacket;
  uint32_t Address;
  uint8_t Requested;
  uint8_t ExpectedCount;
  size_t ExpectedFirstDataByte;  // where data byte 0 lands
  size_t ExpectedFirstIndex;     // the first data byte that is in the reply
};

TEST(SimulatedDeviceReadBack, ReplyIsByteExact) {
  // Packets of 56, 58 and 8 bytes put the data at bytes 9, 7 and 57. With 60 it would begin at
  // byte 5, but the header fills bytes 0 to 6, so data bytes 0 and 1 are left out and byte 2 lands
  // at byte 7; the count still says 60.
  const ReadBackCase cases[] = {
      {"FullPacket", 56, 0x1000, 56, 56, 9, 0},
      {"ShortCount", 56, 0x1004, 10, 10, 9, 0},
      {"CountCappedAtPacket", 56, 0x1000, 200, 56, 9, 0},
      {"WholeDataField", 58, 0x1000, 58, 58, 7, 0},
      {"SmallPacket", 8, 0x1010, 8, 8, 57, 0},
      {"NothingWithZeroPacket", 0, 0x1000, 56, 0, 65, 0},
      // Too long a packet: the bytes that would fall on the header are left out.
      {"OversizePacketSparesHeader", 60, 0x1000, 60, 60, 5, 2},
  };
  for (const ReadBackCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SimulatedDeviceConfig config;
    config.BytesPerPacket = c.BytesPerPacket;
    SimulatedDevice device(config);
    // Puts the bytes straight into memory without program reports, so that only the read-back is
    // under test. Address 0x1000 + n holds 0x40 + n.
    device.WriteMemory(0x1000, Counting(0x80, 0x40));

    // The command is written as a number rather than by its constant, so a wrong constant would be
    // noticed. Bytes not set below must come back as zero, such as the tail after a short count.
    Report expected = Bytes({0x00, 0x07});
    PutUInt32(expected, AddressByte, c.Address);
    expected[CountByte] = c.ExpectedCount;
    for (size_t index = c.ExpectedFirstIndex; index < c.ExpectedCount; ++index) {
      // For address 0x1004 and index 0 this gives 0x44; for 0x1010 it gives 0x50.
      expected[c.ExpectedFirstDataByte + index] =
          static_cast<uint8_t>(0x40 + c.Address - 0x1000 + index);
    }
    EXPECT_EQ(Ask(device, ReadBackRequest(c.Address, c.Requested)), expected);
  }
}

// --- Memory ----------------------------------------------------------------------------------

struct BlankCase {
  const char* Name;
  uint8_t BytesPerAddress;
  MemoryRegion Region;
};

TEST(SimulatedDeviceMemory, ErasedMemoryIsTheLoadersBlankImage) {
  // With two-byte units the blank pattern repeats every two addresses, so the odd start tries
  // whether the device and the loader begin it at the same point.
  const BlankCase cases[] = {
      {"OneByteUnits", 1, {1, 0x1000, 0x300}},
      {"TwoByteUnitsEvenStart", 2, {1, 0x400, 0x2A8}},
      {"TwoByteUnitsOddStart", 2, {1, 0x401, 0x2A7}},
      {"ThreeByteUnits", 3, {1, 0x10, 0x81}},
  };
  for (const BlankCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SimulatedDeviceConfig config;
    config.BytesPerAddress = c.BytesPerAddress;
    config.Regions = {c.Region};
    SimulatedDevice device(config);
    // Make the erase matter: a previous application everywhere.
    device.WriteMemory(c.Region.StartAddress,
                       std::vector<uint8_t>(size_t{c.Region.Length} * c.BytesPerAddress, 0x5A));
    device.Write(CommandReport(bcErase));
    // ReadMemory takes a count of addresses, not bytes: 0x2A8 two-byte units come back as 0x550
    // bytes.
    EXPECT_EQ(device.ReadMemory(c.Region.StartAddress, c.Region.Length),
              LoaderBlankImage(c.Region, c.BytesPerAddress));
  }
}

// Covers more regions than a query can report, and one whose first field is 3: an erase must not
// stop at the regions the loader gets to see or use.
TEST(SimulatedDeviceMemory, EraseBlanksEveryRegionAndSendsNothing) {
  SimulatedDeviceConfig config;
  config.Regions = {{1, 0x100, 4}, {3, 0x200, 4}, {1, 0x300, 4}, {1, 0x400, 4}, {1, 0x500, 4}};
  SimulatedDevice device(config);
  for (const MemoryRegion& region : config.Regions) {
    // Zeros first, so that the 0xFF found afterwards can only come from the erase.
    device.WriteMemory(region.StartAddress, std::vector<uint8_t>(4, 0x00));
  }
  device.Write(CommandReport(bcErase));
  for (const MemoryRegion& region : config.Regions) {
    EXPECT_EQ(device.ReadMemory(region.StartAddress, 4), std::vector<uint8_t>(4, 0xFF))
        << "region at " << region.StartAddress;
  }
  EXPECT_EQ(NextReply(device), std::nullopt);
}

struct ProgramCase {
  // The region must hold at least two packets, as the test fills one block and part of the next.
  const char* Name;
  uint8_t BytesPerAddress;
  uint8_t BytesPerPacket;
  MemoryRegion Region;
};

TEST(SimulatedDeviceMemory, ProgramThenReadBackReturnsTheProgrammedBytes) {
  const ProgramCase cases[] = {
      {"OneByteUnits", 1, 56, {1, 0x1000, 0x100}},
      {"TwoByteUnits", 2, 48, {1, 0x400, 0x100}},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SimulatedDeviceConfig config;
    config.BytesPerAddress = c.BytesPerAddress;
    config.BytesPerPacket = c.BytesPerPacket;
    config.Regions = {c.Region};
    SimulatedDevice device(config);
    // Addresses count units, not bytes: a 48-byte packet of two-byte units covers 24 addresses, so
    // the second block starts at 0x418.
    const uint32_t unitsPerPacket = c.BytesPerPacket / c.BytesPerAddress;
    const uint32_t start = c.Region.StartAddress;
    // A full packet, then a short one that ends in the middle of the next packet.
    const std::vector<uint8_t> first = Counting(c.BytesPerPacket, 0x10);
    const std::vector<uint8_t> second = Counting(10, 0x80);
    device.Write(CommandReport(bcErase));
    device.Write(Program(start, first));
    device.Write(Program(start + unitsPerPacket, second));
    device.Write(CommandReport(bcProgramEnd));

    const Report full = Ask(device, ReadBackRequest(start, c.BytesPerPacket)).value();
    // Reply data is aligned to the end of the report, so a whole packet is its last BytesPerPacket
    // bytes.
    EXPECT_EQ(std::vector<uint8_t>(full.end() - c.BytesPerPacket, full.end()), first);

    // The rest of the second block is blank, pad bytes included.
    std::vector<uint8_t> expected = LoaderBlankImage(c.Region, c.BytesPerAddress);
    // Turns the blank image of the region into that of the second block: drop the first packet,
    // cut the rest to one packet, then lay the ten programmed bytes on top.
    expected.erase(expected.begin(), expected.begin() + c.BytesPerPacket);
    expected.resize(c.BytesPerPacket);
    std::copy(second.begin(), second.end(), expected.begin());
    const Report partial =
        Ask(device, ReadBackRequest(start + unitsPerPacket, c.BytesPerPacket)).value();
    EXPECT_EQ(std::vector<uint8_t>(partial.end() - c.BytesPerPacket, partial.end()), expected);
    // The direct view of memory must agree with what the read-back report said.
    EXPECT_EQ(device.ReadMemory(start + unitsPerPacket, unitsPerPacket), expected);
  }
}

// Sixteen bytes from 0x404 are eight addresses. An even address reads FF FF and an odd one FF 00:
// the upper byte of each odd unit does not exist in the part and is zero even when blank.
TEST(SimulatedDeviceMemory, TwoByteUnitsPadBytesReadAsZeroWhenBlank) {
  SimulatedDeviceConfig config;
  config.BytesPerAddress = 2;
  config.BytesPerPacket = 16;
  config.Regions = {{1, 0x400, 0x100}};
  SimulatedDevice device(config);
  device.Write(CommandReport(bcErase));
  const Report reply = Ask(device, ReadBackRequest(0x404, 16)).value();
  const std::vector<uint8_t> expected = {0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00,
                                         0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(reply.end() - 16, reply.end()), expected);
}

TEST(SimulatedDeviceMemory, BytesOutsideEveryRegionAreIgnored) {
  SimulatedDevice device;  // 0x1000..0x7FFF and 0x300000..0x30000D
  device.Write(CommandReport(bcErase));
  // Only the four bytes for 0x7FFC to 0x7FFF land; the other four are dropped, and their addresses
  // read as 0 rather than as erased 0xFF.
  device.Write(Program(0x7FFC, Counting(8, 1)));        // runs off the end of the first region
  device.Write(Program(0x300000, Counting(14, 0x21)));  // the region the loader leaves out
  device.Write(Program(0x0FF0, Counting(16, 0x31)));    // ends right before the first region

  EXPECT_EQ(device.ReadMemory(0x7FFC, 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(device.ReadMemory(0x300000, 14), Counting(14, 0x21));
  // The sixteen bytes from 0x0FF0 end at 0x0FFF. A 0xFF here shows that none of them slipped into
  // the region.
  EXPECT_EQ(device.ReadMemory(0x1000, 1), std::vector<uint8_t>{0xFF});
  // Reading beyond the region reports no memory there.
  const Report reply = Ask(device, ReadBackRequest(0x7FFE, 4)).value();
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 9, reply.begin() + 13),
            (std::vector<uint8_t>{3, 4, 0, 0}));
}

TEST(SimulatedDeviceMemory, ProgramEndWritesNothing) {
  SimulatedDevice device;
  device.Write(CommandReport(bcErase));
  // The region-end form carries a packet's address, count and data; the device must not take it
  // for a program report.
  Report programEnd = Program(0x1000, Counting(56, 1));
  // Only the command byte changes, so everything else still looks like a valid packet for 0x1000.
  programEnd[CommandByte] = bcProgramEnd;
  device.Write(programEnd);
  EXPECT_EQ(device.ReadMemory(0x1000, 56), std::vector<uint8_t>(56, 0xFF));
}

// Held in full, this region would take nearly 8 GiB, so blank memory must be worked out when read
// and not stored. Addresses close to the 32-bit limit also try the range arithmetic for overflow.
TEST(SimulatedDeviceMemory, HugeNonsenseRegionCostsNothingUntilWritten) {
  SimulatedDeviceConfig config;
  config.BytesPerAddress = 2;
  config.Regions = {{1, 0, 0xFFFFFFFF}};
  SimulatedDevice device(config);
  device.Write(CommandReport(bcErase));
  device.Write(Program(0xFFFFFFF0, Counting(4, 1)));
  // Four bytes fill two addresses; the third, 0xFFFFFFF2, was never written and reads as blank, FF
  // FF for an even address.
  EXPECT_EQ(device.ReadMemory(0xFFFFFFF0, 3), (std::vector<uint8_t>{1, 2, 3, 4, 0xFF, 0xFF}));
}

// --- Timing ----------------------------------------------------------------------------------

TEST(SimulatedDeviceTiming, QueryAfterEraseIsAnsweredOnceEraseTimeHasPassed) {
  SimulatedDeviceConfig config;
  config.EraseTime = 150ms;
  SimulatedDevice device(config);
  // A reply queued before the erase is not held up by it.
  device.Write(CommandReport(bcQuery));
  // Taken before the erase is sent, so the time measured cannot come out shorter than the erase
  // itself.
  const auto start = Clock::now();
  device.Write(CommandReport(bcErase));
  device.Write(CommandReport(bcQuery));
  ASSERT_TRUE(NextReply(device));
  EXPECT_EQ(NextReply(device), std::nullopt) << "still erasing";

  Report reply{};
  // The time-out is only an upper bound; the read returns as soon as the erase is over and the
  // reply is due.
  EXPECT_EQ(device.Read(reply, 5000), static_cast<int>(ReportSize));
  // Set 10 ms below the erase time, to leave room for timer rounding.
  EXPECT_GE(MillisecondsSince(start), 140);
  EXPECT_EQ(reply[CommandByte], bcQuery);
}

TEST(SimulatedDeviceTiming, ReadTimesOutWithZeroAndWakesForALateReply) {
  SimulatedDevice device;
  Report reply{};
  auto start = Clock::now();
  EXPECT_EQ(device.Read(reply, 60), 0);
  EXPECT_GE(MillisecondsSince(start), 55);

  // The read has no time-out, so only the late reply can end it. It needs a thread of its own,
  // because this one has to send the query.
  auto pending = std::async(std::launch::async, [&] {
    Report late{};
    return device.Read(late, -1);
  });
  // Gives the other thread time to be waiting. Should it start later, it finds the reply queued
  // and the test still passes.
  std::this_thread::sleep_for(20ms);
  device.Write(CommandReport(bcQuery));
  EXPECT_EQ(pending.get(), static_cast<int>(ReportSize));
}

// Each round is two reports, the query out and the reply in, so ten rounds take 20 slots of 5 ms,
// or 100 ms; 95 leaves a margin. Ask reads with a time-out of 0, yet the slot time must not make a
// reply look absent.
TEST(SimulatedDeviceTiming, EachReportTakesOneSlotOfReportTime) {
  SimulatedDeviceConfig config;
  config.ReportTime = 5ms;
  SimulatedDevice device(config);
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Ask(device, CommandReport(bcQuery)));
  EXPECT_GE(MillisecondsSince(start), 95) << "20 reports";
}

// --- Faults ----------------------------------------------------------------------------------

TEST(SimulatedDeviceFaults, VanishesAfterNReports) {
  SimulatedDeviceConfig config;
  // Reports in both directions count: the first query and its reply are 1 and 2, the second query
  // is 3.
  config.VanishAfterReports = 3;
  auto device = std::make_shared<SimulatedDevice>(config);
  SimulatedHidLayer hid(device);

  ASSERT_TRUE(Ask(*device, CommandReport(bcQuery)));  // reports 1 and 2
  EXPECT_EQ(device->Write(CommandReport(bcQuery)), static_cast<int>(ReportSize));  // 3
  Report reply{};
  // The third report was taken, but its reply is lost with the device: the read fails with -1
  // instead of saying 0 for nothing yet.
  EXPECT_EQ(device->Read(reply, 0), -1);
  EXPECT_EQ(device->Write(CommandReport(bcQuery)), -1);
  EXPECT_FALSE(device->IsPresent());
  EXPECT_TRUE(hid.Enumerate().empty());
  EXPECT_EQ(hid.Open(SimulatedHidLayer::BootloaderPath, haWrite), nullptr);
  // Two writes were accepted, reports 1 and 3. The reply is not a received report, and the write
  // after the vanishing was refused.
  EXPECT_EQ(device->ReceivedReports().size(), 2u);
}

// The single query uses up the limit, so the device goes just as the reply would be due. A reader
// waiting without a time-out must get -1 and not hang.
TEST(SimulatedDeviceFaults, VanishWakesAWaitingReader) {
  SimulatedDeviceConfig config;
  config.VanishAfterReports = 1;
  SimulatedDevice device(config);
  auto pending = std::async(std::launch::async, [&] {
    Report reply{};
    return device.Read(reply, -1);
  });
  std::this_thread::sleep_for(20ms);
  device.Write(CommandReport(bcQuery));
  EXPECT_EQ(pending.get(), -1);
}

TEST(SimulatedDeviceFaults, SilentDeviceTakesReportsButAnswersNothing) {
  SimulatedDeviceConfig config;
  config.SilentAfterReports = 3;
  SimulatedDevice device(config);
  ASSERT_TRUE(Ask(device, CommandReport(bcQuery)));  // reports 1 and 2
  device.Write(CommandReport(bcQuery));              // 3: its reply is never sent
  EXPECT_EQ(NextReply(device), std::nullopt);
  const uint8_t data[] = {0x12, 0x34};
  // Writes go on succeeding and still take effect, as the memory check below shows; only the
  // answers stop.
  EXPECT_EQ(device.Write(Program(0x1000, data)), static_cast<int>(ReportSize));
  EXPECT_EQ(device.Write(ReadBackRequest(0x1000, 2)), static_cast<int>(ReportSize));
  EXPECT_EQ(NextReply(device), std::nullopt);
  EXPECT_EQ(device.ReceivedReports().size(), 4u);
  EXPECT_EQ(device.ReadMemory(0x1000, 2), (std::vector<uint8_t>{0x12, 0x34}));

  // A power cycle brings it back.
  device.Unplug();
  // The plug-in also ends the silence, although the limit set in the configuration is unchanged.
  device.PlugIn();
  EXPECT_TRUE(Ask(device, CommandReport(bcQuery)));
}

TEST(SimulatedDeviceFaults, ShortAnswersDeliverOnlyTheFirstBytes) {
  SimulatedDeviceConfig config;
  config.ShortReplyBytes = 10;
  SimulatedDevice device(config);
  device.Write(CommandReport(bcQuery));
  Report buffer;
  // A filler that differs from the reply shows which bytes the read touched: the first ten change,
  // the other 55 must keep 0xAA.
  buffer.fill(0xAA);
  // Read directly, since NextReply would turn a short reply into nullopt.
  EXPECT_EQ(device.Read(buffer, 0), 10);
  Report expected;
  expected.fill(0xAA);
  const Report full = Bytes({0x00, 0x02, 0x38, 0x01, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00});
  std::copy_n(full.begin(), 10, expected.begin());
  EXPECT_EQ(buffer, expected);
}

struct CorruptCase {
  // WrongIndex is the distance from Start to Corrupt in addresses, times BytesPerAddress: 0x402
  // less 0x400 is 2 units, so byte 4. Only the first byte of that unit is wrong.
  const char* Name;
  uint8_t BytesPerAddress;
  uint8_t BytesPerPacket;
  uint32_t Start;
  uint32_t Corrupt;
  size_t WrongIndex;  // data byte of the block at Start that comes back wrong
};

TEST(SimulatedDeviceFaults, CorruptReadBackGivesOneWrongByte) {
  const CorruptCase cases[] = {
      {"OneByteUnits", 1, 56, 0x1000, 0x1005, 5},
      {"TwoByteUnits", 2, 48, 0x400, 0x402, 4},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SimulatedDeviceConfig config;
    config.BytesPerAddress = c.BytesPerAddress;
    config.BytesPerPacket = c.BytesPerPacket;
    config.Regions = {{1, c.Start, 0x100}};
    config.CorruptReadBackAddress = c.Corrupt;
    SimulatedDevice device(config);
    const std::vector<uint8_t> data = Counting(c.BytesPerPacket, 0x10);
    device.Write(Program(c.Start, data));

    const Report reply = Ask(device, ReadBackRequest(c.Start, c.BytesPerPacket)).value();
    std::vector<uint8_t> expected = data;
    // The wrong byte is the inverse of the right one, so it differs whatever the data: 0x15 at
    // index 5 comes back as 0xEA.
    expected[c.WrongIndex] ^= 0xFF;
    EXPECT_EQ(std::vector<uint8_t>(reply.end() - c.BytesPerPacket, reply.end()), expected);
    // Another block, and the memory itself, are right.
    const uint32_t next = c.Start + c.BytesPerPacket / c.BytesPerAddress;
    const Report other = Ask(device, ReadBackRequest(next, c.BytesPerPacket)).value();
    EXPECT_EQ(std::vector<uint8_t>(other.end() - c.BytesPerPacket, other.end()),
              device.ReadMemory(next, c.BytesPerPacket / c.BytesPerAddress));
    // The fault lies in the reply alone, so memory still holds the data as programmed.
    EXPECT_EQ(device.ReadMemory(c.Start, c.BytesPerPacket / c.BytesPerAddress), data);
  }
}

// --- The HID layer ---------------------------------------------------------------------------

TEST(SimulatedHidLayer, EnumeratesPresentInterfacesInOrder) {
  const char* keyboard = "HID\\VID_046D&PID_C31C&REV_6400&MI_00";
  auto device = std::make_shared<SimulatedDevice>();
  SimulatedDeviceConfig secondConfig;
  secondConfig.HardwareId = "HID\\VID_04D8&PID_C7A9&REV_0001&MI_01";
  auto second = std::make_shared<SimulatedDevice>(secondConfig);
  SimulatedHidLayer hid;
  // Added in an order that is not alphabetical: the keyboard must stay ahead of the bootloader, so
  // the listing keeps the order of adding and does not sort.
  hid.AddInterface("sim:keyboard", keyboard);
  hid.AddDevice(SimulatedHidLayer::BootloaderPath, device);
  hid.AddDevice("sim:second", second);

  // Lists afresh on every call, so each check sees the plugged state of that moment.
  auto paths = [&] {
    std::vector<std::string> result;
    for (const HidInterface& entry : hid.Enumerate()) result.push_back(entry.Path);
    return result;
  };
  const std::vector<HidInterface> all = hid.Enumerate();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].HardwareId, keyboard);
  EXPECT_EQ(all[1].HardwareId, "HID\\VID_04D8&PID_C7A9&REV_0001");
  EXPECT_EQ(all[2].HardwareId, secondConfig.HardwareId);
  EXPECT_EQ(paths(), (std::vector<std::string>{"sim:keyboard", "sim:bootloader", "sim:second"}));

  device->Unplug();
  EXPECT_EQ(paths(), (std::vector<std::string>{"sim:keyboard", "sim:second"}));
  device->PlugIn();
  EXPECT_EQ(paths().size(), 3u);
}

// A handle opened for one direction answers -1 to the other. That differs from the 0 of a reader
// with nothing waiting, which is an ordinary time-out.
TEST(SimulatedHidLayer, HandlesCarryReportsEachWayOnly) {
  auto device = std::make_shared<SimulatedDevice>();
  SimulatedHidLayer hid(device);
  auto writer = hid.Open(SimulatedHidLayer::BootloaderPath, haWrite);
  auto reader = hid.Open(SimulatedHidLayer::BootloaderPath, haRead);
  ASSERT_TRUE(writer && reader);

  EXPECT_EQ(writer->Write(CommandReport(bcQuery)), static_cast<int>(ReportSize));
  Report reply{};
  EXPECT_EQ(writer->Read(reply, 0), -1);
  EXPECT_EQ(reader->Write(CommandReport(bcQuery)), -1);
  EXPECT_EQ(reader->Read(reply, 0), static_cast<int>(ReportSize));
  EXPECT_EQ(reply[CommandByte], bcQuery);
  EXPECT_EQ(reader->Read(reply, 0), 0);
  // The write refused on the reader handle never reached the device.
  EXPECT_EQ(device->ReportsWritten(), 1u);
}

TEST(SimulatedHidLayer, HandlesEndWithTheirPlugIn) {
  auto device = std::make_shared<SimulatedDevice>();
  SimulatedHidLayer hid(device);
  auto oldWriter = hid.Open(SimulatedHidLayer::BootloaderPath, haWrite);
  auto oldReader = hid.Open(SimulatedHidLayer::BootloaderPath, haRead);
  // Programmed through the first handle, to be found again after the device has been away.
  oldWriter->Write(Program(0x1000, Counting(4, 1)));

  device->Unplug();
  EXPECT_EQ(hid.Open(SimulatedHidLayer::BootloaderPath, haWrite), nullptr);
  EXPECT_EQ(hid.LastOpenError(), SimulatedHidLayer::NotFoundError);
  device->PlugIn();

  Report reply{};
  // The device is back, but handles belong to the plug-in they were opened in, so both old ones
  // stay dead and new ones are needed.
  EXPECT_EQ(oldWriter->Write(CommandReport(bcQuery)), -1);
  EXPECT_EQ(oldReader->Read(reply, 0), -1);
  auto writer = hid.Open(SimulatedHidLayer::BootloaderPath, haWrite);
  auto reader = hid.Open(SimulatedHidLayer::BootloaderPath, haRead);
  writer->Write(ReadBackRequest(0x1000, 4));
  ASSERT_EQ(reader->Read(reply, 0), static_cast<int>(ReportSize));
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 9, reply.begin() + 13), Counting(4, 1))
      << "memory survives the power cycle";
}

TEST(SimulatedHidLayer, OpenFailsAsToldAndRecordsEveryAttempt) {
  auto device = std::make_shared<SimulatedDevice>();
  SimulatedHidLayer hid(device);
  hid.AddInterface("sim:keyboard", "HID\\VID_046D&PID_C31C&REV_6400&MI_00");
  // The failure is tied to path and access together: opening the same path for writing still
  // works.
  hid.FailOpen(SimulatedHidLayer::BootloaderPath, haRead, "Access is denied.");

  EXPECT_NE(hid.Open(SimulatedHidLayer::BootloaderPath, haWrite), nullptr);
  EXPECT_EQ(hid.LastOpenError(), "");
  EXPECT_EQ(hid.Open(SimulatedHidLayer::BootloaderPath, haRead), nullptr);
  EXPECT_EQ(hid.LastOpenError(), "Access is denied.");
  EXPECT_EQ(hid.Open("sim:nothing", haWrite), nullptr);
  EXPECT_EQ(hid.LastOpenError(), SimulatedHidLayer::NotFoundError);

  // Another interface opens, takes reports and never answers.
  auto keyboard = hid.Open("sim:keyboard", haWrite);
  ASSERT_NE(keyboard, nullptr);
  EXPECT_EQ(keyboard->Write(CommandReport(bcQuery)), static_cast<int>(ReportSize));
  auto keyboardReader = hid.Open("sim:keyboard", haRead);
  Report reply{};
  // A reader on a plain interface times out with 0 rather than failing; to the caller it looks
  // like a device that stays silent.
  EXPECT_EQ(keyboardReader->Read(reply, 0), 0);
  EXPECT_EQ(keyboard->Read(reply, 0), -1);
  EXPECT_EQ(keyboardReader->Write(CommandReport(bcQuery)), -1);
  // Reports sent to the keyboard must not turn up at the bootloader that shares the layer.
  EXPECT_EQ(device->ReportsWritten(), 0u);

  // Lifts the failures that were asked for, but an unknown path still fails, and the record of
  // attempts is kept, as the full list below shows.
  hid.ClearOpenFailures();
  EXPECT_EQ(hid.Open("sim:nothing", haRead), nullptr);
  EXPECT_NE(hid.Open(SimulatedHidLayer::BootloaderPath, haRead), nullptr);
  EXPECT_EQ(hid.LastOpenError(), "") << "an open that works clears the last error";

  using Attempt = std::pair<std::string, HidAccess>;
  // Seven attempts in call order, the failed ones included.
  const std::vector<Attempt> expected = {{"sim:bootloader", haWrite}, {"sim:bootloader", haRead},
                                         {"sim:nothing", haWrite},    {"sim:keyboard", haWrite},
                                         {"sim:keyboard", haRead},    {"sim:nothing", haRead},
                                         {"sim:bootloader", haRead}};
  std::vector<Attempt> attempts;
  for (const HidOpenRequest& request : hid.OpenRequests()) {
    attempts.emplace_back(request.Path, request.Access);
  }
  EXPECT_EQ(attempts, expected);
}

TEST(SimulatedHidLayer, TwoBootloadersAreSeparateDevices) {
  auto first = std::make_shared<SimulatedDevice>();
  auto second = std::make_shared<SimulatedDevice>();
  SimulatedHidLayer hid(first);
  hid.AddDevice("sim:second", second);
  // The writing handle is gone at the end of this statement. The reply is held by the device, so a
  // reader opened later still gets it.
  hid.Open("sim:second", haWrite)->Write(CommandReport(bcQuery));
  EXPECT_EQ(first->ReportsWritten(), 0u);
  EXPECT_EQ(second->ReportsWritten(), 1u);
  Report reply{};
  // A result of 0 shows that the first device neither saw the query nor got the second one's
  // reply.
  EXPECT_EQ(hid.Open(SimulatedHidLayer::BootloaderPath, haRead)->Read(reply, 0), 0);
  EXPECT_EQ(hid.Open("sim:second", haRead)->Read(reply, 0), static_cast<int>(ReportSize));
}

// A socket of a bench: the board comes, stays, goes, and the next one comes. Checked at points
// well inside each phase, so that a slow machine does not blur the edges.
TEST(SimulatedHidLayer, ScheduleAttachesAndRemovesTheDeviceInTurn) {
  using std::chrono::milliseconds;
  SimulatedDeviceConfig config;
  // Counted from about the start, the board is there from 200 to 600 ms, away until 1000 ms, and
  // there again until 1400 ms.
  config.AppearAfter = milliseconds(200);
  config.PresentFor = milliseconds(400);
  config.AbsentFor = milliseconds(400);
  auto device = std::make_shared<SimulatedDevice>(config);
  const auto start = std::chrono::steady_clock::now();
  SimulatedHidLayer hid(device);
  // Sleeps until a fixed point after the start instead of for a span, so delays in the checks
  // between do not add up.
  const auto at = [start](int ms) { std::this_thread::sleep_until(start + milliseconds(ms)); };

  EXPECT_TRUE(hid.Enumerate().empty());
  EXPECT_EQ(hid.Open(SimulatedHidLayer::BootloaderPath, haWrite), nullptr);
  at(400);
  ASSERT_EQ(hid.Enumerate().size(), 1u);
  std::unique_ptr<HidDevice> reader = hid.Open(SimulatedHidLayer::BootloaderPath, haRead);
  ASSERT_NE(reader, nullptr);
  // A read waiting for a reply ends when the board is taken out, not at its time-out.
  std::array<uint8_t, ReportSize> buffer{};
  // Begun at about 400 ms, this waits until the board goes at 600 ms. The -1 means gone; a
  // time-out would have given 0 after 5 s.
  EXPECT_EQ(reader->Read(buffer, 5000), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  // The middle of the gap from 600 to 1000 ms; 1200 below is likewise the middle of the second
  // stay.
  at(800);
  EXPECT_TRUE(hid.Enumerate().empty());
  at(1200);
  EXPECT_EQ(hid.Enumerate().size(), 1u);
  // The handle of the first board stays dead: this is a new plug-in.
  EXPECT_EQ(reader->Read(buffer, 0), -1);
}

// With no AppearAfter the board is there from the start, and with no AbsentFor it does not come
// back once its time is over.
TEST(SimulatedHidLayer, PresentOnceThenGoneForGood) {
  using std::chrono::milliseconds;
  SimulatedDeviceConfig config;
  config.PresentFor = milliseconds(100);
  auto device = std::make_shared<SimulatedDevice>(config);
  SimulatedHidLayer hid(device);
  EXPECT_EQ(hid.Enumerate().size(), 1u);
  // Three times the length of the stay, so the removal is well past when the listing is checked.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(hid.Enumerate().empty());
  EXPECT_FALSE(device->IsPresent());
}

}  // namespace
