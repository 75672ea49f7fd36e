// --keep and --backup in this process on the simulated device: the kept bytes survive the
// download, the backup holds exactly them and is on the disk before the erase, the verify reads
// them back, a backup that cannot be written erases nothing, a device lost after the erase
// leaves the backup whole and the way back, and what cannot be kept is refused before anything
// is read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/device/SimulatedDevice.h"
#include "core/device/TracingHidLayer.h"
#include "core/image/HexFile.h"
#include "core/protocol/ImagePlacement.h"
#include "core/protocol/Reports.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Code(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

// Two regions a download programs, so that a range can be kept outside region 0, and a type 3.
SimulatedDeviceConfig TwoRegionDevice() {
  SimulatedDeviceConfig config;
  config.Regions = {{1, 0x1000, 0x7000}, {2, 0x10000, 0x800}, {3, 0x300000, 14}};
  return config;
}

// The device's data before the download: an old application and the data to keep.
struct Stored {
  uint32_t Address;
  std::vector<uint8_t> Bytes;
};

ConsoleRun RunCli(const Arguments& arguments, const std::shared_ptr<SimulatedDevice>& device,
                  std::function<void(SimulatedHidLayer&)> setUp = {}) {
  Arguments line{"--simulate"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return RunConsole(line, ConsoleSetup{OneDeviceLayer(device, std::move(setUp)), {}});
}

// The device addresses of the read-back requests the device got after its last program report:
// the verify's.
std::vector<uint32_t> VerifyReads(const SimulatedDevice& device) {
  const std::vector<Report> reports = device.ReceivedReports();
  size_t after = 0;
  for (size_t index = 0; index < reports.size(); ++index) {
    if (reports[index][CommandByte] == bcProgram) after = index;
  }
  std::vector<uint32_t> reads;
  for (size_t index = after; index < reports.size(); ++index) {
    if (reports[index][CommandByte] == bcReadBack)
      reads.push_back(GetUInt32(reports[index], AddressByte));
  }
  return reads;
}

std::vector<uint8_t> Commands(const SimulatedDevice& device) {
  std::vector<uint8_t> commands;
  for (const Report& report : device.ReceivedReports()) commands.push_back(report[CommandByte]);
  return commands;
}

// What the backup file places in a map like the device's: the bytes of each range, and how many
// bytes it places in all.
struct BackupContents {
  HexLoadResult Result = hrCannotOpen;
  std::vector<std::vector<uint8_t>> Ranges;
  uint64_t Placed = 0;
};

BackupContents ReadBackup(const std::string& path, const SimulatedDeviceConfig& config,
                          const std::vector<Stored>& ranges) {
  BackupContents contents;
  MemoryMap map;
  map.BytesPerAddress = config.BytesPerAddress;
  map.BytesPerPacket = config.BytesPerPacket;
  map.RegionCount = static_cast<uint8_t>(config.Regions.size());
  std::copy(config.Regions.begin(), config.Regions.end(), map.Regions.begin());
  if (!map.AllocateRegionBuffers()) return contents;
  const std::string text = FileText(path);
  ImagePlacement placement(map);
  contents.Result = LoadHexText(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), map, &placement);
  for (uint8_t index = 0; index < map.RegionCount; ++index)
    contents.Placed += placement.Placed(index);
  for (const Stored& range : ranges) {
    // Unit by unit: a range may run from one region into the next.
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < range.Bytes.size(); at += map.BytesPerAddress) {
      const uint64_t address = range.Address + at / map.BytesPerAddress;
      for (uint8_t index = 0; index < map.RegionCount; ++index) {
        const MemoryRegion& region = map.Regions[index];
        if (address < region.StartAddress || address >= RegionEnd(region)) continue;
        const auto buffer = map.GetRegionBuffer(index);
        const size_t offset = (address - region.StartAddress) * map.BytesPerAddress;
        bytes.insert(bytes.end(), buffer.begin() + static_cast<ptrdiff_t>(offset),
                     buffer.begin() + static_cast<ptrdiff_t>(offset + map.BytesPerAddress));
      }
    }
    contents.Ranges.push_back(bytes);
  }
  return contents;
}

