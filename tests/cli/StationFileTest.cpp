// The station file (--config): its keys as the command line's arguments, its faults named by
// line, the command line over it, its values refused as the command line's are, and a bench run
// from it on simulated devices.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/Options.h"
#include "cli/StationFile.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

std::string In(const std::string& folder, const std::string& name) {
  return (fs::path(folder) / name).string();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// ParseRunOptions on `arguments` after the program's name.
ParsedRunOptions Parse(const std::vector<std::string>& arguments) {
  std::vector<std::string> line{"application-loader-cli"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return ParseRunOptions(line);
}

TEST(StationFileTest, KeysBecomeTheCommandLinesArguments) {
  const std::string path = In("bench", "station.toml");
  const StationArguments station = ParseStationFile(R"(# a bench
all = true
watch = false
simulate = ["a.json", true, "/profiles/b.json"]
log = "logs/station.jsonl"
read = "-"
timeout = 2.5
wait = 30
device = "usb:1-1.4"
file = ["fw.hex", "-x.hex"]
)",
                                                    path);
  ASSERT_EQ(station.Error, std::nullopt);
  // A relative file name starts in the station file's folder; "-" and absolute names stay; a
  // file named like an option stays a file, after "--".
  EXPECT_EQ(station.Arguments,
            (std::vector<std::string>{"--all", "--simulate=" + In("bench", "a.json"), "--simulate",
                                      "--simulate=/profiles/b.json",
                                      "--log=" + In("bench", "logs/station.jsonl"), "--read=-",
                                      "--timeout=2.5", "--wait=30", "--device=usb:1-1.4", "--",
                                      In("bench", "fw.hex"), In("bench", "-x.hex")}));
  EXPECT_EQ(station.Lines, (std::map<std::string, size_t>{{"all", 2},
                                                          {"watch", 3},
                                                          {"simulate", 4},
                                                          {"log", 5},
                                                          {"read", 6},
                                                          {"timeout", 7},
                                                          {"wait", 8},
                                                          {"device", 9},
                                                          {"file", 10}}));
  // Beside the program, nothing is joined to.
  EXPECT_EQ(ParseStationFile("log = \"station.jsonl\"\n", "station.toml").Arguments,
            (std::vector<std::string>{"--log=station.jsonl", "--"}));
}

TEST(StationFileTest, BrokenFilesAreRefusedNamingTheLine) {
  const std::string path = "station.toml";
  const struct {
    std::string Text;
    // The whole error, or its start where the TOML reader's own words follow.
    std::string Error;
    bool Whole = true;
  } cases[] = {
      {"all = true\n\nbogus = 1\n",
       "station.toml, line 3: unknown key 'bogus': a key is a long option of the command line "
       "without its dashes (log = \"station.jsonl\"), or file for FILE.hex."},
      {"q = true\n", "station.toml, line 1: unknown key 'q'", false},
      {"All = true\n", "station.toml, line 1: unknown key 'All'", false},
      {"\"log=x\" = \"y\"\n", "station.toml, line 1: unknown key 'log=x'", false},
      {"config = \"other.toml\"\n",
       "station.toml, line 1: --config belongs on the command line, not in a station file."},
      {"help = true\n",
       "station.toml, line 1: --help belongs on the command line, not in a station file."},
      {"version = true\n",
       "station.toml, line 1: --version belongs on the command line, not in a station file."},
      {"all = \"yes\"\n", "station.toml, line 1: all takes true or false, not text."},
      {"all = 1\n", "station.toml, line 1: all takes true or false, not a number."},
      {"all = [true]\n", "station.toml, line 1: all takes true or false, not a list."},
      {"log = true\n",
       "station.toml, line 1: log takes text or a number, or a list of them, not true."},
      {"log = false\n",
       "station.toml, line 1: log takes text or a number, or a list of them, not false."},
      {"simulate = [false]\n",
       "station.toml, line 1: simulate takes true, text or a number, not false."},
      {"log = [[\"a.jsonl\"]]\n", "station.toml, line 1: log takes text or a number, not a list."},
      {"log = 1979-05-27\n",
       "station.toml, line 1: log takes text or a number, or a list of them, not a date."},
      {"timeout = 07:32:00\n",
       "station.toml, line 1: timeout takes text or a number, or a list of them, not a time."},
      {"log = {name = \"a\"}\n",
       "station.toml, line 1: 'log' is a table: a station file's options are keys at its top, "
       "not [sections] or { } tables."},
      {"all = true\n[bench]\nall = true\n",
       "station.toml, line 2: 'bench' is a table: a station file's options are keys at its top, "
       "not [sections] or { } tables."},
      {"bench.all = true\n", "station.toml, line 1: 'bench' is a table", false},
      {"file = 3\n",
       "station.toml, line 1: file takes a file name or a list of them, not a number."},
      {"file = [\"a.hex\", 2]\n",
       "station.toml, line 1: file takes a file name or a list of them, not a number."},
      {"log = \"a\\u0000b\"\n",
       "station.toml, line 1: log: a value with a NUL character (\\u0000) is none the command "
       "line could give."},
      // The TOML reader's own faults, with its line.
      {"all = true\nall = true\n", "station.toml, line 2: not TOML (column ", false},
      {"all = tru\n", "station.toml, line 1: not TOML (column ", false},
      // toml++ 3.3 takes these code points for unreachable where it looks for whitespace.
      {"a\xcb\x94 = 1\n", "station.toml, line 1: not TOML (column ", false},
      {"all =\xe3\x80\x81true\n", "station.toml, line 1: not TOML (column ", false},
      {"all = true\xef\xbb\xbe\n", "station.toml, line 1: not TOML (column ", false},
      // toml++ 3.3 asserts on these before its own check refuses them.
      {"all = true\n[\n", "station.toml, line 2: not TOML (column ", false},
      {"[# a table?\n", "station.toml, line 1: not TOML (column ", false},
      {"log = \"station.jsonl\n", "station.toml, line 1: not TOML (column ", false},
      {"all = true true\n", "station.toml, line 1: not TOML (column ", false},
      {"= 1\n", "station.toml, line 1: not TOML (column ", false},
      {"\n\nlog = \"\xff\"\n", "station.toml, line 3: not TOML (column ", false},
      {std::string("all = true\n\0\n", 13), "station.toml, line 2: not TOML (column ", false},
      {"log = " + std::string(5000, '[') + "\n", "station.toml, line 1: not TOML (column ", false},
      {"log = " + std::string(5000, '{') + "\n", "station.toml, line 1: not TOML (column ", false},
  };
  for (const auto& c : cases) {
    const StationArguments station = ParseStationFile(c.Text, path);
    ASSERT_TRUE(station.Error.has_value()) << c.Text;
    if (c.Whole) {
      EXPECT_EQ(*station.Error, c.Error) << c.Text;
    } else {
      EXPECT_EQ(station.Error->rfind(c.Error, 0), 0u) << c.Text << "\n" << *station.Error;
    }
  }
  // What TOML allows reads: nothing at all, comments, a byte-order mark, CRLF lines, literal
  // strings (a Windows path), an empty list, other letters in text and comments.
  for (const std::string& text : {std::string(), std::string("# only a comment\n"),
                                  std::string("\xEF\xBB\xBF"
                                              "all = true\n"),
                                  std::string("all = true\r\nlog = 'C:\\bench\\station.jsonl'\r\n"),
                                  std::string("simulate = []\n"),
                                  std::string("log = \"Pr\xc3\xbc"
                                              "fstand.jsonl\" # \xcb\x94\n")}) {
    EXPECT_EQ(ParseStationFile(text, path).Error, std::nullopt) << text;
  }
}

// Every cut and every byte changed of a station file reads or is refused with a line; the
// sanitizer builds check that none reads out of bounds.
TEST(StationFileTest, EveryCutAndChangedByteEndsInAnOutcome) {
  const std::string text = FileText(STATION_EXAMPLE);
  ASSERT_GT(text.size(), 100u);
  const auto check = [](const std::string& changed) {
    const StationArguments station = ParseStationFile(changed, "station.toml");
    if (station.Error) {
      EXPECT_EQ(station.Error->rfind("station.toml, line ", 0), 0u) << *station.Error;
    }
  };
  for (size_t size = 0; size <= text.size(); ++size) check(text.substr(0, size));
  for (size_t at = 0; at < text.size(); ++at) {
    for (const char byte : {'\0', '"', '[', '=', '\n', '\xff', '\\'}) {
      std::string changed = text;
      changed[at] = byte;
      check(changed);
    }
  }
}

TEST(StationFileTest, AFileIsReadInBoundedMemory) {
  const TempFolder folder("station");
  std::string big = "# ";
  big.resize(MaxStationFileBytes + 1, 'x');
  folder.Write("big.toml", big);
  const StationArguments station = ReadStationFile(folder / "big.toml");
  EXPECT_EQ(station.Error, folder / "big.toml" +
                               " goes on past 1 MiB, more than any station file holds: not read.");
#if !defined(_WIN32)
  EXPECT_EQ(ReadStationFile("/dev/zero").Error,
            "/dev/zero goes on past 1 MiB, more than any station file holds: not read.");
#endif
  EXPECT_EQ(ReadStationFile(folder.Path).Error,
            "cannot read the station file " + folder.Path + ": it is a folder.");
  EXPECT_EQ(
      ReadStationFile(folder / "none.toml").Error,
      "cannot read the station file " + folder / "none.toml" + ": No such file or directory.");
}

class StationOptionsTest : public testing::Test {
 protected:
  StationOptionsTest() : Folder("bench") {}

  // ParseRunOptions with the station file `text` and `arguments` after --config.
  ParsedRunOptions ParseWith(const std::string& text, const std::vector<std::string>& arguments) {
    Folder.Write("station.toml", text);
    std::vector<std::string> line{"--config", Station()};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return Parse(line);
  }
  std::string Station() const { return Folder / "station.toml"; }
  std::string InBench(const std::string& name) const { return Folder / name; }

  TempFolder Folder;
};

TEST_F(StationOptionsTest, TheCommandLineWins) {
  const std::string text = R"(all = true
quiet = true
simulate = ["a.json", "b.json"]
log = "file.jsonl"
timeout = 5
file = "fw.hex"
)";
  const ParsedRunOptions fromFile = ParseWith(text, {});
  ASSERT_EQ(fromFile.Error, "");
  EXPECT_EQ(fromFile.Options.ConfigPath, Station());
  EXPECT_TRUE(fromFile.Options.All);
  EXPECT_TRUE(fromFile.Options.Quiet);
  EXPECT_EQ(fromFile.Options.Profiles,
            (std::vector<std::optional<std::string>>{InBench("a.json"), InBench("b.json")}));
  EXPECT_EQ(fromFile.Options.LogPath, InBench("file.jsonl"));
  EXPECT_EQ(fromFile.Options.TimeoutSeconds, 5);
  EXPECT_EQ(fromFile.Options.HexPaths, std::vector<std::string>{InBench("fw.hex")});

  // A value on the command line replaces the file's; its own relative names stay its own.
  const ParsedRunOptions overridden =
      ParseWith(text, {"--log", "mine.jsonl", "--timeout=9", "--simulate=c.json", "other.hex"});
  ASSERT_EQ(overridden.Error, "");
  EXPECT_EQ(overridden.Options.LogPath, "mine.jsonl");
  EXPECT_EQ(overridden.Options.TimeoutSeconds, 9);
  // A list replaces the file's list whole, and FILE.hex the file's files.
  EXPECT_EQ(overridden.Options.Profiles, (std::vector<std::optional<std::string>>{"c.json"}));
  EXPECT_EQ(overridden.Options.HexPaths, std::vector<std::string>{"other.hex"});
  const std::string twoFiles = "file = [\"a.hex\", \"b.hex\"]\n";
  EXPECT_EQ(ParseWith(twoFiles, {}).Options.HexPaths,
            (std::vector<std::string>{InBench("a.hex"), InBench("b.hex")}));
  EXPECT_EQ(ParseWith(twoFiles, {"c.hex"}).Options.HexPaths, std::vector<std::string>{"c.hex"});
  // A value with "=" in it, and a file name with its address, as the command line gives them.
  const ParsedRunOptions placed =
      ParseWith(text + "patch = [\"0x2100=AABB\", \"0x2200=CC\"]\nbin = \"blob.bin@0x2000\"\n", {});
  ASSERT_EQ(placed.Error, "");
  ASSERT_EQ(placed.Options.Patches.size(), 2u);
  EXPECT_EQ(placed.Options.Patches[0].DeviceAddress, 0x2100u);
  EXPECT_EQ(placed.Options.Patches[0].Bytes, (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(placed.Options.Patches[1].Bytes, (std::vector<uint8_t>{0xCC}));
  ASSERT_EQ(placed.Options.Bins.size(), 1u);
  EXPECT_EQ(placed.Options.Bins[0].Path, InBench("blob.bin"));
  EXPECT_EQ(placed.Options.Bins[0].DeviceAddress, 0x2000u);
  // A flag the file sets stays set.
  EXPECT_TRUE(overridden.Options.All);
  EXPECT_TRUE(overridden.Options.Quiet);
  // Given again on the command line, a flag is just set.
  EXPECT_EQ(ParseWith(text, {"--all", "-q"}).Error, "");
  // The command line's --simulate without a profile replaces the file's profiles too.
  EXPECT_EQ(ParseWith(text, {"--simulate"}).Options.Profiles,
            (std::vector<std::optional<std::string>>{std::nullopt}));
  // --help and --version do not read the file.
  Folder.Write("station.toml", "bogus = 1\n");
  EXPECT_TRUE(Parse({"--config", Station(), "--help"}).Options.Help);
  EXPECT_TRUE(Parse({"--config", Station(), "-V"}).Options.Version);
}

// What the command line would refuse, the file cannot set: the same refusal, with the line of
// each key of the file that it is about.
TEST_F(StationOptionsTest, AValueTheCommandLineRefusesIsRefusedFromTheFile) {
  const std::string at = Station() + ", line ";
  const struct {
    std::string Text;
    std::vector<std::string> Arguments;
    std::string Error;
  } cases[] = {
      {"timeout = 0\nfile = \"fw.hex\"\n",
       {},
       "--timeout takes a number from 0.001 to 1000000, not '0'. (timeout: " + at + "1)"},
      {"file = \"fw.hex\"\n\ntimeout = \"soon\"\n",
       {},
       "--timeout takes a number from 0.001 to 1000000, not 'soon'. (timeout: " + at + "3)"},
      {"wait = -1\n",
       {"fw.hex"},
       "--wait=SECONDS takes a number from 0 to 1000000, not '-1'. (wait: " + at + "1)"},
      {"log = [\"a.jsonl\", \"b.jsonl\"]\n",
       {"fw.hex"},
       "Only one --log, please. (log: " + at + "1)"},
      {"log = \"\"\n", {"fw.hex"}, "Missing value after '--log='. (log: " + at + "1)"},
      {"trace = \"-\"\n",
       {"fw.hex"},
       "--trace takes a file name: '-' (standard output) is for --read only. (trace: " + at + "1)"},
      // Options that go with no run of this kind, or not with each other.
      {"read-all = true\n", {"fw.hex"}, "--read-all goes with --read. (read-all: " + at + "1)"},
      {"all = true\nlog = \"bench.jsonl\"\n",
       {"--list"},
       "--all goes with a download, not with --list. (all: " + at + "1)"},
      {"all = true\nwait = true\n",
       {"fw.hex"},
       "--all and --wait do not go together: a station waits for the boards itself. (all: " + at +
           "1; wait: " + at + "2)"},
      {"all = true\n",
       {"--device", "usb:1-1", "fw.hex"},
       "--all and --device do not go together: --all takes every device. (all: " + at + "1)"},
      {"file = \"fw.hex\"\n", {"--erase"}, "--erase takes no FILE.hex. (file: " + at + "1)"},
      {"check = true\n",
       {"--list"},
       "Only one of --list, --check, --info, --verify, --read and --erase, please. (check: " + at +
           "1)"},
      // The command line's own value is refused as its own.
      {"timeout = 5\n",
       {"--timeout", "0", "fw.hex"},
       "--timeout takes a number from 0.001 to 1000000, not '0'."},
      {"all = true\n", {"--config", "other.toml", "fw.hex"}, "Only one --config, please."},
      {"all = true\n", {"--config=", "fw.hex"}, "Missing value after '--config='."},
      {"all = true\nbogus = 1\n",
       {"fw.hex"},
       at + "2: unknown key 'bogus': a key is a long option of the command line without its "
            "dashes (log = \"station.jsonl\"), or file for FILE.hex."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWith(c.Text, c.Arguments).Error, c.Error) << c.Text;
  }
  EXPECT_EQ(Parse({"--config", "", "fw.hex"}).Error, "--config needs a file name.");
}

TEST_F(StationOptionsTest, TheStationFileIsAnInputOfTheRun) {
  Folder.Write("station.toml", "log = \"station.toml\"\nfile = \"fw.hex\"\n");
  const ConsoleRun run = RunConsole({"--config", Station(), "--simulate"});
  EXPECT_EQ(run.Code, 1);
  EXPECT_EQ(Lines(run.Err)[0], "error: --log '" + Station() + "' is the same file as --config '" +
                                   Station() + "': a run never writes over what it reads.");
  EXPECT_EQ(FileText(Station()), "log = \"station.toml\"\nfile = \"fw.hex\"\n");
}

// Every option whose value is a file name starts in the station file's folder, as a service
// unit needs: a new such option has to be told apart in the option table.
TEST(StationFileTest, EveryFileNamingOptionIsJoinedToTheFilesFolder) {
  for (const OptionSpec& spec : ConsoleOptions()) {
    if (spec.Value == ovNone || spec.Name == "config") continue;
    const std::string& value = spec.ValueName;
    const bool namesFile = value.find("FILE") != std::string::npos || value.ends_with(".hex") ||
                           value.ends_with(".json");
    EXPECT_EQ(StationKeyUseOf(spec.Name) == suFileName, namesFile) << spec.Name;
  }
}

TEST(StationFileTest, TheExampleStationFileIsAccepted) {
  const ParsedRunOptions parsed = Parse({"--config", STATION_EXAMPLE});
  ASSERT_EQ(parsed.Error, "");
  EXPECT_TRUE(parsed.Options.All);
  EXPECT_TRUE(parsed.Options.Station);
  EXPECT_EQ(parsed.Options.HexPaths,
            std::vector<std::string>{"/var/lib/application-loader/firmware.hex"});
  EXPECT_EQ(parsed.Options.LogPath, "/var/lib/application-loader/station.jsonl");
  EXPECT_EQ(parsed.Options.TimeoutSeconds, 30);
  EXPECT_FALSE(parsed.Options.Serial.has_value());

  // Its serial numbers, commented out, as a bench turns them on.
  std::string numbered = FileText(STATION_EXAMPLE);
  for (size_t at = 0; (at = numbered.find("\n#serial", at)) != std::string::npos;) {
    numbered.erase(at + 1, 1);
  }
  const TempFolder folder("etc");
  folder.Write("station.toml", numbered);
  const ParsedRunOptions withSerial = Parse({"--config", folder / "station.toml"});
  ASSERT_EQ(withSerial.Error, "");
  ASSERT_TRUE(withSerial.Options.Serial.has_value());
  EXPECT_EQ(withSerial.Options.Serial->Address, 0x7F00u);
  EXPECT_EQ(withSerial.Options.Serial->CounterPath, "/var/lib/application-loader/serial.txt");
}

// A bench from its station file: every simulated device of the file gets the file's image, and
// its log is where the file says, beside it.
TEST(StationFileTest, ABenchRunsFromItsStationFile) {
  const TempFolder bench("bench");
  std::vector<uint8_t> code(300);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 11 + 3);
  bench.Write("fw.hex", HexText(HexImage{{0x1000, code}}));
  bench.Write("fast.json", R"({"eraseMs": 0, "reportMs": 0})");
  bench.Write("station.toml", R"(# two sockets
all = true
simulate = ["fast.json", "fast.json"]
log = "bench.jsonl"
file = "fw.hex"
)");
  const ConsoleRun run = RunConsole({"--config", bench / "station.toml"});
  ASSERT_EQ(run.Code, 0) << run.Err;
  EXPECT_NE(run.Out.find("usb:1-1  Verify Complete"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("usb:1-2  Verify Complete"), std::string::npos) << run.Out;
  const std::vector<std::string> logLines = Lines(FileText(bench / "bench.jsonl"));
  ASSERT_EQ(logLines.size(), 2u);
  for (const std::string& line : logLines) {
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["exitCode"], 0);
    EXPECT_EQ(record["hexFile"], bench / "fw.hex");
  }

  // The command line's log and devices instead of the file's.
  const ConsoleRun mine = RunConsole({"--config", bench / "station.toml", "--log", "mine.jsonl",
                                      "--simulate=" + bench / "fast.json"});
  ASSERT_EQ(mine.Code, 0) << mine.Err;
  EXPECT_EQ(Lines(FileText("mine.jsonl")).size(), 1u);
  EXPECT_EQ(Lines(FileText(bench / "bench.jsonl")).size(), 2u);

  // A refused file touches no device and writes nothing.
  bench.Write("station.toml", "all = true\nsimulate = true\nbogus = 1\nfile = \"fw.hex\"\n");
  const ConsoleRun refused = RunConsole({"--config", bench / "station.toml"});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_EQ(Lines(refused.Err)[0], "error: " + bench / "station.toml" +
                                       ", line 3: unknown key 'bogus': a key is a long option of "
                                       "the command line without its dashes (log = "
                                       "\"station.jsonl\"), or file for FILE.hex.");
  EXPECT_EQ(Lines(FileText(bench / "bench.jsonl")).size(), 2u);
}

// The numbered bench of the guide's worked example, without its station's cycle: each board's
// number in its log line, the one on the board that failed its verify kept out of the counter,
// the counter beside the station file.
TEST(StationFileTest, ABenchNumbersItsBoardsFromItsStationFile) {
  const TempFolder bench("bench");
  std::vector<uint8_t> code(64, 0x5A);
  bench.Write("firmware.hex", HexText(HexImage{{0x1000, code}}));
  bench.Write("socket1.json", R"({"eraseMs": 0, "reportMs": 0, "location": "1-1.1"})");
  bench.Write(
      "socket2.json",
      R"({"eraseMs": 0, "reportMs": 0, "location": "1-1.2", "corruptReadBackAt": "0x1005"})");
  bench.Write("bench.toml", R"(all = true
file = "firmware.hex"
serial = "0x7F00:le32"
serial-file = "serial.txt"
serial-start = 1000
log = "bench.jsonl"
simulate = ["socket1.json", "socket2.json"]
)");
  const ConsoleRun run = RunConsole({"--config", bench / "bench.toml"});
  ASSERT_EQ(run.Code, 7) << run.Err;
  std::map<std::string, nlohmann::json> serials;
  for (const std::string& line : Lines(FileText(bench / "bench.jsonl"))) {
    const nlohmann::json record = nlohmann::json::parse(line);
    serials[record["location"]] = record["boardSerial"];
  }
  ASSERT_EQ(serials.size(), 2u);
  EXPECT_EQ(serials["1-1.1"]["used"], true);
  EXPECT_EQ(serials["1-1.2"]["used"], false);
  EXPECT_EQ(serials["1-1.2"]["onFailedBoard"], true);
  EXPECT_EQ((std::set<uint64_t>{serials["1-1.1"]["value"], serials["1-1.2"]["value"]}),
            (std::set<uint64_t>{1000, 1001}));
  EXPECT_EQ(Lines(FileText(bench / "serial.txt")), std::vector<std::string>{"1002"});
}

}  // namespace
