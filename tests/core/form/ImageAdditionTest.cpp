// Bytes placed besides the HEX file (ImageAdditions): where they land on the device, what is
// refused before the erase, and the verify and the compare that cover them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/run/RunOutcome.h"
#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Region 0 holds the file's 16 bytes at 0x1000; region 1 is a second programmed region; region 2
// is of type 3.
SimulatedDeviceConfig OneBytePerAddress() {
  SimulatedDeviceConfig config;
  config.Regions = {{1, 0x1000, 0x7000}, {1, 0x20000, 0x100}, {3, 0x300000, 14}};
  return config;
}
// Two bytes per address: the file's 16 bytes at device address 0x1000 (HEX 0x2000).
SimulatedDeviceConfig TwoBytesPerAddress() {
  SimulatedDeviceConfig config;
  config.BytesPerAddress = 2;
  config.BytesPerPacket = 56;
  config.Regions = {{1, 0x1000, 0x800}, {1, 0x4000, 0x100}};
  return config;
}

const Bytes FileBytes = {0x10, 0x11, 0x12, 0x00, 0x14, 0x15, 0x16, 0x00,
                         0x18, 0x19, 0x1A, 0x00, 0x1C, 0x1D, 0x1E, 0x00};

bool SentErase(const SimulatedDevice& device) {
  const std::vector<Report> reports = device.ReceivedReports();
  return std::any_of(reports.begin(), reports.end(),
                     [](const Report& report) { return report[CommandByte] == bcErase; });
}

std::shared_ptr<const std::vector<ImageAddition>> Additions(std::vector<ImageAddition> list) {
  return std::make_shared<const std::vector<ImageAddition>>(std::move(list));
}

struct Placement {
  const char* Name;
  bool TwoByteUnits;
  std::vector<ImageAddition> Added;
  // None: the download verifies and the device holds every addition. Set: refused before the
  // erase, for this reason at this device address.
  std::optional<AdditionFault> Fault;
  uint64_t Address = 0;
  std::optional<std::string> Other{};
};

