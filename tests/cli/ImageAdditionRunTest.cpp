// --patch and --bin in whole runs of application-loader-cli on simulated devices: where the bytes
// land, what is refused before the erase or before any device is opened, the verify and the
// compare that cover them, --check, the log's record of a --bin file, and a bench.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/protocol/Reports.h"
#include "core/run/DownloadRecord.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Region 0 for the file, region 1 another programmed region, region 2 of type 3.
SimulatedDeviceConfig TwoRegions(uint8_t bytesPerAddress = 1) {
  // Region sizes count device addresses, not bytes: 0x1000 plus 0x7000 ends at 0x7FFF, and 0x20000
  // plus 0x100 ends at 0x200FF. Both ends stay put when bytesPerAddress is 2; the cases below lean
  // on that with 0x200FF as the last good address and 0x20100 as the first bad one.
  SimulatedDeviceConfig config;
  config.BytesPerAddress = bytesPerAddress;
  config.Regions = {{1, 0x1000, 0x7000}, {1, 0x20000, 0x100}, {3, 0x300000, 14}};
  return config;
}

// At one byte per address these 16 bytes fill 0x1000 to 0x100F, so 0x100F is the last address a
// patch can collide with. The count also enters the total that --check prints.
const Bytes FileBytes = {0x10, 0x11, 0x12, 0x00, 0x14, 0x15, 0x16, 0x00,
                         0x18, 0x19, 0x1A, 0x00, 0x1C, 0x1D, 0x1E, 0x00};

// The file's 16 bytes at device address 0x1000, whatever the bytes per address.
std::string FileText(uint8_t bytesPerAddress) {
  // The image is keyed by byte address, hence the multiplication: with 2 bytes per address, device
  // address 0x1000 becomes 0x2000 in the hex file.
  return HexText(HexImage{{0x1000U * bytesPerAddress, FileBytes}});
}

// Scans everything the device received, so an erase is found wherever it came in the run, even if
// the run failed later.
bool SentErase(const SimulatedDevice& device) {
  const std::vector<Report> reports = device.ReceivedReports();
  return std::any_of(reports.begin(), reports.end(),
                     [](const Report& report) { return report[CommandByte] == bcErase; });
}

