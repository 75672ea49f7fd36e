// --info, --verify and --read of application-loader-cli in this process, on simulated devices
// that start with contents (the profile field "contents"): what each prints and ends with, the
// reports they send (never an erase or a program report), files that appear only whole, and the
// round trip download, --read, reading the file back, --verify.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <thread>

#include "cli/DeviceContents.h"
#include "cli/HexCheck.h"
#include "core/device/SimulatedProfile.h"
#include "core/image/HexFile.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"

namespace {

using Lines = std::vector<std::string>;
using Outcome = ConsoleRun;

// Runs the program with `arguments` on `device` (the program's own --simulate when null).
Outcome RunCli(const Arguments& arguments,
               const std::shared_ptr<SimulatedDevice>& device = nullptr) {
  Arguments line{"--simulate"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return RunConsoleOn(line, device);
}

Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines that are neither progress bars nor empty.
Lines Messages(const std::string& text) {
  Lines messages;
  for (const std::string& line : SplitLines(text)) {
    if (line.find('%') == std::string::npos) messages.push_back(line);
  }
  return messages;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // Never 0xFF: every block with data stays one.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((seed + i * 13) % 0xF0);
  return bytes;
}

// A device set up from a profile with `fields` (no waiting unless they say so) that starts out
// holding `contents`.
std::shared_ptr<SimulatedDevice> DeviceHolding(const std::string& fields,
                                               const std::string& contents) {
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 0, )" + fields +
                                (fields.empty() ? "" : ", ") + R"("contents": ")" + contents +
                                R"("})",
                            "profile.json");
  const SimulatedProfile loaded = LoadSimulatedProfile(profile.Path);
  EXPECT_TRUE(loaded.Valid) << loaded.Error;
  return std::make_shared<SimulatedDevice>(loaded.Config);
}

// The memory map a device set up by `fields` reports, with blank buffers.
MemoryMap MapOf(const std::string& fields) {
  const SimulatedProfile loaded = ParseSimulatedProfile("{" + fields + "}");
  EXPECT_TRUE(loaded.Valid) << loaded.Error;
  MemoryMap map;
  map.BytesPerAddress = loaded.Config.BytesPerAddress;
  map.BytesPerPacket = loaded.Config.BytesPerPacket;
  map.RegionCount = static_cast<uint8_t>(loaded.Config.Regions.size());
  std::copy(loaded.Config.Regions.begin(), loaded.Config.Regions.end(), map.Regions.begin());
  EXPECT_TRUE(map.AllocateRegionBuffers());
  return map;
}

// Every image buffer, whole, after the reader has read `path` into the map of `fields`.
std::vector<std::vector<uint8_t>> BuffersOf(const std::string& fields, const std::string& path) {
  MemoryMap map = MapOf(fields);
  EXPECT_EQ(LoadHexImage(path, map), hrLoaded) << path;
  std::vector<std::vector<uint8_t>> buffers;
  for (uint8_t index = 0; index < map.RegionCount; ++index) {
    const std::span<const uint8_t> buffer = map.GetRegionBuffer(index);
    buffers.emplace_back(buffer.begin(), buffer.end());
  }
  return buffers;
}

std::vector<uint8_t> Commands(const SimulatedDevice& device) {
  std::vector<uint8_t> commands;
  for (const Report& report : device.ReceivedReports()) commands.push_back(report[CommandByte]);
  return commands;
}

std::vector<Report> ReadBackRequests(const SimulatedDevice& device) {
  std::vector<Report> requests;
  for (const Report& report : device.ReceivedReports()) {
    if (report[CommandByte] == bcReadBack) requests.push_back(report);
  }
  return requests;
}

const char* const OneByteMap =
    R"("regions": [{"type": 1, "start": "0x1000", "length": "0x400"},
                   {"type": 1, "start": "0x2000", "length": "0x100"},
                   {"type": 3, "start": "0x3000", "length": "0x20"}])";
