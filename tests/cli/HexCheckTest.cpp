// --check: what a HEX file puts into each region of a memory map, without a device.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "cli/HexCheck.h"
#include "tests/support/HexWriter.h"

namespace {

// Values count up from first and wrap at 256 through the cast. No call here reaches 0xFF (the
// highest value is 99 or 0x8F), so a packet holding any of these bytes is not blank and gets
// counted.
std::vector<uint8_t> Bytes(size_t count, uint8_t first = 0) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// One region of type 1: 0x100 units from 0x1400 make 512 image bytes. A unit is two bytes wide, so
// the spare unit takes two more bytes of the file, not one.
SimulatedDeviceConfig TwoByteUnits() {
  SimulatedDeviceConfig config;
  config.BytesPerAddress = 2;
  config.Regions = {{1, 0x1400, 0x100}};
  return config;
}

TEST(HexCheckTest, CountsWhatLandsInEachRegionAndWhatIsDropped) {
  // The default map: region 0 (type 1) 0x1000 to 0x7FFF, region 1 (type 3) 0x300000 to 0x30000D,
  // 56 bytes per packet, one byte per address unit.
  const SimulatedDeviceConfig defaults;
  // Worked packet count for the row with gaps: 0x2000 is image offset 4096, inside packet 73 (4088
  // to 4143). The record at 0x2010 covers offsets 4112 to 4211, that is the same packet plus 74
  // and 75. With packet 0 for the record at 0x1000 this makes 4, although three records of 10, 10
  // and 100 bytes would need 4 packets by chance too if each were packed alone.
  const struct {
    const char* Name;
    SimulatedDeviceConfig Device;
    std::string Text;
    // In each row Dropped equals FileBytes less Placed0 less Placed1. For the record at 0x7FF8, 8
    // bytes fit the region and 1 the spare unit, so 16 - 9 = 7 are dropped. Bytes written over
    // count as dropped as well: 32 - 16 = 16.
    uint64_t Placed0, Packets0, Placed1, FileBytes, Dropped;
  } cases[] = {
      {"inside region 0", defaults, HexText({{0x1000, Bytes(100)}}), 100, 2, 0, 100, 0},
      {"a record before the map", defaults, HexText({{0x0, Bytes(16)}, {0x1000, Bytes(100)}}), 100,
       2, 0, 116, 16},
      // The reader fills the buffer through its spare unit and drops the rest of the record.
      {"a record across the end of region 0", defaults, HexText({{0x7FF8, Bytes(16)}}), 9, 1, 0, 16,
       7},
      {"the type 3 region is filled but never programmed", defaults,
       HexText({{0x300000, Bytes(16)}}), 0, 0, 15, 16, 1},
      // Blank data is placed, yet a packet that holds only blank bytes is never sent.
      {"blank data", defaults, HexText({{0x1000, std::vector<uint8_t>(56, 0xFF)}}), 56, 0, 0, 56,
       0},
      {"packets counted per data packet, gaps skipped", defaults,
       HexText({{0x1000, Bytes(10)}, {0x2000, Bytes(10)}, {0x2010, Bytes(100)}}), 120, 4, 0, 120,
       0},
      // HEX byte address = unit * 2: region 0 starts at byte 0x2800, its spare unit at 0x2A00.
      {"two bytes per unit", TwoByteUnits(), HexText({{0x2810, Bytes(32)}, {0x29F8, Bytes(16)}}),
       42, 2, 0, 48, 6},
      {"a record written over", defaults,
       HexText({{0x1000, Bytes(16)}}) + HexText({{0x1000, Bytes(16, 0x80)}}), 16, 1, 0, 32, 16},
  };
  for (const auto& c : cases) {
    TempHexFile file(c.Text);
    const HexCheck check = CheckHexFile(file.Path, c.Device);
    // Stops the test here, since the counts below mean nothing unless the check ran to its end.
    ASSERT_EQ(check.Status, hcChecked) << c.Name;
    EXPECT_EQ(check.Regions[0].BytesPlaced, c.Placed0) << c.Name;
    // The spare unit adds to the bytes placed but not to the packets: region 0 is 0x7000 bytes,
    // exactly 512 packets of 56, so the ninth byte of the record at 0x7FF8 falls behind the last
    // packet and the count stays 1.
    EXPECT_EQ(check.Regions[0].PacketsWithData, c.Packets0) << c.Name;
    EXPECT_EQ(check.Regions[1].BytesPlaced, c.Placed1) << c.Name;
    EXPECT_EQ(check.Regions[1].PacketsWithData, 0u) << c.Name;
    EXPECT_EQ(check.FileDataBytes, c.FileBytes) << c.Name;
    EXPECT_EQ(check.BytesDropped, c.Dropped) << c.Name;
  }
}

TEST(HexCheckTest, MapsAndFilesADownloadWouldRefuse) {
  SimulatedDeviceConfig noPackets;
  noPackets.BytesPerPacket = 0;
  SimulatedDeviceConfig huge;
  huge.Regions = {{1, 0, 0x20000000}};  // 512 MiB of image, above the loader's bound
  TempHexFile good(HexImage{{0x1000, Bytes(10)}});
  TempHexFile badChecksum(":0400000001020304F1\r\n:00000001FF\r\n");
  TempHexFile badLine("hello\r\n");
  // A good image whose file goes on past the bound (NULs, where the reader alone would stop):
  // a download refuses it, so the check does too.
  TempHexFile pastBound(HexImage{{0x1000, Bytes(10)}});
  std::filesystem::resize_file(pastBound.Path, HexTextBound() + 1);
  const struct {
    const char* Name;
    SimulatedDeviceConfig Device;
    std::string Path;
    HexCheckStatus Status;
    HexLoadResult Result;
    HexAcceptance Acceptance;
  } cases[] = {
      {"invalid map", noPackets, good.Path, hcInvalidMap, hrLoaded, haAccepted},
      {"buffers too large", huge, good.Path, hcAllocationFailed, hrLoaded, haAccepted},
      {"missing file", {}, "/nonexistent/image.hex", hcHexError, hrCannotOpen, haCannotOpen},
      {"past the bound", {}, pastBound.Path, hcHexError, hrCannotOpen, haTooLong},
      {"bad line", {}, badLine.Path, hcHexError, hrLineError, haAccepted},
      {"bad checksum", {}, badChecksum.Path, hcHexError, hrChecksumError, haAccepted},
  };
  for (const auto& c : cases) {
    const HexCheck check = CheckHexFile(c.Path, c.Device);
    EXPECT_EQ(check.Status, c.Status) << c.Name;
    EXPECT_EQ(check.HexResult, c.Result) << c.Name;
    EXPECT_EQ(check.Acceptance, c.Acceptance) << c.Name;
  }
}

// The profile's faults concern the replies of a running device. The check takes just the map from
// the profile, so all 10 bytes are still placed.
TEST(HexCheckTest, FaultsOfTheProfileDoNotKeepTheMapAway) {
  SimulatedDeviceConfig faulty;
  faulty.SilentAfterReports = 1;
  faulty.VanishAfterReports = 1;
  faulty.ShortReplyBytes = 3;
  TempHexFile file(HexImage{{0x1000, Bytes(10)}});
  const HexCheck check = CheckHexFile(file.Path, faulty);
  ASSERT_EQ(check.Status, hcChecked);
  EXPECT_EQ(check.Regions[0].BytesPlaced, 10u);
}

// The counts come from the one read that places the data, whatever form the text has and
// wherever it comes from.
TEST(HexCheckTest, OneReadOfTheFileInAnyForm) {
  // One record before the map, one inside it and one across its end: 16 + 100 + 16 = 132 bytes, of
  // which 16 + 7 = 23 are dropped. Each count is nonzero, so a form that was read as empty could
  // not match by accident.
  const std::string text = HexText({{0x0, Bytes(16)}, {0x1000, Bytes(100)}, {0x7FF8, Bytes(16)}});
  TempHexFile plain(text);
  const HexCheck expected = CheckHexFile(plain.Path, {});
  ASSERT_EQ(expected.Status, hcChecked);
  ASSERT_EQ(expected.FileDataBytes, 132u);
  ASSERT_EQ(expected.BytesDropped, 23u);

  // The byte order mark of little-endian UTF-16. The text is plain ASCII, so each character
  // becomes its own byte followed by a zero byte.
  std::string wide = "\xFF\xFE";
  for (const char character : text) wide += {character, '\0'};
  TempHexFile utf16(wide);
#ifndef _WIN32
  // A pipe gives its data once and cannot be rewound, so a check that read the file a second time
  // for its counts could not pass here.
  const std::string pipe = UniqueTempPath("pipe.hex");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own thread;
  // on this one the test would hang before the check began.
  std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << text; });
  const HexCheck fromPipe = CheckHexFile(pipe, {});
  writer.join();
  std::filesystem::remove(pipe);