// The simulated device's layer, with a look at every report written before it goes out.
class WatchedLayer final : public HidLayer {
 public:
  WatchedLayer(std::shared_ptr<SimulatedDevice> device, std::function<void(uint8_t)> written)
      : Inner(std::move(device)),
        Traced(Inner,
               [written = std::move(written)](char direction, std::span<const uint8_t> bytes) {
                 if (direction == '>' && bytes.size() > CommandByte) written(bytes[CommandByte]);
               }) {}
  std::vector<HidInterface> Enumerate() override { return Traced.Enumerate(); }
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override {
    return Traced.Open(path, access);
  }
  std::string LastOpenError() const override { return Traced.LastOpenError(); }
  std::string SearchError() const override { return Traced.SearchError(); }
  DeviceLockAttempt LockDevice(const std::string& path) override { return Traced.LockDevice(path); }

 private:
  SimulatedHidLayer Inner;
  TracingHidLayer Traced;
};

HidLayerMaker Watched(const std::shared_ptr<SimulatedDevice>& device,
                      const std::function<void(uint8_t command)>& written) {
  return [device, written](const std::vector<SimulatedDeviceConfig>&) {
    return std::unique_ptr<HidLayer>(std::make_unique<WatchedLayer>(device, written));
  };
}

std::string KeepArgument(const Stored& range) {
  std::ostringstream text;
  text << "0x" << std::hex << range.Address << ":0x" << range.Address + range.Bytes.size();
  return text.str();
}

TEST(KeepRunTest, KeptRangesSurviveTheDownloadAreInTheBackupAndAreVerified) {
  SimulatedDeviceConfig adjacent;
  adjacent.Regions = {{1, 0x1000, 0x7000}, {2, 0x8000, 0x800}};
  const struct {
    const char* Name;
    std::vector<Stored> Kept;
    SimulatedDeviceConfig Device = TwoRegionDevice();
  } cases[] = {
      // Inside one block of region 0, beside the file's data.
      {"RegionZero", {{0x7000, Code(16, 0xA0)}}},
      // Across a block boundary of another region, and at the very end of region 0.
      {"AnotherRegion", {{0x10030, Code(40, 0x11)}}},
      {"Several", {{0x6FF0, Code(16, 0x40)}, {0x10000, Code(3, 0x90)}, {0x107F8, Code(8, 0x5)}}},
      // Bytes that are blank on the device are kept as they are: the backup says so too.
      {"BlankBytes", {{0x2000, std::vector<uint8_t>(20, 0xFF)}}},
      // From the end of one region into the next, which starts where it ends.
      {"AcrossAdjacentRegions", {{0x7FF8, Code(16, 0x77)}}, adjacent},
  };
  for (const auto& c : cases) {
    const SimulatedDeviceConfig& config = c.Device;
    auto device = std::make_shared<SimulatedDevice>(config);
    device->WriteMemory(0x1000, Code(300, 0x33));  // the old application, erased
    for (const Stored& kept : c.Kept) device->WriteMemory(kept.Address, kept.Bytes);
    const TempFolder folder;
    const TempHexFile image(HexImage{{0x1000, Code(200, 0x01)}});
    Arguments arguments{image.Path, "--backup", folder / "backup.hex"};
    uint64_t keptBytes = 0;
    for (const Stored& kept : c.Kept) {
      arguments.insert(arguments.end(), {"--keep", KeepArgument(kept)});
      keptBytes += kept.Bytes.size();
    }
    const ConsoleRun run = RunCli(arguments, device);
    ASSERT_EQ(run.Code, 0) << c.Name << run.Err;
    EXPECT_EQ(device->ReadMemory(0x1000, 200), Code(200, 0x01)) << c.Name;
    EXPECT_EQ(device->ReadMemory(0x1000 + 200, 1), std::vector<uint8_t>{0xFF}) << c.Name;
    const BackupContents backup = ReadBackup(folder / "backup.hex", config, c.Kept);
    ASSERT_EQ(backup.Result, hrLoaded) << c.Name;
    // Exactly the kept bytes, no byte more: the backup goes beside FILE.hex when it is put back.
    EXPECT_EQ(backup.Placed, keptBytes) << c.Name;
    const std::vector<uint32_t> verified = VerifyReads(*device);
    for (size_t index = 0; index < c.Kept.size(); ++index) {
      const Stored& kept = c.Kept[index];
      EXPECT_EQ(device->ReadMemory(kept.Address, kept.Bytes.size()), kept.Bytes) << c.Name;
      EXPECT_EQ(backup.Ranges[index], kept.Bytes) << c.Name;
      // Every block the range lies in, on its region's grid, is read back after the program
      // phase. A blank range is an erased one: nothing to verify.
      if (std::all_of(kept.Bytes.begin(), kept.Bytes.end(), [](uint8_t b) { return b == 0xFF; })) {
        continue;
      }
      for (uint32_t address = kept.Address; address < kept.Address + kept.Bytes.size(); ++address) {
        for (const MemoryRegion& region : config.Regions) {
          if (address < region.StartAddress || address >= RegionEnd(region)) continue;
          const uint32_t block = region.StartAddress + (address - region.StartAddress) / 56 * 56;
          EXPECT_NE(std::find(verified.begin(), verified.end(), block), verified.end())
              << c.Name << ": block " << std::hex << block;
        }
      }
    }
    EXPECT_NE(run.Err.find("Kept " + std::to_string(keptBytes) + " bytes in " +
                           folder / "backup.hex" + "."),
              std::string::npos)
        << c.Name << run.Err;
  }
}

