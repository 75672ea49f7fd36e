#include "core/protocol/BootloaderSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "tests/support/ReportBytes.h"

namespace {

// Records what the phases write and where they set the bars.
class RecordingSession : public BootloaderSession {
 public:
  std::vector<Report> Written;
  std::vector<int> ProgramPositions;
  std::vector<int> VerifyPositions;

  // Takes the memory map as a query reply would give it.
  void Map(uint8_t bytesPerPacket, uint8_t bytesPerAddress,
           const std::vector<MemoryRegion>& regions) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(ApplyQueryReply(MakeQueryReply(bytesPerPacket, bytesPerAddress, regions)), mrReady);
  }
  // Stores `bytes` at device address `address` of region `index`.
  void Put(uint8_t index, uint32_t address, std::vector<uint8_t> bytes) {
    // Addresses count units and the buffer counts bytes: with two bytes per unit, address 0x107 in
    // a region from 0x100 lands at byte 14. Nothing checks the range, so the data must fit the
    // region.
    const auto offset = (address - Regions[index].StartAddress) * BytesPerAddress;
    std::copy(bytes.begin(), bytes.end(), GetRegionBuffer(index).begin() + offset);
  }
  // Fills the region with 1, 8, 15 and so on, so that neighbouring bytes differ and a shifted
  // comparison would show. The loop stops before the spare unit: 100 one-byte units have a
  // 101-byte buffer, and the last byte written is 99.
  void FillData(uint8_t index) {
    std::span<uint8_t> image = GetRegionBuffer(index);
    for (size_t i = 0; i + BytesPerAddress < image.size(); ++i) {
      image[i] = static_cast<uint8_t>(i * 7 + 1);
    }
  }
  // The verify start as the program phase leaves it.
  void StartVerify() {
    CurrentRegion = 0;
    CurrentAddress = Regions[0].StartAddress;
    // The request is made from the current region and address, so both have to be set first.
    RequestReadBack();
  }
  // The reply the device gives to `request` when it holds exactly the image.
  Report Answer(const Report& request) const {
    const uint32_t address = GetUInt32(request, AddressByte);
    const uint8_t count = request[CountByte];
    // Region 0 is enough, because the verify phase reads back no other.
    std::span<const uint8_t> image = GetRegionBuffer(0);
    // Widened before the multiplication, so that the byte offset is not computed in 32 bits.
    const size_t offset = size_t{address - Regions[0].StartAddress} * BytesPerAddress;
    return MakeReadBackReply(address, {image.begin() + offset, image.begin() + offset + count},
                             BytesPerPacket);
  }

 protected:
  bool WriteReport(const Report& report) override {
    Written.push_back(report);
    return true;
  }
  void SetProgramPosition(int position) override { ProgramPositions.push_back(position); }
  void SetVerifyPosition(int position) override { VerifyPositions.push_back(position); }
};

// "P@1000/56" for a program report, "E" for the gap program-end, "R" for the region-end form,
// "V@1038/44" for a read-back request.
std::vector<std::string> Sequence(const std::vector<Report>& reports) {
  std::vector<std::string> names;
  for (const Report& report : reports) {
    // The longest text, "P@FFFFFFFF/255", takes 14 characters and the terminator.
    char text[32];
    // Skips the report ID and the command. The gap form has only zeros after them, while the
    // region-end form carries a packet, and even a blank packet has 0xFF bytes.
    const bool bare = std::all_of(report.begin() + 2, report.end(), [](uint8_t b) { return !b; });
    switch (report[CommandByte]) {
      case bcProgram:
      case bcReadBack:
        std::snprintf(text, sizeof text, "%c@%X/%u", report[1] == bcProgram ? 'P' : 'V',
                      GetUInt32(report, AddressByte), report[CountByte]);
        names.emplace_back(text);
        break;
      case bcProgramEnd:
        names.emplace_back(bare ? "E" : "R");
        break;
      default:
        // An unexpected command gets a name too, so it breaks the comparison instead of vanishing
        // from it.
        names.emplace_back("?");
    }
  }
  return names;
}

using Names = std::vector<std::string>;