#endif
  const struct {
    const char* Name;
    HexCheck Check;
  } cases[] = {
      {"UTF-16", CheckHexFile(utf16.Path, {})},
#ifndef _WIN32
      {"pipe", fromPipe},
#endif
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.Check.Status, hcChecked) << c.Name;
    EXPECT_EQ(c.Check.FileDataBytes, expected.FileDataBytes) << c.Name;
    EXPECT_EQ(c.Check.BytesDropped, expected.BytesDropped) << c.Name;
    EXPECT_EQ(c.Check.Regions[0].BytesPlaced, expected.Regions[0].BytesPlaced) << c.Name;
    EXPECT_EQ(c.Check.Regions[0].PacketsWithData, expected.Regions[0].PacketsWithData) << c.Name;
  }
}

// Compares the whole text, so wording, order and line ends are all fixed. The sizes are those of
// the map without the spare unit (0xe units), and a type 3 region gets its reason in place of a
// packet count.
TEST(HexCheckTest, SummaryNamesEveryRegion) {
  TempHexFile file(HexImage{{0x0, Bytes(16)}, {0x1000, Bytes(100)}});
  EXPECT_EQ(HexCheckSummary(CheckHexFile(file.Path, {})),
            "Memory map: 56 bytes per packet, 1 byte per address unit, 2 regions\n"
            "Region 0: type 1, start 0x1000, 0x7000 units: 100 bytes placed, 2 packets hold data\n"
            "Region 1: type 3, start 0x300000, 0xe units: 0 bytes placed, not programmed (type 3)\n"
            "Data bytes in the file: 116\n"
            "Dropped (outside the map or written over): 16 bytes\n");
}

}  // namespace