// Puts --simulate ahead of the case's own arguments. The caller keeps its share of the device and
// can look at memory and received reports once the run is over.
ConsoleRun RunCli(const Arguments& arguments, const std::shared_ptr<SimulatedDevice>& device) {
  Arguments line{"--simulate"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return RunConsoleOn(line, device);
}

// Builds the string from a range, so its length comes from the vector and zero bytes inside a
// binary are kept.
std::string Text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Device memory from `address`, `count` bytes.
Bytes Memory(const SimulatedDevice& device, uint32_t address, size_t count) {
  // ReadMemory counts in addresses while callers pass bytes: 4 bytes at 2 per address are 2
  // addresses. The division truncates, so count must be a multiple of the bytes per address.
  return device.ReadMemory(address, count / device.Config().BytesPerAddress);
}

// Each row runs on its own device and folder. Accepted rows are judged by the device's memory
// afterwards, refused ones by the error text and the absence of an erase command.
TEST(ImageAdditionRunTest, PatchesAndBinariesLandBesideTheFileOrAreRefusedBeforeTheErase) {
  const struct {
    const char* Name;
    uint8_t BytesPerAddress;
    // The word BIN stands for the path of the binary, which is known only once the folder exists;
    // the loop swaps it in.
    Arguments Options;
    // Expected on the device afterwards (address, bytes); empty for a refusal.
    std::vector<std::pair<uint32_t, Bytes>> Holds;
    // 0 makes the loop check Holds, anything else makes it check Error. For example,
    // 0x200FF=01020304 at 2 bytes per address needs 0x200FF and 0x20100, and the second is past
    // the region, so 3 is expected. The binary's three bytes at 0x3000 reach 0x3002, which is why
    // a patch there collides.
    int Code;
    // A refusal's line, after "error: ".
    const char* Error;
  } cases[] = {
      {"a patch in region 0", 1, {"--patch", "0x2000=DEADbeef"}, {{0x2000, {0xDE, 0xAD, 0xBE, 0xEF}}},
       0, ""},
      {"a decimal address", 1, {"--patch=8192=01"}, {{0x2000, {0x01}}}, 0, ""},
      {"a patch in another region", 1, {"--patch", "0x20010=0102"}, {{0x20010, {1, 2}}}, 0, ""},
      {"a binary in another region", 1, {"--bin", "BIN@0x20080"}, {{0x20080, {0xB0, 0xB1, 0xB2}}},
       0, ""},
      {"a binary and two patches", 1,
       {"--bin", "BIN@0x3000", "--patch", "0x20000=AA", "--patch", "0x200FF=FF"},
       {{0x3000, {0xB0, 0xB1, 0xB2}}, {0x20000, {0xAA}}, {0x200FF, {0xFF}}}, 0, ""},
      {"two bytes per address", 2, {"--patch", "0x20001=55660000"},
       {{0x20001, {0x55, 0x66, 0x00, 0x00}}}, 0, ""},
      {"over the file", 1, {"--patch", "0x100F=00"}, {}, 3,
       "--patch 0x100F: device address 0x100f is placed by FILE already: nothing erased."},
      {"one byte past a region", 1, {"--patch", "0x200FF=0102"}, {}, 3,
       "--patch 0x200FF: device address 0x20100 lies outside every region of the device's memory "
       "map: nothing erased."},
      {"a type-3 region", 1, {"--patch", "0x300000=00"}, {}, 3,
       "--patch 0x300000: device address 0x300000 lies in a region of type 3, which a download "
       "does not program: nothing erased."},
      {"a patch over a binary", 1, {"--bin", "BIN@0x3000", "--patch", "0x3002=00"}, {}, 3,
       "--patch 0x3002: device address 0x3002 is placed by BIN already: nothing erased."},
      {"two bytes per address, past the region", 2, {"--patch", "0x200FF=01020304"}, {}, 3,
       "--patch 0x200FF: device address 0x20100 lies outside every region of the device's memory "
       "map: nothing erased."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TempFolder folder;
    const std::string hex = folder / "image.hex";
    const std::string bin = folder / "part.bin";
    folder.Write("image.hex", FileText(c.BytesPerAddress));
    folder.Write("part.bin", Text({0xB0, 0xB1, 0xB2}));
    Arguments line;
    // Taken by value because the placeholder is replaced in place and the table is const.
    for (std::string option : c.Options) {
      if (const size_t at = option.find("BIN"); at != std::string::npos) {
        option.replace(at, 3, bin);
      }
      line.push_back(option);
    }
    // The hex file goes last, after the options.
    line.push_back(hex);
    const auto device = std::make_shared<SimulatedDevice>(TwoRegions(c.BytesPerAddress));
    const ConsoleRun run = RunCli(line, device);
    EXPECT_EQ(run.Code, c.Code) << run.Err;
    if (c.Code != 0) {
      std::string error = std::string("error: ") + c.Error;
      // The expected text carries the same kind of placeholders. Both pairs deduce to const char*
      // and std::string, so they share one type and can sit in a single list.
      for (const auto& [word, path] : {std::pair{"FILE", hex}, std::pair{"BIN", bin}}) {
        if (const size_t at = error.find(word); at != std::string::npos) {
          error.replace(at, std::string(word).size(), path);
        }
      }
      EXPECT_NE(run.Err.find(error), std::string::npos) << run.Err;
      // The message claims that nothing was erased; this checks the claim against what the device
      // received.
      EXPECT_FALSE(SentErase(*device));
      continue;
    }
    // Additions must leave the file's own bytes as they were, so this holds for every accepted
    // row.
    EXPECT_EQ(Memory(*device, 0x1000, FileBytes.size()), FileBytes);
    for (const auto& [address, bytes] : c.Holds) {
      EXPECT_EQ(Memory(*device, address, bytes.size()), bytes) << std::hex << address;
    }
  }
}

// Refused before any device is opened: values that are none, files that cannot be used, and the
// runs where the bytes would mean nothing.
TEST(ImageAdditionRunTest, BadValuesAndRunsWithoutAnImageAreRefusedBeforeAnyDevice) {
  const TempFolder folder;
  const std::string hex = folder / "image.hex";
  folder.Write("image.hex", FileText(1));
  folder.Write("empty.bin", "");
  // One byte over the limit of 4096: 2 * 4097 gives 8194 digits, the number the expected message
  // quotes.
  const std::string tooLong = "0x2000=" + std::string(size_t{2} * 4097, 'A');
  const struct {
    Arguments Line;
    // 1 for a malformed value or options that don't combine, 3 for a --bin file that is missing,
    // empty or not a regular file. Rows such as a.bin@-1 name a file that was never written and
    // still expect 1, so the address has to be judged first.
    int Code;
    // A std::string rather than a literal, since several messages include paths inside the
    // temporary folder.
    std::string Error;
  } cases[] = {
      {{"--patch", "0x2000", hex}, 1,
       "--patch takes ADDRESS=HEXBYTES (--patch 0x7F00=DEADBEEF), not '0x2000'."},
      {{"--patch", "0x2000=", hex}, 1,
       "--patch 0x2000 takes an even number of hex digits, 1 to 4096 bytes, after '='."},
      {{"--patch", "0x2000=ABC", hex}, 1,
       "--patch 0x2000 takes an even number of hex digits, 1 to 4096 bytes, after '=', not 3 "
       "digits."},
      {{"--patch", "0x2000=0xAB", hex}, 1,
       "--patch 0x2000 takes an even number of hex digits, 1 to 4096 bytes, after '=', not "
       "'0xAB'."},
      {{"--patch", tooLong, hex}, 1,
       "--patch 0x2000 takes an even number of hex digits, 1 to 4096 bytes, after '=', not 8194 "
       "digits."},
      {{"--patch", "0x100000000=00", hex}, 1,
       "--patch takes a device address (0x and hex digits, or decimal, at most 0xffffffff), not "
       "'0x100000000'."},
      {{"--patch", "=00", hex}, 1,
       "--patch takes a device address (0x and hex digits, or decimal, at most 0xffffffff), not "
       "''."},
      {{"--bin", folder / "a.bin", hex}, 1,
       "--bin takes FILE@ADDRESS (--bin boot.bin@0x1000), not '" + folder / "a.bin" + "'."},
      {{"--bin", "@0x10", hex}, 1, "--bin takes FILE@ADDRESS (--bin boot.bin@0x1000), not '@0x10'."},
      {{"--bin", "a.bin@-1", hex}, 1,
       "--bin takes a device address (0x and hex digits, or decimal, at most 0xffffffff), not "
       "'-1'."},
      {{"--bin", folder / "missing.bin@0x10", hex}, 3,
       "--bin " + folder / "missing.bin" + ": No such file or directory."},
      {{"--bin", folder / "empty.bin@0x10", hex}, 3,
       "--bin " + folder / "empty.bin" + " is empty: it places nothing."},
      {{"--bin", folder.Path + "@0x10", hex}, 3, "--bin " + folder.Path + ": not a regular file."},
      {{"--list", "--patch", "0x10=00"}, 1, "--patch does not go with --list:"},
      {{"--info", "--patch", "0x10=00"}, 1, "--patch does not go with --info."},
      {{"--read", folder / "out.hex", "--bin", "a.bin@0"}, 1, "--bin does not go with --read."},
      {{"--erase", "--patch", "0x10=00"}, 1, "--patch does not go with --erase."},
      {{"--verify", hex, "--patch", "0x10=00"}, 1, "--patch does not go with --verify."},
      // An input is never an output.
      {{"--bin", folder / "empty.bin@0x3000", "--log", folder / "./empty.bin", hex}, 1,
       "--log '" + folder / "./empty.bin" + "' is the same file as --bin '" +
           folder / "empty.bin" + "': a run never writes over what it reads."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    const auto device = std::make_shared<SimulatedDevice>(TwoRegions());
    const ConsoleRun run = RunCli(c.Line, device);
    EXPECT_EQ(run.Code, c.Code) << run.Err;
    EXPECT_NE(run.Err.find(c.Error), std::string::npos) << run.Err;
    // Stricter than checking for an erase: the device must not have been sent a single report.
    EXPECT_EQ(device->ReportsWritten(), 0U);
  }
}

// The verify reads back the block of a patch outside region 0: a device that answers it wrong
// fails the download (exit 4), one that answers it right verifies.
TEST(ImageAdditionRunTest, TheVerifyReadsBackAPatchOutsideRegionZero) {
  for (const bool corrupt : {false, true}) {
    const TempFolder folder;
    folder.Write("image.hex", FileText(1));
    SimulatedDeviceConfig config = TwoRegions();
    // The middle byte of the patch, which covers 0x20040 to 0x20042, so the file's own block reads
    // back correctly and only a verify that includes the patch can notice.
    if (corrupt) config.CorruptReadBackAddress = 0x20041;
    const auto device = std::make_shared<SimulatedDevice>(config);
    const ConsoleRun run = RunCli({"--patch", "0x20040=A1A2A3", folder / "image.hex"}, device);
    EXPECT_EQ(run.Code, corrupt ? 4 : 0) << run.Err;
    // Expected in both runs: the fault is in the answer to the read, while the memory itself was
    // programmed correctly.
    EXPECT_EQ(Memory(*device, 0x20040, 3), (Bytes{0xA1, 0xA2, 0xA3}));
    // Comparing with the flag checks both directions: the message appears on the corrupt run and
    // is absent from the good one.
    EXPECT_EQ(run.Err.find("Download Verify Fail") != std::string::npos, corrupt) << run.Err;
  }
}

// --if-different: a device that holds the file but not the patch is downloaded to; one that
// holds both is left alone.
TEST(ImageAdditionRunTest, IfDifferentComparesThePatchToo) {
  for (const bool holdsPatch : {false, true}) {
    const TempFolder folder;
    folder.Write("image.hex", FileText(1));
    SimulatedDeviceConfig config = TwoRegions();
    config.Contents = {{0x1000, FileBytes}};
    // The file's bytes are present in both runs, so the patch byte alone decides whether the
    // device counts as different.
    if (holdsPatch) config.Contents.push_back({0x20000, {0x5A}});
    const auto device = std::make_shared<SimulatedDevice>(config);
    const ConsoleRun run =
        RunCli({"--if-different", "--patch", "0x20000=5A", folder / "image.hex"}, device);
    EXPECT_EQ(run.Code, 0) << run.Err;
    // The exit code is 0 either way, so the erase is what tells a download from a run that left
    // the device alone.
    EXPECT_EQ(SentErase(*device), !holdsPatch);
    EXPECT_EQ(run.Err.find("is already on the device") != std::string::npos, holdsPatch);
    EXPECT_EQ(Memory(*device, 0x20000, 1), Bytes{0x5A});
  }
}

// --check places the additions against the profile's map: their bytes count, a refusal ends it.
TEST(ImageAdditionRunTest, CheckPlacesTheAdditionsAgainstTheMap) {
  const TempFolder folder;
  const std::string hex = folder / "image.hex";
  folder.Write("image.hex", FileText(1));
  // The default device: region 0 from 0x1000, 0x7000 units; a type-3 region at 0x300000.
  const ConsoleRun placed =
      RunConsole({"--check", "--simulate", "--patch", "0x2000=0102", hex});
  EXPECT_EQ(placed.Code, 0) << placed.Err;
  // 16 bytes from the file plus 2 from the patch.
  EXPECT_NE(placed.Out.find("18 bytes placed"), std::string::npos) << placed.Out;
  EXPECT_NE(placed.Out.find("Dropped (outside the map or written over): 0 bytes"),
            std::string::npos)
      << placed.Out;
  // 0x1000 is the first byte the file places, so the patch overlaps it.
  const ConsoleRun refused = RunConsole({"--check", "--simulate", "--patch", "0x1000=00", hex});
  EXPECT_EQ(refused.Code, 3);
  EXPECT_NE(refused.Err.find("--patch 0x1000: device address 0x1000 is placed by " + hex),
            std::string::npos)
      << refused.Err;
}

// The log names each --bin file with its address, size and SHA-256, as it names FILE.hex.
TEST(ImageAdditionRunTest, TheLogRecordsEachBinaryFile) {
  const TempFolder folder;
  folder.Write("image.hex", FileText(1));
  // Zeros at both ends and an 0xFF: the size and hash checked below would be wrong if any step
  // treated the file as text or stopped at a zero.
  const Bytes part = {0x00, 0x01, 0xFF, 0x00};
  folder.Write("part.bin", Text(part));
  const auto device = std::make_shared<SimulatedDevice>(TwoRegions());
  const ConsoleRun run = RunCli({"--log", folder / "run.jsonl", "--bin",
                                 folder / "part.bin@0x20010", folder / "image.hex"},
                                device);
  // Fatal on failure, because the parse below throws if the log has no first line.
  ASSERT_EQ(run.Code, 0) << run.Err;
  // The leading :: is needed: the FileText in this unnamed namespace takes a byte count and hides
  // the global one that reads a file.
  std::istringstream lines(::FileText(folder / "run.jsonl"));
  std::string first;
  std::getline(lines, first);
  const nlohmann::json line = nlohmann::json::parse(first);
  // Must stop the test if it fails, since the next line indexes element 0.
  ASSERT_EQ(line.at("binFiles").size(), 1U);
  const nlohmann::json& file = line.at("binFiles")[0];
  EXPECT_EQ(file.at("file"), folder / "part.bin");
  EXPECT_EQ(file.at("address"), 0x20010);
  EXPECT_EQ(file.at("size"), 4);
  EXPECT_EQ(file.at("sha256"), Sha256Hex(part));
  EXPECT_EQ(Memory(*device, 0x20010, part.size()), part);
}

// --all: every board gets the file and the patch.
TEST(ImageAdditionRunTest, EveryBoardOfABenchGetsThePatch) {
  const TempFolder folder;
  folder.Write("image.hex", FileText(1));
  // Kept here so each board's memory can be read after the run; the HID layer only shares them.
  std::vector<std::shared_ptr<SimulatedDevice>> devices;
  for (const char* location : {"1-1", "1-2"}) {
    SimulatedDeviceConfig config = TwoRegions();
    config.Location = location;
    devices.push_back(std::make_shared<SimulatedDevice>(config));
  }
  ConsoleSetup setup;
  // Ignores the configurations it is handed and serves the test's own devices instead. They are
  // captured by reference, so the vector has to outlive the run.
  setup.MakeHidLayer = [&devices](const std::vector<SimulatedDeviceConfig>&) {
    auto hid = std::make_unique<SimulatedHidLayer>();
    for (size_t index = 0; index < devices.size(); ++index) {
      // The number appended, 1 and then 2, gives each board a path of its own.
      hid->AddDevice(std::string(SimulatedHidLayer::BootloaderPath) + std::to_string(index + 1),
                     devices[index]);
    }
    return std::unique_ptr<HidLayer>(std::move(hid));
  };
  const ConsoleRun run = RunConsole({"--simulate", "--simulate", "--all", "--patch",
                                     "0x20000=C0DE", folder / "image.hex"},
                                    setup);
  EXPECT_EQ(run.Code, 0) << run.Err;
  for (const auto& device : devices) {
    EXPECT_EQ(Memory(*device, 0x20000, 2), (Bytes{0xC0, 0xDE}));
    EXPECT_EQ(Memory(*device, 0x1000, FileBytes.size()), FileBytes);
  }
}

}  // namespace