// --if-different compares the device with the image the kept bytes are part of: a device that
// holds the file and its kept data already is left alone, its backup written all the same.
TEST(KeepRunTest, IfDifferentComparesWithTheKeptBytesInTheImage) {
  auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
  device->WriteMemory(0x1000, Code(100, 0x01));
  device->WriteMemory(0x10000, Code(40, 0x11));
  const TempFolder folder;
  const TempHexFile image(HexImage{{0x1000, Code(100, 0x01)}});
  const ConsoleRun run = RunCli({image.Path, "--if-different", "--keep", "0x10000:0x10028",
                                 "--backup", folder / "backup.hex"},
                                device);
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_NE(run.Err.find("is already on the device."), std::string::npos) << run.Err;
  const std::vector<uint8_t> commands = Commands(*device);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), bcErase), 0);
  EXPECT_EQ(
      ReadBackup(folder / "backup.hex", TwoRegionDevice(), {{0x10000, Code(40, 0x11)}}).Ranges[0],
      Code(40, 0x11));
}

// The backup is on the disk whole before the erase goes out: it is written at the erase's
// report, and it is never partial.
TEST(KeepRunTest, TheBackupIsWholeOnTheDiskBeforeTheEraseIsSent) {
  auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
  device->WriteMemory(0x10000, Code(64, 0x21));
  const TempFolder folder;
  const TempHexFile image(HexImage{{0x1000, Code(100, 0x01)}});
  std::optional<std::string> atErase;
  const ConsoleRun run = RunConsole(
      {"--simulate", image.Path, "--keep", "0x10000:0x10040", "--backup", folder / "backup.hex"},
      ConsoleSetup{Watched(device,
                           [&](uint8_t command) {
                             if (command == bcErase) atErase = FileText(folder / "backup.hex");
                           }),
                   {}});
  ASSERT_EQ(run.Code, 0) << run.Err;
  ASSERT_TRUE(atErase.has_value());
  EXPECT_EQ(*atErase, FileText(folder / "backup.hex"));
  EXPECT_EQ(folder.Entries(), std::vector<std::string>{"backup.hex"});
}

// A backup that cannot be written once the data is read ends the download before its erase:
// the device keeps everything, and the run ends with the write error's code.
TEST(KeepRunTest, ABackupThatCannotBeWrittenErasesNothing) {
  auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
  device->WriteMemory(0x1000, Code(100, 0x33));
  device->WriteMemory(0x7000, Code(16, 0xA0));
  const TempHexFile image(HexImage{{0x1000, Code(100, 0x01)}});
  auto folder = std::make_unique<TempFolder>();
  const std::string backup = *folder / "backup.hex";
  // The folder goes once the run has checked it, before the device is opened.
  const ConsoleRun run =
      RunCli({image.Path, "--keep", "0x7000:0x7010", "--backup", backup, "--json"}, device,
             [&folder](SimulatedHidLayer&) { folder.reset(); });
  EXPECT_EQ(run.Code, 8) << run.Err;
  EXPECT_NE(run.Out.find("\"outcome\":\"write_error\""), std::string::npos) << run.Out;
  EXPECT_NE(run.Err.find("cannot write " + backup), std::string::npos) << run.Err;
  const std::vector<uint8_t> commands = Commands(*device);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), bcErase), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), bcProgram), 0);
  EXPECT_EQ(device->ReadMemory(0x1000, 100), Code(100, 0x33));
  EXPECT_EQ(device->ReadMemory(0x7000, 16), Code(16, 0xA0));
  EXPECT_FALSE(fs::exists(backup));
}