const char* const TwoByteMap =
    R"("bytesPerAddress": 2,
       "regions": [{"type": 1, "start": 0, "length": "0x100"},
                   {"type": 1, "start": "0x1400", "length": "0x800"},
                   {"type": 3, "start": "0x7C0000", "length": "0x18"}])";

TEST(DeviceContentsTest, InfoPrintsTheMapAndWhatListKnows) {
  const TempHexFile empty("");
  const struct {
    const char* Name;
    std::string Fields;
    int Code;
    std::string Out;
    Lines Errors;
  } cases[] = {
      {"the default device",
       "",
       0,
       "Device: sim:bootloader\n"
       "Hardware ID: HID\\VID_04D8&PID_C7A9&REV_0001\n"
       "Memory map: 56 bytes per packet, 1 byte per address unit, 2 regions\n"
       "Region 0: type 1, start 0x1000, 0x7000 units (28672 bytes), programmed\n"
       "Region 1: type 3, start 0x300000, 0xe units (14 bytes), not programmed (type 3)\n",
       {}},
      {"two bytes per unit",
       TwoByteMap,
       0,
       "Device: sim:bootloader\n"
       "Hardware ID: HID\\VID_04D8&PID_C7A9&REV_0001\n"
       "Memory map: 56 bytes per packet, 2 bytes per address unit, 3 regions\n"
       "Region 0: type 1, start 0x0, 0x100 units (512 bytes), programmed\n"
       "Region 1: type 1, start 0x1400, 0x800 units (4096 bytes), programmed\n"
       "Region 2: type 3, start 0x7c0000, 0x18 units (48 bytes), not programmed (type 3)\n",
       {}},
      // Shown as the device reports it, then refused as a download would refuse it.
      {"a map the loader cannot use",
       R"("bytesPerPacket": 0, "regions": [{"type": 1, "start": 0, "length": 16}])",
       6,
       "Device: sim:bootloader\n"
       "Hardware ID: HID\\VID_04D8&PID_C7A9&REV_0001\n"
       "Memory map: 0 bytes per packet, 1 byte per address unit, 1 region\n"
       "Region 0: type 1, start 0x0, 0x10 units (16 bytes), programmed\n",
       {"error: Device reported an invalid memory map."}},
  };
  for (const auto& c : cases) {
    const auto device = DeviceHolding(c.Fields, empty.Path);
    const Outcome outcome = RunCli({"--info"}, device);
    EXPECT_EQ(outcome.Code, c.Code) << c.Name << "\n" << outcome.Err;
    EXPECT_EQ(outcome.Out, c.Out) << c.Name;
    EXPECT_EQ(Messages(outcome.Err), c.Errors) << c.Name;
    EXPECT_EQ(Commands(*device), std::vector<uint8_t>{bcQuery}) << c.Name;
  }
}

// The image of the verify cases: data in two stretches of region 0 (blocks 0 to 7 and 11 to
// 18, the last one short), all of region 1, and the type 3 region.
const uint32_t GapBlock = 0x1000 + 56 * 9;
const HexImage VerifyImage = {{0x1000, Pattern(size_t{56} * 8, 1)},
                              {0x1000 + 56 * 11, Pattern(0x1400 - (0x1000 + 56 * 11), 2)},
                              {0x2000, Pattern(0x100, 3)},
                              {0x3000, Pattern(0x20, 4)}};
constexpr int VerifyBlocks = 16 + 5;

uint8_t ImageByte(const HexImage& image, uint32_t address) {
  for (const auto& [start, bytes] : image) {
    if (address >= start && address < start + bytes.size()) return bytes[address - start];
  }
  return 0xFF;
}

// `image` with the bytes at `addresses` changed.
HexImage Changed(HexImage image, const std::vector<uint32_t>& addresses) {
  for (const uint32_t address : addresses) {
    bool inside = false;
    for (auto& [start, bytes] : image) {
      if (address < start || address >= start + bytes.size()) continue;
      bytes[address - start] ^= 0x5A;
      inside = true;
    }
    if (!inside) image[address] = {0x5A};
  }
  return image;
}