TEST(ProgramPhaseTest, SmallApplicationInALargeRegion) {
  RecordingSession session;
  session.Map(56, 1, {{1, 0x1000, 0x7000}});
  session.Put(0, 0x1000, std::vector<uint8_t>(100, 0x11));
  session.ProgramRegions();

  // 100 bytes are one packet of 56 and one with the remaining 44, at 0x1000 + 0x38. The blank
  // packets behind them are not sent, and as no data follows them they cause no gap program-end
  // either.
  EXPECT_EQ(Sequence(session.Written), (Names{"P@1000/56", "P@1038/56", "R"}));
  // The second packet holds 44 data bytes and 12 blank ones.
  const Report& second = session.Written[1];
  // Data of a 56-byte packet starts at byte 65 - 56 = 9 of the report, so 9 + 43 is the last of
  // the 44 data bytes.
  EXPECT_EQ(second[9 + 43], 0x11);
  EXPECT_EQ(second[9 + 44], 0xFF);
  // The region-end program-end carries the last packet assembled, blank though it was.
  const Report& end = session.Written[2];
  EXPECT_EQ(end[1], bcProgramEnd);
  // The region ends at 0x8000 and is exactly 512 packets long, so the last one starts 0x38 below
  // the end.
  EXPECT_EQ(GetUInt32(end, AddressByte), 0x7FC8u);
  EXPECT_EQ(end[CountByte], 56);
  EXPECT_TRUE(std::all_of(end.begin() + 9, end.end(), [](uint8_t b) { return b == 0xFF; }));
  // 0x1000 * 100 / 0x8000 = 12.5: the bar starts at 12, not 0.
  EXPECT_EQ(session.ProgramPositions.front(), 12);
  // The bar follows the start of a packet, not its end, so it stops at 99 here.
  EXPECT_EQ(session.ProgramPositions.back(), 0x7FC8 * 100 / 0x8000);
}

TEST(ProgramPhaseTest, ReportSequences) {
  const struct {
    const char* Name;
    uint8_t BytesPerPacket;
    uint8_t BytesPerAddress;
    std::vector<MemoryRegion> Regions;
    // Device addresses of region 0 (or of the region named in the pair) that hold data.
    std::vector<std::pair<uint8_t, uint32_t>> Data;
    Names Expected;
  } cases[] = {
      {"data in packets 0 and 2",
       8,
       1,
       {{1, 0, 24}},
       {{0, 0}, {0, 16}},
       {"P@0/8", "E", "P@10/8", "R"}},
      {"blank first packets", 8, 1, {{1, 0, 24}}, {{0, 17}}, {"E", "P@10/8", "R"}},
      {"only blank packets", 8, 1, {{1, 0, 24}}, {}, {"R"}},
      {"short last packet", 8, 1, {{1, 0, 10}}, {{0, 0}, {0, 9}}, {"P@0/8", "P@8/2", "R"}},
      {"two bytes per unit, unit counts",
       8,
       2,
       {{1, 0x100, 8}},
       {{0, 0x100}, {0, 0x107}},
       {"P@100/8", "P@104/8", "R"}},
      {"type 3 region left out, gap flag fresh in each region",
       8,
       1,
       {{1, 0, 16}, {3, 0x100, 16}, {1, 0x200, 16}},
       {{0, 8}, {1, 0x100}, {2, 0x200}},
       {"E", "P@8/8", "R", "P@200/8", "R"}},
      {"zero-length region still closes",
       8,
       1,
       {{1, 0, 8}, {1, 0x40, 0}},
       {{0, 0}},
       {"P@0/8", "R", "R"}},
  };
  for (const auto& c : cases) {
    RecordingSession session;
    session.Map(c.BytesPerPacket, c.BytesPerAddress, c.Regions);
    for (const auto& [region, address] : c.Data) {
      session.Put(region, address, std::vector<uint8_t>(c.BytesPerAddress, 0x42));
    }
    session.ProgramRegions();
    EXPECT_EQ(Sequence(session.Written), c.Expected) << c.Name;

    // Counted in one go, and a packet a slice while the phase itself runs a packet a slice in
    // between: the same counts, and the phase writes the same reports.
    const std::array<uint64_t, RegionSlots> counts = session.CountProgramReports();
    const auto programs = std::count_if(c.Expected.begin(), c.Expected.end(),
                                        [](const std::string& name) { return name[0] == 'P'; });
    uint64_t counted = 0;
    for (const uint64_t count : counts) counted += count;
    EXPECT_EQ(counted, static_cast<uint64_t>(programs)) << c.Name;
    session.Written.clear();
    const auto past = std::chrono::steady_clock::time_point::min();
    session.StartProgram();
    session.StartCountingProgramReports();
    std::optional<std::array<uint64_t, RegionSlots>> sliced;
    bool programmed = false;
    for (int slice = 0; slice < 1000 && (!sliced || !programmed); ++slice) {
      if (!programmed) programmed = session.ContinueProgram(past) == psDone;
      if (!sliced) sliced = session.CountProgramReportsUntil(past);
    }
    EXPECT_EQ(sliced, counts) << c.Name;
    EXPECT_EQ(Sequence(session.Written), c.Expected) << c.Name;
  }
}