TEST(ImageAdditionTest, AdditionsLandWhereTheFilesDataWouldOrAreRefusedBeforeTheErase) {
  const Placement cases[] = {
      {"region 0", false, {{"--patch 0x2000", 0x2000, {0xDE, 0xAD}}}, std::nullopt},
      {"next to the file", false, {{"--patch 0x1010", 0x1010, {0x01}}}, std::nullopt},
      {"another region", false, {{"--patch 0x20010", 0x20010, {1, 2, 3}}}, std::nullopt},
      {"the last byte of a region", false, {{"--patch 0x200ff", 0x200FF, {0xAA}}}, std::nullopt},
      {"two additions side by side", false,
       {{"a", 0x2000, {1, 2}}, {"b", 0x2002, {3, 4}}}, std::nullopt},
      {"one byte past a region", false, {{"--patch 0x200ff", 0x200FF, {0xAA, 0xBB}}},
       afOutsideRegions, 0x20100},
      {"between regions", false, {{"--patch 0x9000", 0x9000, {1}}}, afOutsideRegions, 0x9000},
      {"the top of the address space", false, {{"--patch 0xffffffff", 0xFFFFFFFF, {1}}},
       afOutsideRegions, 0xFFFFFFFF},
      {"over the file's last byte", false, {{"--patch 0x100f", 0x100F, {0}}}, afOverFile, 0x100F},
      {"just below region 0", false, {{"--patch 0xfff", 0xFFF, {1, 2}}}, afOutsideRegions, 0xFFF},
      {"over another addition", false,
       {{"--patch 0x2000", 0x2000, {1, 2, 3, 4}}, {"boot.bin", 0x2003, {9, 9}}},
       afOverAddition, 0x2003, "--patch 0x2000"},
      {"a type-3 region", false, {{"--patch 0x300000", 0x300000, {1}}}, afExcludedRegion,
       0x300000},
      {"two bytes per address, region 0", true,
       {{"--patch 0x1100", 0x1100, {0x11, 0x22, 0x33, 0x00}}}, std::nullopt},
      {"two bytes per address, another region", true,
       {{"--patch 0x4001", 0x4001, {0x55, 0x66}}}, std::nullopt},
      {"two bytes per address, the last unit", true,
       {{"--patch 0x40ff", 0x40FF, {0x77, 0x00}}}, std::nullopt},
      {"two bytes per address, one byte past", true,
       {{"--patch 0x40ff", 0x40FF, {0x77, 0x00, 0x88}}}, afOutsideRegions, 0x4100},
      {"two bytes per address, over the file", true,
       {{"--patch 0x1007", 0x1007, {0x01, 0x02}}}, afOverFile, 0x1007},
      // The placement keeps HEX bytes 0x2800 to 0x2805 for the copy of the fixed head.
      {"two bytes per address, the head's copy", true,
       {{"--patch 0x13ff", 0x13FF, {1, 2, 3, 4}}}, afKeptByLoader, 0x1400},
  };
  // Placed in one go, and a slice at a time as the page places.
  for (const bool inSlices : {false, true}) {
    for (const Placement& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (inSlices ? ", in slices" : ""));
      FormOptions options{.StartReaderThread = false};
      if (inSlices) options.PlacementSlice = std::chrono::milliseconds(1);
      FormHarness harness(c.TwoByteUnits ? TwoBytesPerAddress() : OneBytePerAddress(), nullptr,
                          options);
      const uint32_t fileByteAddress = c.TwoByteUnits ? 0x2000 : 0x1000;
      const TempHexFile file(HexImage{{fileByteAddress, FileBytes}});
      harness.Choose(file.Path);
      if (inSlices) {
        harness.Form.HexFileRecords =
            std::make_shared<const HexRecords>(ReadHexFileRecords(file.Path));
      }
      harness.Form.ImageAdditions = Additions(c.Added);
      harness.Download();
      ASSERT_EQ(harness.Events.Ended.size(), 1U);
      const DownloadResult& result = harness.Events.Ended[0];
      SimulatedDevice& device = *harness.Device;
      if (!c.Fault) {
        EXPECT_EQ(result.Outcome, doVerified) << result.Text;
        EXPECT_EQ(device.ReadMemory(0x1000, FileBytes.size() / device.Config().BytesPerAddress),
                  FileBytes);
        for (const ImageAddition& added : c.Added) {
          EXPECT_EQ(device.ReadMemory(added.DeviceAddress,
                                      added.Bytes.size() / device.Config().BytesPerAddress),
                    added.Bytes)
              << added.Source;
        }
        continue;
      }
      EXPECT_EQ(result.Outcome, doAdditionRefused);
      const AdditionRefusal expected{c.Added.back().Source, *c.Fault, c.Address, c.Other};
      EXPECT_EQ(result.Text, AdditionRefusedText(expected, file.Path));
      EXPECT_FALSE(SentErase(device));
      EXPECT_TRUE(harness.Events.Placed.empty());
    }
  }
}

TEST(ImageAdditionTest, RefusalNamesTheSourceAndTheAddress) {
  EXPECT_EQ(AdditionRefusedText({"--patch 0x7F00", afOutsideRegions, 0x8000}, "a.hex"),
            "--patch 0x7F00: device address 0x8000 lies outside every region of the device's "
            "memory map: nothing erased.");
  EXPECT_EQ(AdditionRefusedText({"boot.bin", afOverFile, 0x1234}, "a.hex"),
            "boot.bin: device address 0x1234 is placed by a.hex already: nothing erased.");
  EXPECT_EQ(AdditionRefusedText({"boot.bin", afOverAddition, 0x10, "--patch 0x10"}, "a.hex"),
            "boot.bin: device address 0x10 is placed by --patch 0x10 already: nothing erased.");
  EXPECT_EQ(AdditionRefusedText({"--patch 0x300000", afExcludedRegion, 0x300000}, "a.hex"),
            "--patch 0x300000: device address 0x300000 lies in a region of type 3, which a "
            "download does not program: nothing erased.");
}

// An addition alone in a region the verify's own sweep leaves out (region 1): a device that
// corrupts its block fails the verify, which it would not if the verify read region 0 only.
TEST(ImageAdditionTest, VerifyReadsBackTheAdditionsBlocksInAnyRegion) {
  for (const bool added : {false, true}) {
    SimulatedDeviceConfig config = OneBytePerAddress();
    config.CorruptReadBackAddress = 0x20042;
    FormHarness harness(config);
    const TempHexFile file(HexImage{{0x1000, FileBytes}});
    harness.Choose(file.Path);
    if (added) harness.Form.ImageAdditions = Additions({{"--patch 0x20040", 0x20040, {1, 2, 3}}});
    harness.Download();
    ASSERT_EQ(harness.Events.Ended.size(), 1U);
    const DownloadResult& result = harness.Events.Ended[0];
    if (!added) {
      EXPECT_EQ(result.Outcome, doVerified);
      continue;
    }
    EXPECT_EQ(result.Outcome, doVerifyFail);
    ASSERT_TRUE(result.Difference);
    EXPECT_EQ(result.Difference->Address, 0x20042U);
    EXPECT_EQ(result.Difference->Expected, 3);
    // Region 0's first block and the addition's block.
    ASSERT_EQ(harness.Events.Placed.size(), 1U);
    EXPECT_EQ(harness.Events.Placed[0].VerifyReadBacks, 2U);
  }
}

