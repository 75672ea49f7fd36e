// Several input files in one download: placed into one image, refused when two place one byte
// (before any device is opened), each an input of the file plan, each named in the log and the
// events; --check, --verify and --if-different take the combination.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/image/ElfFile.h"
#include "core/run/DownloadRecord.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/ElfWriter.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"

namespace {

using Json = nlohmann::json;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((seed + i * 13) % 0xF0);
  return bytes;
}

// Two programmed regions apart, as a device with its application and a settings page has them.
SimulatedDeviceConfig TwoRegionDevice() {
  SimulatedDeviceConfig config;
  config.EraseTime = std::chrono::milliseconds(0);
  config.ReportTime = std::chrono::milliseconds(0);
  config.Regions = {{1, 0x1000, 0x400}, {1, 0x2000, 0x100}, {3, 0x3000, 0x20}};
  return config;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<std::string> JsonLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(InputFilesTest, TwoFilesInDifferentRegionsLandTogether) {
  TempFolder folder;
  const std::vector<uint8_t> application = Pattern(300, 1);
  const std::vector<uint8_t> settings = Pattern(40, 7);
  folder.Write("app.hex", HexText({{0x1000, application}}));
  folder.Write("settings.hex", HexText({{0x2010, settings}}));
  const std::string app = folder / "app.hex";
  const std::string page = folder / "settings.hex";
  const std::string log = folder / "log.jsonl";
  const auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());

  const ConsoleRun run = RunConsoleOn({"--quiet", "--log", log, app, page}, device);
  ASSERT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(device->ReadMemory(0x1000, application.size()), application);
  EXPECT_EQ(device->ReadMemory(0x2010, settings.size()), settings);

  // The log names each file with its digest, in the order given.
  const Json line = Json::parse(FileText(log));
  ASSERT_EQ(line["files"].size(), 2u);
  EXPECT_EQ(line["files"][0]["path"], app);
  EXPECT_EQ(line["files"][0]["sha256"], Sha256Hex(Bytes(FileText(app))));
  EXPECT_EQ(line["files"][1]["path"], page);
  EXPECT_EQ(line["files"][1]["sha256"], Sha256Hex(Bytes(FileText(page))));
  EXPECT_FALSE(line.contains("hexFile"));
  EXPECT_EQ(line["regions"][0]["bytesPlaced"], application.size());
  EXPECT_EQ(line["regions"][1]["bytesPlaced"], settings.size());

  // The device holds the combination: --verify and --if-different see it whole, and either
  // file alone is less than what --if-different would leave.
  EXPECT_EQ(RunConsoleOn({"--quiet", "--verify", app, page}, device).Code, 0);
  const ConsoleRun same = RunConsoleOn({"--if-different", app, page}, device);
  EXPECT_EQ(same.Code, 0) << same.Err;
  EXPECT_NE(same.Err.find(app + " + " + page + " is already on the device."), std::string::npos)
      << same.Err;
  const ConsoleRun alone = RunConsoleOn({"--quiet", "--if-different", app}, device);
  EXPECT_EQ(alone.Code, 0) << alone.Err;
  EXPECT_EQ(alone.Err.find("already on the device"), std::string::npos) << alone.Err;
  EXPECT_EQ(device->ReadMemory(0x2010, settings.size()), std::vector<uint8_t>(40, 0xFF));
}

TEST(InputFilesTest, TheJsonEventsNameTheFilesBeforeAnyDevice) {
  TempFolder folder;
  folder.Write("a.hex", HexText({{0x1000, Pattern(32, 1)}}));
  folder.Write("b.hex", HexText({{0x2000, Pattern(32, 2)}}));
  const auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
  const ConsoleRun run = RunConsoleOn({"--json", folder / "a.hex", folder / "b.hex"}, device);
  ASSERT_EQ(run.Code, 0) << run.Err;
  const std::vector<std::string> lines = JsonLines(run.Out);
  ASSERT_FALSE(lines.empty());
  const Json files = Json::parse(lines.front());
  EXPECT_EQ(files["event"], "files");
  EXPECT_FALSE(files.contains("path"));
  ASSERT_EQ(files["files"].size(), 2u);
  EXPECT_EQ(files["files"][0]["path"], folder / "a.hex");
  EXPECT_EQ(files["files"][1]["path"], folder / "b.hex");
  EXPECT_EQ(files["files"][1]["size"], FileText(folder / "b.hex").size());
  EXPECT_EQ(files["files"][1]["sha256"], Sha256Hex(Bytes(FileText(folder / "b.hex"))));
}