TEST(ProgramPhaseTest, ShortPacketIsRightAligned) {
  RecordingSession session;
  session.Map(8, 1, {{1, 0, 10}});
  session.Put(0, 8, {0xAB, 0xCD});
  session.ProgramRegions();
  ASSERT_EQ(Sequence(session.Written), (Names{"E", "P@8/2", "R"}));
  const Report& last = session.Written[1];
  // The header ends with the count at byte 6. The two data bytes sit at the very end of the
  // report, and everything between must be zero.
  EXPECT_TRUE(std::all_of(last.begin() + 7, last.begin() + 63, [](uint8_t b) { return !b; }));
  EXPECT_EQ(last[63], 0xAB);
  EXPECT_EQ(last[64], 0xCD);
}

TEST(ProgramPhaseTest, PadBytesOfTwoByteUnitsNeverCountAsData) {
  RecordingSession session;
  session.Map(8, 2, {{1, 0x100, 8}});
  // Blank except for pad bytes: a pad byte that the HEX file set is still not data.
  session.Put(0, 0x101, {0xFF, 0x5A});
  session.ProgramRegions();
  EXPECT_EQ(Sequence(session.Written), (Names{"R"}));
}

TEST(VerifyPhaseTest, DataOnlyAtTheStartOfALargeRegion) {
  RecordingSession session;
  session.Map(56, 1, {{1, 0x1000, 0x7000}});
  session.Put(0, 0x1000, std::vector<uint8_t>(100, 0x11));
  session.StartVerify();
  ASSERT_EQ(Sequence(session.Written), (Names{"V@1000/56"}));

  EXPECT_EQ(session.HandleReadBackReply(session.Answer(session.Written.back())), vrPending);
  EXPECT_EQ(Sequence(session.Written), (Names{"V@1000/56", "V@1038/56"}));
  // Starting the phase moves no bar. The first reply moves it to the end of the block now
  // requested, 0x1038 + 0x38 = 0x1070, which is 12 percent of 0x8000.
  EXPECT_EQ(session.VerifyPositions, (std::vector<int>{0x1070 * 100 / 0x8000}));

  // The rest is blank: skipped in this one call, one bar step per block, up to the end.
  EXPECT_EQ(session.HandleReadBackReply(session.Answer(session.Written.back())), vrComplete);
  EXPECT_EQ(session.Written.size(), 2u);
  EXPECT_EQ(session.CurrentAddress, 0x8000u);
  EXPECT_EQ(session.VerifyPositions.back(), 100);
  EXPECT_TRUE(std::is_sorted(session.VerifyPositions.begin(), session.VerifyPositions.end()));
}

TEST(VerifyPhaseTest, DataBlockAfterARunOfBlankOnes) {
  RecordingSession session;
  session.Map(56, 1, {{1, 0x1000, 0x7000}});
  session.Put(0, 0x1000, {0x01});
  // 64 blocks of 0x38 are 0xE00 bytes, so this byte opens the block at 0x1E00 with 63 blank blocks
  // before it. One reply has to skip them all and request this one.
  session.Put(0, 0x1000 + 64 * 0x38, {0x02});
  session.StartVerify();
  EXPECT_EQ(session.HandleReadBackReply(session.Answer(session.Written.back())), vrPending);
  EXPECT_EQ(Sequence(session.Written), (Names{"V@1000/56", "V@1E00/56"}));
  EXPECT_EQ(session.HandleReadBackReply(session.Answer(session.Written.back())), vrComplete);
}

TEST(VerifyPhaseTest, LastBlockIsShortenedAndStillCompared) {
  RecordingSession session;
  session.Map(56, 1, {{1, 0x1000, 100}});
  session.FillData(0);
  session.StartVerify();
  EXPECT_EQ(session.HandleReadBackReply(session.Answer(session.Written.back())), vrPending);
  EXPECT_EQ(Sequence(session.Written), (Names{"V@1000/56", "V@1038/44"}));

  // The phase ends only on the last block's reply, and only if it matches.
  RecordingSession failing;
  failing.Map(56, 1, {{1, 0x1000, 100}});
  failing.FillData(0);
  failing.StartVerify();
  failing.HandleReadBackReply(failing.Answer(failing.Written.back()));
  Report wrong = failing.Answer(failing.Written.back());
  // Reply data starts at the same place for a short block as for a full one, unlike the
  // right-aligned program packet. Offset 43 is therefore the last of the 44 bytes.
  wrong[PacketDataByte(56) + 43] ^= 0x01;
  EXPECT_EQ(failing.HandleReadBackReply(wrong), vrMismatch);
  // The untouched session gets the correct reply to the same block and completes, so the flipped
  // bit alone made the other one fail.
  EXPECT_EQ(session.HandleReadBackReply(session.Answer(session.Written.back())), vrComplete);
}