std::string HexByte(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

TEST(DeviceContentsTest, VerifyReadsBackEveryBlockWithDataOfEveryProgrammedRegion) {
  const TempHexFile image(VerifyImage);
  const auto difference = [](uint32_t address, int blocks) {
    const uint8_t expected = ImageByte(VerifyImage, address);
    char where[64];
    std::snprintf(where, sizeof where, "0x%x", address);
    return Lines{"error: Download Verify Fail",
                 std::string("First difference at device address ") + where + ": expected " +
                     HexByte(expected) + ", read " + HexByte(expected ^ 0x5A) + ".",
                 std::to_string(blocks) + " of " + std::to_string(VerifyBlocks) +
                     " blocks read back " + (blocks == 1 ? "differs." : "differ.")};
  };
  const struct {
    const char* Name;
    std::vector<uint32_t> DeviceDiffers;
    int Code;
    Lines Messages;
  } cases[] = {
      {"the device holds the image", {}, 0, {"Verify Complete"}},
      {"one byte in a middle block", {0x10AD}, 4, difference(0x10AD, 1)},
      {"the last block of region 0", {0x13FF}, 4, difference(0x13FF, 1)},
      {"a region other than the first", {0x2010}, 4, difference(0x2010, 1)},
      {"three blocks, the first named", {0x2010, 0x1005, 0x12A0}, 4, difference(0x1005, 3)},
      // Neither is compared: the program phase leaves type 3 out, and the file holds nothing
      // in the gap.
      {"the type 3 region", {0x3004}, 0, {"Verify Complete"}},
      {"a block the file leaves blank", {GapBlock + 3}, 0, {"Verify Complete"}},
  };
  for (const auto& c : cases) {
    const TempHexFile contents(Changed(VerifyImage, c.DeviceDiffers));
    const auto device = DeviceHolding(OneByteMap, contents.Path);
    const Outcome outcome = RunCli({"--verify", image.Path}, device);
    EXPECT_EQ(outcome.Code, c.Code) << c.Name << "\n" << outcome.Err;
    EXPECT_EQ(Messages(outcome.Err), c.Messages) << c.Name;
    // The query and one read-back request per block with data: nothing erased or programmed,
    // and every block read also after a difference.
    std::vector<uint8_t> expected(VerifyBlocks + 1, bcReadBack);
    expected.front() = bcQuery;
    EXPECT_EQ(Commands(*device), expected) << c.Name;
    EXPECT_EQ(outcome.Out, "") << c.Name;
  }
}

// With two bytes per unit the pad byte of an odd unit is not compared, as in a download; a
// difference elsewhere names the byte within its unit.
TEST(DeviceContentsTest, VerifyWithTwoBytesPerUnit) {
  // File bytes 0x2810 on: device address 0x1408 on, in the region at 0x1400.
  std::vector<uint8_t> data = Pattern(64, 9);
  for (size_t at = 3; at < data.size(); at += 4) data[at] = 0x00;
  const TempHexFile image(HexImage{{0x2810, data}});
  std::vector<uint8_t> pads = data;
  for (size_t at = 3; at < pads.size(); at += 4) pads[at] = 0x77;
  std::vector<uint8_t> other = data;
  other[6] ^= 0x01;  // device address 0x1408 + 3, byte 0 of its unit
  other[9] ^= 0x01;  // 0x1408 + 4, byte 1
  const struct {
    const char* Name;
    std::vector<uint8_t> DeviceHolds;
    int Code;
    Lines Messages;
  } cases[] = {
      {"only the pad bytes differ", pads, 0, {"Verify Complete"}},
      {"a data byte differs",
       other,
       4,
       {"error: Download Verify Fail",
        "First difference at device address 0x140b, byte 0 of the unit: expected " +
            HexByte(data[6]) + ", read " + HexByte(other[6]) + ".",
        "1 of 2 blocks read back differs."}},
  };
  for (const auto& c : cases) {
    const TempHexFile contents(HexImage{{0x2810, c.DeviceHolds}});
    const Outcome outcome =
        RunCli({"--verify", image.Path}, DeviceHolding(TwoByteMap, contents.Path));
    EXPECT_EQ(outcome.Code, c.Code) << c.Name << "\n" << outcome.Err;
    EXPECT_EQ(Messages(outcome.Err), c.Messages) << c.Name;
  }
}

// For an image in region 0 alone, --verify asks for exactly the blocks a download's verify phase
// asks for, in the same reports.
TEST(DeviceContentsTest, VerifySendsTheReadBackRequestsOfADownload) {
  const TempHexFile image(HexImage{{0x1000, Pattern(300, 5)}, {0x1800, Pattern(20, 6)}});
  const TempHexFile empty("");
  const auto downloaded = DeviceHolding("", empty.Path);
  ASSERT_EQ(RunCli({image.Path}, downloaded).Code, 0);
  const auto inspected = DeviceHolding("", image.Path);
  ASSERT_EQ(RunCli({"--verify", image.Path}, inspected).Code, 0);
  const std::vector<Report> requests = ReadBackRequests(*inspected);
  EXPECT_EQ(requests.size(), 7u);  // six blocks from 0x1000, one at 0x1800
  EXPECT_EQ(requests, ReadBackRequests(*downloaded));
}

struct ReadCase {
  const char* Name;
  std::string Fields;
  HexImage Contents;
};

// Devices with contents in several regions, type 3 too, with a gap in the middle of a region.
const ReadCase ReadCases[] = {
    {"one byte per unit",
     OneByteMap,
     {{0x1000, Pattern(0x80, 1)},
      {0x1200, Pattern(0x33, 2)},
      {0x13F0, Pattern(0x10, 3)},
      {0x2001, Pattern(0xFE, 4)},
      {0x3000, Pattern(0x20, 5)}}},
    // File bytes 0 to 5 hold the application's own first bytes: the device keeps the head in its
    // first three units and those six at 0x1400.
    {"two bytes per unit, with the head",
     TwoByteMap,
     {{0x0000, {0x11, 0x22, 0x33, 0x00, 0x44, 0x55, 0x66, 0x00}},
      {0x0100, Pattern(0x40, 6)},
      {0x2806, Pattern(0x20, 7)},
      {0x3000, Pattern(0x100, 8)},
      {0xF80000, Pattern(0x30, 9)}}},
    {"two bytes per unit, odd start",
     R"("bytesPerAddress": 2, "regions": [{"type": 1, "start": "0x8001", "length": "0x101"}])",
     {{0x10002, Pattern(0x20, 10)}, {0x10180, Pattern(0x84, 11)}}},
};

void PrintTo(const ReadCase& c, std::ostream* out) {
  *out << c.Name;
}

class DeviceReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(DeviceReadTest, OutHexGivesTheDevicesImageBack) {
  const ReadCase& c = GetParam();
  const TempHexFile contents(c.Contents);
  const TempFolder folder("contents");
  size_t sparseRecords = 0;
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "--read-all" : "--read");
    const auto device = DeviceHolding(c.Fields, contents.Path);
    const std::string out = folder / (all ? "all.hex" : "sparse.hex");
    Arguments arguments{"--read", out};
    if (all) arguments.push_back("--read-all");
    const Outcome outcome = RunCli(arguments, device);
    ASSERT_EQ(outcome.Code, 0) << outcome.Err;
    const Lines messages = Messages(outcome.Err);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Read Complete");
    EXPECT_EQ(messages[1].rfind("Wrote " + out + ": ", 0), 0u) << messages[1];
    EXPECT_EQ(BuffersOf(c.Fields, out), BuffersOf(c.Fields, contents.Path));
    for (const uint8_t command : Commands(*device)) {
      EXPECT_TRUE(command == bcQuery || command == bcReadBack) << int{command};
    }
    const size_t records = SplitLines(FileText(out)).size();
    if (all) {
      EXPECT_GT(records, sparseRecords);
    } else {
      sparseRecords = records;
    }
  }
  EXPECT_EQ(folder.Entries(), (Lines{"all.hex", "sparse.hex"}));
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceReadTest, testing::ValuesIn(ReadCases),
                         [](const testing::TestParamInfo<ReadCase>& param) {
                           std::string name = param.param.Name;
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); },
                               '_');
                           return name;
                         });