// Two files over one byte: which of them the device should hold is not the loader's to guess.
// Refused before any device is opened, naming both files and the lowest such address.
TEST(InputFilesTest, AnOverlapIsRefusedBeforeAnyDeviceIsOpened) {
  TempFolder folder;
  folder.Write("a.hex", HexText({{0x1000, Pattern(64, 1)}, {0x1100, Pattern(8, 3)}}));
  folder.Write("b.hex", HexText({{0x2000, Pattern(16, 2)}, {0x1038, Pattern(4, 2)}}));
  folder.Write("c.hex", HexText({{0x1104, Pattern(2, 4)}}));
  // Within one file a later record writes over an earlier one, as the reader has it.
  folder.Write("self.hex",
               HexText({{0x1200, Pattern(16, 5)}}) + HexText({{0x1208, Pattern(4, 6)}}));
  const std::string a = folder / "a.hex";
  const std::string b = folder / "b.hex";
  const std::string c = folder / "c.hex";
  const struct {
    const char* Name;
    Arguments Line;
    std::string Error;
  } cases[] = {
      {"a download", {a, b}, a + " and " + b + " both place HEX byte address 0x00001038"},
      {"the lowest address of all",
       {c, b, a},
       b + " and " + a + " both place HEX byte address 0x00001038"},
      {"--check", {"--check", b, a}, b + " and " + a + " both place HEX byte address 0x00001038"},
      {"--verify", {"--verify", a, c}, a + " and " + c + " both place HEX byte address 0x00001104"},
      {"--all", {"--all", a, b}, a + " and " + b + " both place HEX byte address 0x00001038"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    const auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
    const ConsoleRun run = RunConsoleOn(t.Line, device);
    EXPECT_EQ(run.Code, 3) << run.Err;
    EXPECT_NE(
        run.Err.find("error: " + t.Error + ": a byte comes from one file only; nothing loaded."),
        std::string::npos)
        << run.Err;
    EXPECT_TRUE(device->ReceivedReports().empty());
  }
  const auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
  const ConsoleRun run = RunConsoleOn({"--json", a, b}, device);
  EXPECT_EQ(run.Code, 3);
  const std::vector<std::string> lines = JsonLines(run.Out);
  ASSERT_EQ(lines.size(), 1u) << run.Out;
  const Json result = Json::parse(lines.front());
  EXPECT_EQ(result["outcome"], "hex_error");
  EXPECT_FALSE(result.contains("path"));

  const ConsoleRun own = RunConsoleOn({"--quiet", folder / "self.hex", b}, device);
  EXPECT_EQ(own.Code, 0) << own.Err;
}

// A file's own refusal names it among several; a file given twice, under any name, is said
// plainly; no output may be any of the inputs.
TEST(InputFilesTest, EachFileIsNamedAndHeldToTheFilePlan) {
  TempFolder folder;
  folder.Write("a.hex", HexText({{0x1000, Pattern(16, 1)}}));
  folder.Write("b.hex", HexText({{0x2000, Pattern(16, 2)}}));
  folder.Write("broken.hex", ":0400000001020304F1\r\n");
  folder.Write("cut.hex", HexRecord(0, 0x2000, Pattern(4, 1)) + "\r\n");
  const std::string a = folder / "a.hex";
  const std::string b = folder / "b.hex";
  std::filesystem::create_hard_link(b, folder / "link.hex");
  const std::string bByPath = folder.Path + "/./b.hex";
  const LineCase cases[] = {
      {"a broken second file",
       {a, folder / "broken.hex"},
       3,
       "error: " + folder / "broken.hex" + ": Hex file checksum error (2)."},
      {"a missing second file",
       {a, folder / "none.hex"},
       3,
       "error: " + folder / "none.hex" + ": Unable to open Hex file."},
      {"a file cut off",
       {a, folder / "cut.hex"},
       3,
       "error: " + folder / "cut.hex" + " ends without an end-of-file record"},
      {"one file by two names",
       {a, b, bByPath},
       1,
       "error: FILE.hex '" + bByPath + "' is the same file as FILE.hex '" + b +
           "': given twice, every byte of it would be placed twice; give it once."},
      {"a hard link",
       {folder / "link.hex", a, b},
       1,
       "error: FILE.hex '" + b + "' is the same file as FILE.hex '" + folder / "link.hex" + "'"},
      {"--trace over the second",
       {"--trace", b, a, b},
       1,
       "error: --trace '" + b + "' is the same file as FILE.hex '" + b + "'"},
      {"--log over the first",
       {"--log", bByPath, b, a},
       1,
       "error: --log '" + bByPath + "' is the same file as FILE.hex '" + b + "'"},
      {"--trace over --verify's second file",
       {"--verify", a, b, "--trace", b},
       1,
       "error: --trace '" + b + "' is the same file as FILE.hex '" + b + "'"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    const std::string before = FileText(b);
    const auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
    const ConsoleRun run = RunConsoleOn(t.Line, device);
    EXPECT_EQ(run.Code, t.Code) << run.Err;
    EXPECT_NE(run.Err.find(t.Error), std::string::npos) << run.Err;
    EXPECT_TRUE(device->ReceivedReports().empty());
    EXPECT_EQ(FileText(b), before);
  }
}

TEST(InputFilesTest, CheckSaysItChecksTheCombination) {
  TempFolder folder;
  folder.Write("a.hex", HexText({{0x1000, Pattern(100, 1)}}));
  folder.Write("b.hex", HexText({{0x2000, Pattern(20, 2)}}));
  folder.Write("p.json", R"({"regions": [{"type": 1, "start": "0x1000", "length": "0x400"},
                                        {"type": 1, "start": "0x2000", "length": "0x100"}]})");
  const ConsoleRun run = RunConsole(
      {"--check", "--simulate=" + folder / "p.json", folder / "a.hex", folder / "b.hex"});
  ASSERT_EQ(run.Code, 0) << run.Err;
  EXPECT_NE(run.Out.find("The combination of 2 files, as one download places them: " +
                         folder / "a.hex" + " + " + folder / "b.hex" + "\n"),
            std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find("Region 0: type 1, start 0x1000, 0x400 units: 100 bytes placed"),
            std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find("Region 1: type 1, start 0x2000, 0x100 units: 20 bytes placed"),
            std::string::npos)
      << run.Out;
  // One file: as before, no word of a combination.
  const ConsoleRun one =
      RunConsole({"--check", "--simulate=" + folder / "p.json", folder / "a.hex"});
  EXPECT_EQ(one.Out.find("combination"), std::string::npos) << one.Out;
}