// A block of region 0 that holds only blank bytes of an addition (0xFF) is not one the verify's
// sweep reads; it is read for the addition.
TEST(ImageAdditionTest, VerifyReadsABlankAdditionInRegionZero) {
  SimulatedDeviceConfig config = OneBytePerAddress();
  config.CorruptReadBackAddress = 0x3000;
  FormHarness harness(config);
  const TempHexFile file(HexImage{{0x1000, FileBytes}});
  harness.Choose(file.Path);
  harness.Form.ImageAdditions = Additions({{"--patch 0x3000", 0x3000, {0xFF, 0xFF}}});
  harness.Download();
  ASSERT_EQ(harness.Events.Ended.size(), 1U);
  EXPECT_EQ(harness.Events.Ended[0].Outcome, doVerifyFail);
}

// Compared first: a device that holds the file but not the addition is not unchanged; one that
// holds both is.
TEST(ImageAdditionTest, CompareFirstSeesTheAdditions) {
  const Bytes patch = {0xC0, 0xFF, 0xEE};
  for (const bool holdsPatch : {false, true}) {
    SimulatedDeviceConfig config = OneBytePerAddress();
    config.Contents = {{0x1000, FileBytes}};
    if (holdsPatch) config.Contents.push_back({0x20080, patch});
    FormHarness harness(config, nullptr, {.StartReaderThread = false, .CompareFirst = true});
    const TempHexFile file(HexImage{{0x1000, FileBytes}});
    harness.Choose(file.Path);
    harness.Form.ImageAdditions = Additions({{"--patch 0x20080", 0x20080, patch}});
    harness.Form.DownloadFirmwareButtonClick();
    for (int step = 0; step < 100 && harness.Events.Ended.empty(); ++step) {
      harness.DeliverAll();
      harness.Tick();
    }
    ASSERT_EQ(harness.Events.Ended.size(), 1U);
    EXPECT_EQ(harness.Events.Ended[0].Outcome, holdsPatch ? doUnchanged : doVerified);
    EXPECT_EQ(SentErase(*harness.Device), !holdsPatch);
    EXPECT_EQ(harness.Device->ReadMemory(0x20080, patch.size()), patch);
  }
}

// A file that places nothing for this map is refused before the erase, whatever would be placed
// besides it: the board is not wiped for a patch alone.
TEST(ImageAdditionTest, AFileThatPlacesNothingIsRefusedDespiteItsAdditions) {
  FormHarness harness(OneBytePerAddress());
  const TempHexFile file(HexImage{{0x9000, FileBytes}});
  harness.Choose(file.Path);
  harness.Form.ImageAdditions = Additions({{"--patch 0x2000", 0x2000, {1, 2}}});
  harness.Download();
  ASSERT_EQ(harness.Events.Ended.size(), 1U);
  EXPECT_EQ(harness.Events.Ended[0].Outcome, doNothingToLoad);
  EXPECT_FALSE(SentErase(*harness.Device));
}

// A front end sets the additions when the map has come (each board's own number): they are
// placed in that download. The next download's map clears what the last one verified.
TEST(ImageAdditionTest, AdditionsSetWhenTheMapArrivesArePlaced) {
  FormHarness harness(OneBytePerAddress());
  const TempHexFile file(HexImage{{0x1000, FileBytes}});
  harness.Choose(file.Path);
  uint8_t number = 0;
  harness.Events.OnMap = [&](const Report&) {
    ++number;
    harness.Form.ImageAdditions = Additions({{"--serial", 0x20000, {number}}});
  };
  for (uint8_t round = 1; round <= 2; ++round) {
    harness.Download();
    ASSERT_EQ(harness.Events.Ended.size(), round);
    EXPECT_EQ(harness.Events.Ended.back().Outcome, doVerified);
    EXPECT_EQ(harness.Device->ReadMemory(0x20000, 1), Bytes{round});
  }
}

}  // namespace