// A device that vanishes in the middle of the read leaves no OUT.hex, and an older one as it was.
TEST(DeviceContentsTest, ReadCutShortLeavesNoFile) {
  const TempHexFile contents(HexImage{{0x1000, Pattern(0x400, 1)}});
  for (const bool older : {false, true}) {
    const TempFolder folder("contents");
    const std::string out = folder / "out.hex";
    if (older) std::ofstream(out) << "an older copy";
    const auto device = DeviceHolding(R"("disconnectAfterReports": 40)", contents.Path);
    const Outcome outcome = RunCli({"--read", out}, device);
    EXPECT_EQ(outcome.Code, 5) << outcome.Err;
    EXPECT_EQ(Messages(outcome.Err), Lines{"error: Lost the device while reading it."});
    if (older) {
      EXPECT_EQ(FileText(out), "an older copy");
      EXPECT_EQ(folder.Entries(), Lines{"out.hex"});
    } else {
      EXPECT_TRUE(folder.Entries().empty());
    }
  }
}

// The download's --timeout and --trace hold for all three.
TEST(DeviceContentsTest, SilentDeviceTimesOutAndTheTraceHoldsEveryReport) {
  const TempHexFile image(HexImage{{0x1000, Pattern(100, 1)}});
  const TempFolder folder("contents");
  const struct {
    const char* Name;
    Arguments Mode;
    std::string Silent;
  } cases[] = {
      {"--info", {"--info"}, "1"},
      {"--verify", {"--verify", image.Path}, "4"},  // the query, its reply, a request, a reply
      {"--read", {"--read", folder / "out.hex"}, "6"},
  };
  for (const auto& c : cases) {
    const std::string trace = folder / "trace.txt";
    const auto device = DeviceHolding(R"("silentAfterReports": )" + c.Silent, image.Path);
    Arguments arguments{"--timeout", "0.2", "--trace", trace};
    arguments.insert(arguments.end(), c.Mode.begin(), c.Mode.end());
    const Outcome outcome = RunCli(arguments, device);
    EXPECT_EQ(outcome.Code, 5) << c.Name << "\n" << outcome.Err;
    EXPECT_EQ(Messages(outcome.Err), Lines{"error: No reply from the device for 0.2 s."}) << c.Name;
    const Lines traced = SplitLines(FileText(trace));
    const std::vector<Report> received = device->ReceivedReports();
    ASSERT_EQ(traced.size(), received.size() + device->RepliesRead()) << c.Name;
    EXPECT_EQ(traced.front(), ReportTraceLine('>', received.front())) << c.Name;
    EXPECT_EQ(traced.back(), ReportTraceLine('>', received.back())) << c.Name;
  }
  EXPECT_EQ(folder.Entries(), Lines{"trace.txt"});
}