// A backup already there is never replaced: it may be the only copy of a board's data from a
// download that did not finish, and this run would back up the erased data over it. Found
// before any device is touched, or, made meanwhile, before the erase.
TEST(KeepRunTest, ABackupThatExistsIsNeverReplaced) {
  for (const bool meanwhile : {false, true}) {
    auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
    device->WriteMemory(0x7000, Code(16, 0xA0));
    const TempFolder folder;
    const TempHexFile image(HexImage{{0x1000, Code(100, 0x01)}});
    const std::string backup = folder / "backup.hex";
    const std::string earlier = HexText(HexImage{{0x7000, Code(16, 0x55)}});
    if (!meanwhile) folder.Write("backup.hex", earlier);
    const ConsoleRun run = RunCli({image.Path, "--keep", "0x7000:0x7010", "--backup", backup},
                                  device, [&](SimulatedHidLayer&) {
                                    if (meanwhile) folder.Write("backup.hex", earlier);
                                  });
    EXPECT_EQ(FileText(backup), earlier) << meanwhile;
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"backup.hex"}) << meanwhile;
    EXPECT_EQ(device->ReadMemory(0x7000, 16), Code(16, 0xA0)) << meanwhile;
    const std::vector<uint8_t> commands = Commands(*device);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), bcErase), 0) << meanwhile;
    if (meanwhile) {
      EXPECT_EQ(run.Code, 8) << run.Err;
      EXPECT_NE(run.Err.find("cannot write " + backup + ": it exists already"), std::string::npos)
          << run.Err;
    } else {
      EXPECT_EQ(run.Code, 1) << run.Err;
      EXPECT_TRUE(commands.empty());
      std::string expected = "--backup " + backup;
      expected += " exists already: it may hold the kept data of a download that did not finish. ";
      expected += "Put it back (application-loader-cli " + image.Path + " " + backup + ")";
      EXPECT_NE(run.Err.find(expected), std::string::npos) << run.Err;
    }
  }
}

// A device that fails while the kept data is read back is left as it was: nothing erased, and
// no word of a backup to put back.
TEST(KeepRunTest, AFaultWhileTheKeptDataIsReadErasesNothing) {
  const struct {
    const char* Name;
    void (*Fault)(SimulatedDeviceConfig&);
    Arguments More;
  } cases[] = {
      // The query and its reply, then the first read-back request.
      {"Gone", [](SimulatedDeviceConfig& config) { config.VanishAfterReports = 3; }, {}},
      {"Silent",
       [](SimulatedDeviceConfig& config) { config.SilentAfterReports = 3; },
       {"--timeout", "0.2"}},
      {"FailsWrites", [](SimulatedDeviceConfig& config) { config.FailWritesAfterReports = 3; }, {}},
  };
  for (const auto& c : cases) {
    SimulatedDeviceConfig config = TwoRegionDevice();
    c.Fault(config);
    auto device = std::make_shared<SimulatedDevice>(config);
    device->WriteMemory(0x1000, Code(100, 0x33));
    device->WriteMemory(0x7000, Code(16, 0xA0));
    const TempFolder folder;
    const TempHexFile image(HexImage{{0x1000, Code(100, 0x01)}});
    Arguments arguments{image.Path, "--keep", "0x6FF0:0x7010", "--backup", folder / "backup.hex"};
    arguments.insert(arguments.end(), c.More.begin(), c.More.end());
    const ConsoleRun run = RunCli(arguments, device);
    EXPECT_EQ(run.Code, 5) << c.Name << run.Err;
    const std::vector<uint8_t> commands = Commands(*device);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), bcErase), 0) << c.Name;
    EXPECT_EQ(device->ReadMemory(0x1000, 100), Code(100, 0x33)) << c.Name;
    EXPECT_EQ(device->ReadMemory(0x7000, 16), Code(16, 0xA0)) << c.Name;
    EXPECT_EQ(run.Err.find("to put it back"), std::string::npos) << c.Name << run.Err;
    EXPECT_TRUE(folder.Entries().empty()) << c.Name;
  }
}