// An ELF file linked by ld, named like a HEX file or not: its segments at their physical
// addresses (the bytes are linked to run at 0x3000, and are loaded at 0x1008), beside a HEX file.
TEST(InputFilesTest, AnElfFileLandsByItsPhysicalAddresses) {
  TempFolder folder;
  const std::vector<uint8_t> code = Pattern(700, 9);
  const std::string elf = folder / "firmware.hex";  // the magic counts, not the name
  if (!ElfFilesRead()) {
    std::ofstream(elf, std::ios::binary) << std::string(
        "\x7F"
        "ELF",
        4);
    const ConsoleRun run =
        RunConsoleOn({elf}, std::make_shared<SimulatedDevice>(TwoRegionDevice()));
    EXPECT_EQ(run.Code, 3);
    EXPECT_NE(
        run.Err.find("error: " + elf + " is an ELF file, but ELF files are not read in this build"),
        std::string::npos)
        << run.Err;
    return;
  }
  if (!LinkElf(LOADER_LD, folder.Path, code, 0x1008, 0x3000, 0x2010, elf)) {
    GTEST_SKIP() << "ld cannot link here";
  }
  folder.Write("page.hex", HexText({{0x2080, Pattern(16, 4)}}));
  const auto device = std::make_shared<SimulatedDevice>(TwoRegionDevice());
  const ConsoleRun run = RunConsoleOn({"--quiet", elf, folder / "page.hex"}, device);
  ASSERT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(device->ReadMemory(0x1008, code.size()), code);
  EXPECT_EQ(device->ReadMemory(0x2010, 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(device->ReadMemory(0x2080, 16), Pattern(16, 4));
  // Nothing where the bytes run: the virtual address is not where they are loaded.
  EXPECT_EQ(device->ReadMemory(0x3000, 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(RunConsoleOn({"--quiet", "--verify", elf, folder / "page.hex"}, device).Code, 0);

  // An ELF file and a HEX file over one byte, and a broken ELF file, named as any file is.
  folder.Write("over.hex", HexText({{0x1100, Pattern(4, 1)}}));
  const ConsoleRun over = RunConsoleOn({folder / "over.hex", elf}, device);
  EXPECT_EQ(over.Code, 3);
  EXPECT_NE(over.Err.find("error: " + folder / "over.hex" + " and " + elf +
                          " both place HEX byte address 0x00001100"),
            std::string::npos)
      << over.Err;
  ElfLayout broken;
  broken.Segments = {{1, 0x1000, 0, Pattern(16, 1), 0x9000}};
  const std::vector<uint8_t> brokenBytes = ElfBytes(broken);
  std::ofstream(folder / "broken.elf", std::ios::binary)
      .write(reinterpret_cast<const char*>(brokenBytes.data()),
             static_cast<std::streamsize>(brokenBytes.size()));
  const ConsoleRun bad = RunConsoleOn({folder / "page.hex", folder / "broken.elf"}, device);
  EXPECT_EQ(bad.Code, 3);
  EXPECT_NE(bad.Err.find("error: " + folder / "broken.elf" +
                         " is an ELF file, but its segment 0 runs past the file's end: not "
                         "loaded."),
            std::string::npos)
      << bad.Err;
}

}  // namespace