TEST(DeviceContentsTest, WaitsForTheDeviceOrSaysItIsNotThere) {
  const TempHexFile empty("");
  auto device = DeviceHolding("", empty.Path);
  device->Unplug();
  const Outcome absent = RunCli({"--info"}, device);
  EXPECT_EQ(absent.Code, 2);
  EXPECT_EQ(Messages(absent.Err), Lines{"error: Cannot find MIRELTA"});

  const std::jthread plugIn([device] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    device->PlugIn();
  });
  const Outcome waited = RunCli({"--wait=20", "--info"}, device);
  EXPECT_EQ(waited.Code, 0) << waited.Err;
  EXPECT_EQ(Messages(waited.Err), Lines{"Waiting up to 20 s for the device..."});
  EXPECT_EQ(waited.Out.rfind("Device: sim:bootloader\n", 0), 0u);
}

// A look inside takes the device's lock as a download does: a device another loader holds gets
// not a single report, so a download under way is never interleaved with our requests.
TEST(DeviceContentsTest, ADeviceAnotherLoaderHoldsIsLeftAlone) {
  const TempHexFile image(HexImage{{0x1000, Pattern(16, 1)}});
  const TempFolder folder("contents");
  const std::string out = folder / "out.hex";
  for (const Arguments& line : {Arguments{"--info"}, Arguments{"--verify", image.Path},
                                Arguments{"--read", out}, Arguments{"--wait=5", "--info"}}) {
    const auto device = DeviceHolding("", image.Path);
    ASSERT_TRUE(device->TryLock());
    const Outcome outcome = RunCli(line, device);
    EXPECT_EQ(outcome.Code, 2) << line.front();
    EXPECT_EQ(Messages(outcome.Err), Lines{"error: The device is in use by another loader."})
        << line.front();
    EXPECT_TRUE(device->ReceivedReports().empty()) << line.front();
    EXPECT_TRUE(folder.Entries().empty()) << line.front();
  }
}