// Lost in the program phase, after the erase: the kept data is gone from the device but whole
// in the backup, the message says how to put it back, and doing so puts it back.
TEST(KeepRunTest, ADeviceLostAfterTheEraseLeavesTheBackupWholeAndTheWayBack) {
  SimulatedDeviceConfig config = TwoRegionDevice();
  // The query and its reply, three read-backs and their replies, the erase, its query and its
  // reply, and a few program reports.
  config.VanishAfterReports = 2 + 6 + 3 + 10;
  auto device = std::make_shared<SimulatedDevice>(config);
  const std::vector<Stored> kept{{0x7000, Code(16, 0xA0)}, {0x10000, Code(40, 0x11)}};
  for (const Stored& range : kept) device->WriteMemory(range.Address, range.Bytes);
  const TempFolder folder;
  const TempHexFile image(HexImage{{0x1000, Code(3000, 0x01)}});
  const std::string backup = folder / "backup.hex";
  const std::string log = folder / "bench.jsonl";
  const ConsoleRun lost = RunCli({image.Path, "--keep", KeepArgument(kept[0]), "--keep",
                                  KeepArgument(kept[1]), "--backup", backup, "--log", log},
                                 device);
  ASSERT_EQ(lost.Code, 5) << lost.Err;
  EXPECT_NE(lost.Err.find("The kept data is in " + backup +
                          "; to put it back: application-loader-cli " + image.Path + " " + backup),
            std::string::npos)
      << lost.Err;
  EXPECT_EQ(device->ReadMemory(0x7000, 16), std::vector<uint8_t>(16, 0xFF));
  // The board's log line names its backup.
  const nlohmann::json line = nlohmann::json::parse(FileText(log));
  EXPECT_EQ(line.value("backup", std::string()), backup) << line.dump();
  const BackupContents contents = ReadBackup(backup, config, kept);
  ASSERT_EQ(contents.Result, hrLoaded);
  EXPECT_EQ(contents.Ranges[0], kept[0].Bytes);
  EXPECT_EQ(contents.Ranges[1], kept[1].Bytes);

  // The way back, as the message gives it: the file and the backup in one download.
  device->PlugIn();
  const ConsoleRun restored = RunCli({image.Path, backup}, device);
  ASSERT_EQ(restored.Code, 0) << restored.Err;
  for (const Stored& range : kept) {
    EXPECT_EQ(device->ReadMemory(range.Address, range.Bytes.size()), range.Bytes);
  }
  EXPECT_EQ(device->ReadMemory(0x1000, 3000), Code(3000, 0x01));
}