TEST(VerifyPhaseTest, ShortenedCountIsWholeUnits) {
  RecordingSession session;
  session.Map(56, 2, {{1, 0, 30}});  // 28 units a block: the second block has 2 units
  session.FillData(0);
  session.StartVerify();
  session.HandleReadBackReply(session.Answer(session.Written.back()));
  // 30 units are 60 bytes. The first block takes 56, which is 28 units, so the second starts at
  // 0x1C and asks for 4 bytes.
  EXPECT_EQ(Sequence(session.Written), (Names{"V@0/56", "V@1C/4"}));
}

TEST(VerifyPhaseTest, Mismatches) {
  // With two-byte units each fourth byte is a pad byte: 3, and 51 = 4 * 12 + 3. With one-byte
  // units the same position is data and must match.
  const struct {
    const char* Name;
    uint8_t BytesPerAddress;
    size_t Position;  // the reply byte changed
    VerifyResult Expected;
  } cases[] = {
      {"one byte per unit, any byte counts", 1, 3, vrMismatch},
      {"one byte per unit, first byte", 1, 0, vrMismatch},
      {"two bytes per unit, pad byte 3 passes", 2, 3, vrPending},
      {"two bytes per unit, pad byte 51 passes", 2, 51, vrPending},
      {"two bytes per unit, data byte 2 fails", 2, 2, vrMismatch},
  };
  for (const auto& c : cases) {
    RecordingSession session;
    session.Map(56, c.BytesPerAddress, {{1, 0x1000, 0x100}});
    session.FillData(0);
    session.StartVerify();
    Report reply = session.Answer(session.Written.back());
    // Flipping a bit makes the byte differ whatever the image holds. A change that passes gives
    // vrPending, as the region has more blocks to read.
    reply[PacketDataByte(56) + c.Position] ^= 0x80;
    EXPECT_EQ(session.HandleReadBackReply(reply), c.Expected) << c.Name;
  }
}

TEST(VerifyPhaseTest, SingleBlockRegionMismatchFails) {
  RecordingSession session;
  // 20 bytes fit in one block, so the first reply is also the last, and it must be compared before
  // the phase may complete.
  session.Map(56, 1, {{1, 0x1000, 20}});
  session.FillData(0);
  session.StartVerify();
  Report reply = session.Answer(session.Written.back());
  reply[PacketDataByte(56)] ^= 0x01;
  EXPECT_EQ(session.HandleReadBackReply(reply), vrMismatch);
}

TEST(VerifyPhaseTest, PadPositionsAloneDoNotMakeABlockWorthReading) {
  RecordingSession session;
  session.Map(56, 1, {{1, 0x1000, 0x200}});
  session.Put(0, 0x1000, {0x01});
  // Bytes 3 and 7 of the second block are blank as 0xFF here, and are set to 0x00. Choosing blocks
  // to read ignores each fourth byte even with one-byte units, although comparing a reply does
  // not, so this block is skipped.
  session.Put(0, 0x1038 + 3, {0x00});
  session.Put(0, 0x1038 + 7, {0x00});
  session.StartVerify();
  EXPECT_EQ(session.HandleReadBackReply(session.Answer(session.Written.back())), vrComplete);
  EXPECT_EQ(Sequence(session.Written), (Names{"V@1000/56"}));
}

TEST(VerifyPhaseTest, RepliesThatDoNotFitAreMismatches) {
  // The request outstanding is 56 bytes at 0x1000. For 0x0FF0, subtracting the region start in 32
  // bits would wrap to 0xFFFFFFF0, so a reply's address cannot serve as an offset unchecked.
  const struct {
    const char* Name;
    uint32_t Address;
    uint8_t Count;
  } cases[] = {
      {"count beyond the packet", 0x1000, 57},           {"count 255", 0x1000, 255},
      {"another block than asked for", 0x1038, 56},      {"address below the region", 0x0FF0, 56},
      {"address far beyond the region", 0xFFFFFFF0, 56}, {"fewer bytes than asked for", 0x1000, 10},
  };
  for (const auto& c : cases) {
    RecordingSession session;
    session.Map(56, 1, {{1, 0x1000, 0x100}});
    session.FillData(0);
    session.StartVerify();
    Report reply = MakeReport({0, bcReadBack});
    PutUInt32(reply, AddressByte, c.Address);
    reply[CountByte] = c.Count;
    EXPECT_EQ(session.HandleReadBackReply(reply), vrMismatch) << c.Name;
  }
}

TEST(VerifyPhaseTest, OnlyTheFirstRegionIsReadBack) {
  RecordingSession session;
  session.Map(8, 1, {{1, 0, 8}, {1, 0x100, 8}});
  session.FillData(0);
  // Region 1 holds data as well, so the missing second request is not due to it being blank.
  session.FillData(1);
  session.StartVerify();
  EXPECT_EQ(session.HandleReadBackReply(session.Answer(session.Written.back())), vrComplete);
  EXPECT_EQ(Sequence(session.Written), (Names{"V@0/8"}));
}

}  // namespace