// What can be refused without the device is refused before it is touched.
TEST(DeviceContentsTest, RefusalsBeforeAnyDeviceWork) {
  const TempHexFile image(HexImage{{0x1000, Pattern(16, 1)}});
  const TempHexFile broken(":0400000001020304F1\r\n");
  const std::string missingFolder = "/nonexistent-folder/out.hex";
  const struct {
    Arguments Line;
    int Code;
    Lines Errors;
  } cases[] = {
      {{"--read-all", image.Path}, 1, {"error: --read-all goes with --read."}},
      {{"--info", image.Path}, 1, {"error: --info takes no FILE.hex."}},
      {{"--verify", image.Path, image.Path},
       1,
       {"error: FILE.hex '" + image.Path + "' is the same file as --verify '" + image.Path +
        "': given twice, every byte of it would be placed twice; give it once."}},
      {{"--read", "out.hex", image.Path}, 1, {"error: --read takes no other FILE.hex."}},
      {{"--info", "--list"},
       1,
       {"error: Only one of --list, --check, --info, --verify, --read and --erase, please."}},
      {{"--verify", image.Path, "--read", "out.hex"},
       1,
       {"error: Only one of --list, --check, --info, --verify, --read and --erase, please."}},
      {{"--read="}, 1, {"error: Missing value after '--read='."}},
      {{"--read", ""}, 1, {"error: --read needs a file name."}},
      {{"--read", missingFolder},
       1,
       {"error: cannot write " + missingFolder + ": No such file or directory"}},
      {{"--verify", broken.Path}, 3, {"error: Hex file checksum error (2)."}},
      {{"--verify", "/nonexistent/image.hex"},
       3,
       {"error: Unable to open Hex file.", "/nonexistent/image.hex: No such file or directory"}},
  };
  for (const auto& c : cases) {
    const auto device = DeviceHolding("", image.Path);
    const Outcome outcome = RunCli(c.Line, device);
    std::string line;
    for (const std::string& argument : c.Line) line += argument + " ";
    EXPECT_EQ(outcome.Code, c.Code) << line;
    Lines errors;
    for (const std::string& message : Messages(outcome.Err)) {
      if (message.rfind("Try ", 0) != 0) errors.push_back(message);
    }
    EXPECT_EQ(errors, c.Errors) << line;
    EXPECT_TRUE(device->ReceivedReports().empty()) << line;
  }
}