// An interrupted download after the erase says the same.
TEST(KeepRunTest, AnInterruptionAfterTheEraseSaysHowToPutTheDataBack) {
  SimulatedDeviceConfig config = TwoRegionDevice();
  config.ReportTime = std::chrono::milliseconds(2);
  auto device = std::make_shared<SimulatedDevice>(config);
  device->WriteMemory(0x7000, Code(16, 0xA0));
  const TempFolder folder;
  const TempHexFile image(HexImage{{0x1000, Code(6000, 0x01)}});
  const std::string backup = folder / "backup.hex";
  std::atomic<int> interrupts = 0;
  const ConsoleSetup setup{Watched(device,
                                   [&interrupts](uint8_t command) {
                                     if (command == bcProgram) interrupts = 1;
                                   }),
                           [&interrupts] { return &interrupts; }};
  const ConsoleRun run =
      RunConsole({"--simulate", image.Path, "--keep", "0x7000:0x7010", "--backup", backup}, setup);
  EXPECT_EQ(run.Code, 130) << run.Err;
  EXPECT_NE(run.Err.find("Interrupted in the program phase"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("The kept data is in " + backup + "; to put it back: "), std::string::npos)
      << run.Err;
  EXPECT_EQ(ReadBackup(backup, config, {{0x7000, Code(16, 0xA0)}}).Ranges[0], Code(16, 0xA0));
}

// What cannot be kept is refused: before any device when the command line alone says so, when
// the map arrives (before anything is read) when the map or the file does. Nothing is erased.
TEST(KeepRunTest, WhatCannotBeKeptIsRefusedBeforeAnythingIsRead) {
  const TempHexFile image(HexImage{{0x1000, Code(100, 0x01)}});
  const TempFolder folder;
  const std::string backup = folder / "backup.hex";
  const struct {
    const char* Name;
    Arguments Given;
    int Code;
    const char* Error;
    // Reports the device got: none before any device, the query alone at the map.
    size_t Reports;
  } cases[] = {
      {"EndNotAboveStart",
       {"--keep", "0x7010:0x7010", "--backup", backup},
       1,
       "--keep 0x7010:0x7010 keeps nothing: END is not included and must lie above START.",
       0},
      {"NoRange",
       {"--keep", "0x7010", "--backup", backup},
       1,
       "--keep takes START:END, two device addresses in 0x hex or decimal, not '0x7010'.",
       0},
      {"NoBackup",
       {"--keep", "0x7000:0x7010"},
       1,
       "--keep needs --backup: the kept data must be safe on the disk before the erase.",
       0},
      {"BackupAlone", {"--backup", backup}, 1, "--backup needs --keep: it holds the kept data.", 0},
      {"BackupIsTheFile",
       {"--keep", "0x7000:0x7010", "--backup", image.Path},
       1,
       "is the same file as FILE.hex",
       0},
      {"WithAll",
       {"--keep", "0x7000:0x7010", "--backup", backup, "--all"},
       1,
       "--keep and --all do not go together",
       0},
      {"WithStation",
       {"--keep", "0x7000:0x7010", "--backup", backup, "--station"},
       1,
       "--keep and --station do not go together",
       0},
      {"WithWatch",
       {"--keep", "0x7000:0x7010", "--backup", backup, "--watch"},
       1,
       "--keep and --watch do not go together",
       0},
      // The additions' rule, with their outcome: the image asked for does not fit this device.
      {"OverTheFile",
       {"--keep", "0x7000:0x7010", "--keep", "4100:4200", "--backup", backup},
       3,
       "--keep 4100:4200: device address 0x1004 is placed by ",
       1},
      {"OutsideEveryRegion",
       {"--keep", "0x800:0x810", "--backup", backup},
       3,
       "--keep 0x800:0x810: device address 0x800 lies outside every region",
       1},
      {"IntoAGap",
       {"--keep", "0x7FF0:0x10010", "--backup", backup},
       3,
       "--keep 0x7FF0:0x10010: device address 0x8000 lies outside every region",
       1},
      {"OverAPatch",
       {"--patch", "0x7008=AABB", "--keep", "0x7000:0x7010", "--backup", backup},
       3,
       "--keep 0x7000:0x7010: device address 0x7008 is placed by --patch 0x7008 already",
       1},
      {"TypeThree",
       {"--keep", "0x300000:0x300004", "--backup", backup},
       3,
       "--keep 0x300000:0x300004: device address 0x300000 lies in a region of type 3",
       1},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
    device->WriteMemory(0x1000, Code(100, 0x33));
    Arguments arguments{image.Path};
    arguments.insert(arguments.end(), c.Given.begin(), c.Given.end());
    const ConsoleRun run = RunCli(arguments, device);
    EXPECT_EQ(run.Code, c.Code) << c.Name << run.Err;
    EXPECT_NE(run.Err.find(c.Error), std::string::npos) << c.Name << ": " << run.Err;
    EXPECT_EQ(device->ReceivedReports().size(), c.Reports) << c.Name;
    EXPECT_EQ(device->ReadMemory(0x1000, 100), Code(100, 0x33)) << c.Name;
    EXPECT_TRUE(folder.Entries().empty()) << c.Name;
  }
}

}  // namespace