// A download, then --read: the file read back gives the original file's image buffers, --check
// finds the same packets in both, and --verify of the original file passes.
TEST(DeviceContentsTest, RoundTripThroughADevice) {
  const struct {
    const char* Name;
    std::string Fields;
    HexImage Image;
  } cases[] = {
      {"one byte per unit",
       OneByteMap,
       {{0x1000, Pattern(0x100, 1)}, {0x1300, Pattern(0x50, 2)}, {0x2020, Pattern(0x40, 3)}}},
      {"two bytes per unit",
       TwoByteMap,
       {{0x0000, {0x11, 0x22, 0x33, 0x00, 0x44, 0x55, 0x66, 0x00, 0x01, 0x02, 0x03, 0x00}},
        {0x0100, Pattern(0x40, 4)},
        {0x2806, Pattern(0x42, 5)},
        {0x3100, Pattern(0x80, 6)}}},
  };
  for (const auto& c : cases) {
    const TempHexFile original(c.Image);
    const TempHexFile empty("");
    const auto device = DeviceHolding(c.Fields, empty.Path);
    ASSERT_EQ(RunCli({original.Path}, device).Code, 0) << c.Name;
    const TempFolder folder("contents");
    const std::string out = folder / "out.hex";
    ASSERT_EQ(RunCli({"--read", out}, device).Code, 0) << c.Name;

    EXPECT_EQ(BuffersOf(c.Fields, out), BuffersOf(c.Fields, original.Path)) << c.Name;
    const SimulatedProfile profile = ParseSimulatedProfile("{" + c.Fields + "}");
    const HexCheck fromDevice = CheckHexFile(out, profile.Config);
    const HexCheck fromFile = CheckHexFile(original.Path, profile.Config);
    ASSERT_EQ(fromDevice.Status, hcChecked) << c.Name;
    for (uint8_t index = 0; index < fromFile.RegionCount; ++index) {
      EXPECT_EQ(fromDevice.Regions[index].PacketsWithData, fromFile.Regions[index].PacketsWithData)
          << c.Name << ", region " << int{index};
    }
    const TempHexFile profileFile("{" + c.Fields + "}", "profile.json");
    EXPECT_EQ(RunCli({"--simulate=" + profileFile.Path, "--check", out}).Code, 0) << c.Name;
    const Outcome verified = RunCli({"--verify", original.Path}, device);
    EXPECT_EQ(verified.Code, 0) << c.Name << "\n" << verified.Err;
  }
}

// The profile field "contents": the HEX reader's placement, the path taken from the profile's
// folder, and refusals that name the field.
TEST(DeviceContentsTest, ProfileContentsFillTheMemoryAsTheReaderPlacesIt) {
  const TempFolder folder("contents");
  std::ofstream(folder / "image.hex", std::ios::binary)
      << HexText(HexImage{{0x0000, {0x11, 0x22, 0x33, 0x00, 0x44, 0x55}}, {0x2810, {1, 2, 3, 4}}});
  std::ofstream(folder / "profile.json")
      << R"({"bytesPerAddress": 2, "regions": [{"type": 1, "start": 0, "length": 16},
              {"type": 1, "start": "0x1400", "length": 16}], "contents": "image.hex"})";
  const SimulatedProfile profile = LoadSimulatedProfile(folder / "profile.json");
  ASSERT_TRUE(profile.Valid) << profile.Error;
  const SimulatedDevice device(profile.Config);
  EXPECT_EQ(device.ReadMemory(0, 4),
            (std::vector<uint8_t>{0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(device.ReadMemory(0x1400, 3),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x00, 0x44, 0x55}));
  EXPECT_EQ(device.ReadMemory(0x1408, 2), (std::vector<uint8_t>{1, 2, 3, 4}));

  std::ofstream(folder / "broken.hex") << "not a record\n";
  const struct {
    std::string Json;
    std::string Error;
  } refusals[] = {
      {R"({"contents": 7})", "contents: 7 is not the name of a HEX file"},
      {R"({"contents": "missing.hex"})",
       "contents: " + folder / "missing.hex" + ": Unable to open Hex file."},
      {R"({"contents": "broken.hex"})",
       "contents: " + folder / "broken.hex" + ": Hex file error (1)."},
      {R"({"bytesPerAddress": 0, "contents": "image.hex"})",
       "contents: a device with 0 bytes per address unit holds none"},
  };
  for (const auto& refusal : refusals) {
    const SimulatedProfile refused = ParseSimulatedProfile(refusal.Json, folder.Path);
    EXPECT_FALSE(refused.Valid) << refusal.Json;
    EXPECT_EQ(refused.Error, refusal.Error) << refusal.Json;
  }
}

}  // namespace
