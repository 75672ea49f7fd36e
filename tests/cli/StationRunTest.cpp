// Benches, run in this process on simulated devices with their reader threads: --device, several
// simulated devices, --all, --station with boards coming and going, Ctrl-C, --log and the lock
// that keeps two loaders off one device.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/DownloadLog.h"
#include "cli/HexCheck.h"
#include "core/image/HexFile.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/SimulatedBench.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TextLines.h"

namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

using Outcome = ConsoleRun;

std::vector<uint8_t> StationCode(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return bytes;
}

std::vector<std::string> Matching(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. "error: " therefore picks "error: x" but not "usb:1-2: error: x", which keeps messages
    // of the run apart from those of one device.
    if (line.rfind(start, 0) == 0) found.push_back(line);
  }
  return found;
}

// A file that does not exist yet reads as an empty string, not as an error. The station tests
// depend on it: they poll the log from before the run has created it.
std::string ReadAll(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), {}};
}

// A bench of simulated devices at sim:bootloader1, 2, ..., each at usb:1-N with serial SN.
class StationTest : public SimulatedBench {
 protected:
  // Image and HoldsImage share this length. From 0x1000, 600 bytes reach up to 0x1257, so the
  // address 0x1010 that some tests corrupt lies inside the image.
  static constexpr size_t ImageBytes = 600;

  StationTest() : Image(HexImage{{0x1000, StationCode(ImageBytes)}}) {}

  bool HoldsImage(const SimulatedDevice& device) const {
    return device.ReadMemory(0x1000, ImageBytes) == StationCode(ImageBytes);
  }

  TempHexFile Image;
};

TEST_F(StationTest, EachSelectorReachesOnlyTheChosenDevice) {
  for (const char* selector : {"sim:bootloader1", "usb:1-2", "serial:S3"}) {
    // Starting from an empty list makes AddDevice number from 1 again and leaves no reports from
    // the selector before.
    Devices.clear();
    for (int i = 0; i < 3; ++i) AddDevice();
    const Outcome outcome = Run({"--simulate", "--device", selector, Image.Path});
    EXPECT_EQ(outcome.Code, 0) << selector << "\n" << outcome.Err;
    // Each selector ends in the digit of its device: "usb:1-2" gives '2' - '1' = 1, the second
    // entry of Devices.
    const size_t chosen = selector[std::string(selector).size() - 1] - '1';
    for (size_t index = 0; index < Devices.size(); ++index) {
      // Comparing the two truth values checks both directions at once: the chosen device must have
      // received something and the others nothing.
      EXPECT_EQ(Devices[index]->ReceivedReports().empty(), index != chosen)
          << selector << ", device " << index + 1;
    }
    EXPECT_TRUE(HoldsImage(*Devices[chosen])) << selector;
  }
}

TEST_F(StationTest, ASelectorThatMatchesNothingSaysWhatIsAttached) {
  AddDevice();
  AddDevice().get();
  SimulatedDeviceConfig noSerial;
  // With the serial set here, AddDevice does not fill in S3, and the expected message names this
  // device by location and path only.
  noSerial.Serial = "";
  AddDevice(noSerial);
  const Outcome missing = Run({"--simulate", "--device", "usb:1-9", Image.Path});
  EXPECT_EQ(missing.Code, 2);
  // Comparing the whole vector also fixes the order of the two errors and rules out a third.
  EXPECT_EQ(Matching(missing.Err, "error: "),
            (std::vector<std::string>{
                "error: Cannot find MIRELTA",
                "error: Nothing attached matches --device usb:1-9. Attached: usb:1-1 "
                "(sim:bootloader1, serial S1), usb:1-2 (sim:bootloader2, serial S2), usb:1-3 "
                "(sim:bootloader3)."}));
  for (const auto& device : Devices) EXPECT_TRUE(device->ReceivedReports().empty());

  // --list takes the same selectors and says the same.
  const Outcome listed = Run({"--simulate", "--list", "--device", "serial:S9"});
  EXPECT_EQ(listed.Code, 2);
  EXPECT_EQ(Matching(listed.Err, "error: ").size(), 2u);
}

TEST_F(StationTest, ASerialTwoDevicesShareNamesNeither) {
  SimulatedDeviceConfig twin;
  twin.Serial = "TWIN";
  // AddDevice works on its own copy, so twin keeps no location from the first call, and the second
  // device gets 1-2 instead of a clash at 1-1.
  AddDevice(twin);
  AddDevice(twin);
  const Outcome outcome = Run({"--simulate", "--device", "serial:TWIN", Image.Path});
  EXPECT_EQ(outcome.Code, 2);
  EXPECT_EQ(Matching(outcome.Err, "error: "),
            (std::vector<std::string>{
                "error: serial:TWIN matches 2 devices: usb:1-1 (sim:bootloader1, serial TWIN), "
                "usb:1-2 (sim:bootloader2, serial TWIN). Choose one by usb:LOCATION or by its "
                "path."}));
  for (const auto& device : Devices) EXPECT_TRUE(device->ReceivedReports().empty());
}

// The programs' own simulated devices: one per --simulate, placed and named in order unless a
// profile says otherwise.
TEST_F(StationTest, SeveralSimulatedDevicesAreListedWithTheirSelectors) {
  // TempHexFile serves here just to put the JSON text of a profile in a temporary file. No
  // AddDevice is called in this test, so the devices listed are the ones the console makes itself.
  const TempHexFile placed(R"({"location": "3-2", "serial": ""})", "placed.json");
  const TempHexFile plain("{}", "plain.json");
  // The defaults count by position on the command line, not by how many were used: the second
  // profile sets its own location and serial, yet the third device is still 1-3 and SIM0003.
  const Outcome listed =
      Run({"--list", "--simulate=" + plain.Path, "--simulate=" + placed.Path, "--simulate"});
  EXPECT_EQ(listed.Code, 0) << listed.Err;
  EXPECT_EQ(listed.Out,
            "usb:1-1\tsim:bootloader1\t1-1\tSIM0001\tHID\\VID_04D8&PID_C7A9&REV_0001\n"
            "usb:3-2\tsim:bootloader2\t3-2\t-\tHID\\VID_04D8&PID_C7A9&REV_0001\n"
            "usb:1-3\tsim:bootloader3\t1-3\tSIM0003\tHID\\VID_04D8&PID_C7A9&REV_0001\n");

  // The plain --simulate comes first and takes 1-1 by default, so a profile that asks for 1-1
  // collides with it.
  const TempHexFile clash(R"({"location": "1-1"})", "clash.json");
  const Outcome refused = Run({"--list", "--simulate", "--simulate=" + clash.Path});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_EQ(Lines(refused.Err).front(),
            "error: two simulated devices at usb:1-1: give each profile a \"location\" of its "
            "own.");
}

// --erase wipes a board on purpose: among several it names them and erases none, unless --device
// chooses one.
TEST_F(StationTest, EraseAmongSeveralDevicesErasesOnlyTheOneChosen) {
  AddDevice();
  AddDevice();
  // Both boards must hold the image first, or the checks after the erase would prove nothing;
  // hence an ASSERT that ends the test.
  ASSERT_EQ(Run({"--all", Image.Path}).Code, ecVerified);
  // Programming has already sent reports to both devices, so "nothing was sent" is checked against
  // these counts and not against an empty list.
  const size_t before[] = {Devices[0]->ReceivedReports().size(),
                           Devices[1]->ReceivedReports().size()};
  const Outcome refused = Run({"--erase"});
  EXPECT_EQ(refused.Code, ecDeviceNotFound);
  EXPECT_EQ(Lines(refused.Err).front(),
            "error: --erase finds 2 devices: usb:1-1 (sim:bootloader1, serial S1), usb:1-2 "
            "(sim:bootloader2, serial S2). Choose one with --device.");
  EXPECT_EQ(Devices[0]->ReceivedReports().size(), before[0]);
  EXPECT_EQ(Devices[1]->ReceivedReports().size(), before[1]);

  const Outcome erased = Run({"--erase", "--device", "usb:1-2"});
  EXPECT_EQ(erased.Code, ecVerified) << erased.Err;
  // The board not chosen must keep its image: this shows that the erase went to usb:1-2 alone.
  EXPECT_TRUE(HoldsImage(*Devices[0]));
  EXPECT_FALSE(HoldsImage(*Devices[1]));
}

TEST_F(StationTest, UsageErrorsOfTheBenchOptions) {
  AddDevice();
  // Each case holds the arguments that follow --simulate and the first line expected on the error
  // output; lines after it are not checked.
  const struct {
    Arguments Line;
    std::string Error;
  } cases[] = {
      {{"--device", "usb:", Image.Path},
       "error: --device usb: names nothing: give what follows "
       "the ':'."},
      {{"--device", "usb:1-1", "--device", "usb:1-2", Image.Path},
       "error: Only one --device, please."},
      {{"--all", "--device", "usb:1-1", Image.Path},
       "error: --all and --device do not go together: --all takes every device."},
      {{"--all", "--wait", Image.Path},
       "error: --all and --wait do not go together: a station waits for the boards itself."},
      {{"--station", "--watch", Image.Path},
       "error: --station and --watch do not go together: --watch follows the download to one "
       "device."},
      {{"--station", "--check", Image.Path},
       "error: --station goes with a download, not with "
       "--check."},
      {{"--log", "/nonexistent-folder/bench.jsonl", Image.Path},
       "error: cannot write the log /nonexistent-folder/bench.jsonl: No such file or directory."},
      {{"--all", "--log", "/tmp", Image.Path}, "error: cannot write the log /tmp: Is a directory."},
      {{"--all", "--trace", "/nonexistent-folder/trace.txt", Image.Path},
       "error: cannot write the trace files in /nonexistent-folder: No such file or directory."},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Run(Concat({"--simulate"}, c.Line));
    EXPECT_EQ(outcome.Code, 1) << c.Error;
    EXPECT_EQ(Lines(outcome.Err).front(), c.Error);
    // The device has received no report in any case, so each of these errors must come up before
    // the download starts talking to a board.
    EXPECT_TRUE(Devices[0]->ReceivedReports().empty()) << c.Error;
  }
}

// The --all bench: three boards, the middle one's read-back is wrong.
TEST_F(StationTest, AllProgramsEveryDeviceAtOnceAndTablesEachOutcome) {
  AddDevice();
  SimulatedDeviceConfig faulty;
  // The address is 16 bytes into the image, so the verify phase compares it and finds the
  // difference.
  faulty.CorruptReadBackAddress = 0x1010;
  AddDevice(faulty);
  AddDevice();
  const std::string trace = UniqueTempPath("trace.txt");
  const std::string log = UniqueTempPath("bench.jsonl");
  // The count is compared as a difference, so hex files read earlier in this process do not
  // matter. It is also checked before CheckHexFile below, whose own reading would otherwise be
  // counted.
  const uint64_t textsBefore = HexTextsRead();
  const Outcome outcome = Run({"--simulate", "--all", "--trace", trace, "--log", log, Image.Path});
  // The run as a whole ends with 7 when a device failed, while the table and the log keep each
  // device's own code, here 0, 4 and 0.
  EXPECT_EQ(outcome.Code, 7) << outcome.Err;
  // The file is read once, for three devices and three log lines.
  EXPECT_EQ(HexTextsRead() - textsBefore, 1u);
  const std::vector<std::string> table = Lines(outcome.Out);
  // One heading and three rows. The ASSERT guards the indexing of table[0] to table[3] below.
  ASSERT_EQ(table.size(), 4u) << outcome.Out;
  EXPECT_TRUE(std::regex_match(table[0], std::regex("Device +Result +Code +Seconds")));
  EXPECT_TRUE(std::regex_match(table[1], std::regex(R"(usb:1-1 +Verify Complete +0 +[0-9.]+)")));
  EXPECT_TRUE(
      std::regex_match(table[2], std::regex(R"(usb:1-2 +Download Verify Fail +4 +[0-9.]+)")));
  EXPECT_TRUE(std::regex_match(table[3], std::regex(R"(usb:1-3 +Verify Complete +0 +[0-9.]+)")));
  EXPECT_EQ(Lines(outcome.Err).back(), "error: one or more devices failed");
  // Plain lines on a pipe, each naming its device.
  EXPECT_EQ(Matching(outcome.Err, "usb:1-2: error: "),
            std::vector<std::string>{"usb:1-2: error: Download Verify Fail"});
  EXPECT_FALSE(Matching(outcome.Err, "usb:1-3: Program  ").empty());
  EXPECT_TRUE(HoldsImage(*Devices[0]));
  EXPECT_TRUE(HoldsImage(*Devices[1]));  // programmed right; only its read-back lied
  EXPECT_TRUE(HoldsImage(*Devices[2]));

  // One trace per device, named by its location, holding exactly its reports.
  for (size_t index = 0; index < Devices.size(); ++index) {
    // Puts the location before the extension: "trace.txt" becomes "trace-1-2.txt" for index 1. The
    // "$" ties the match to the end of the path.
    const std::string path = std::regex_replace(trace, std::regex(R"(\.txt$)"),
                                                "-1-" + std::to_string(index + 1) + ".txt");
    const std::vector<std::string> lines = Lines(ReadAll(path));
    // Counts the trace lines that begin with '>', one for each report sent to the device. Taking
    // l[0] of an empty line is allowed and gives a null character, so such a line is not counted.
    EXPECT_EQ(static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                                [](const auto& l) { return l[0] == '>'; })),
              Devices[index]->ReceivedReports().size())
        << path;
    std::filesystem::remove(path);
  }

  // The log: one line per device, read back field by field.
  const std::vector<std::string> logLines = Lines(ReadAll(log));
  std::filesystem::remove(log);
  ASSERT_EQ(logLines.size(), 3u);
  const std::string file = ReadAll(Image.Path);
  const std::vector<uint8_t> fileBytes(file.begin(), file.end());
  const HexCheck check = CheckHexFile(Image.Path, SimulatedDeviceConfig{});
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::set<std::string> locations;
  for (const std::string& text : logLines) {
    // ordered_json keeps the keys in the order they have in the file. Plain json would sort them,
    // and the check of the phase sequence below would see erase, program, query, verify.
    const nlohmann::ordered_json line = nlohmann::ordered_json::parse(text);
    const std::string location = line.at("location");
    locations.insert(location);
    // The devices run at the same time, so the lines can come in any order. The location tells
    // which device a line belongs to: "1-3" gives '3' - '1' = 2.
    const size_t index = location.back() - '1';
    EXPECT_EQ(line.at("path"), "sim:bootloader" + std::to_string(index + 1));
    EXPECT_EQ(line.at("serial"), "S" + std::to_string(index + 1));
    EXPECT_EQ(line.at("hardwareId"), "HID\\VID_04D8&PID_C7A9&REV_0001");
    EXPECT_EQ(line.at("hexFile"), Image.Path);
    EXPECT_EQ(line.at("hexSize"), fileBytes.size());
    EXPECT_EQ(line.at("hexSha256"), Sha256Hex(fileBytes));
    EXPECT_TRUE(std::regex_match(line.at("start").get<std::string>(), utc));
    EXPECT_TRUE(std::regex_match(line.at("end").get<std::string>(), utc));
    // Both times have the same fixed-width form, from year down to milliseconds, so comparing them
    // as text compares them as times.
    EXPECT_LE(line.at("start").get<std::string>(), line.at("end").get<std::string>());
    ASSERT_EQ(line.at("regions").size(), 2u);
    for (size_t region = 0; region < 2; ++region) {
      EXPECT_EQ(line.at("regions")[region].at("bytesPlaced"), check.Regions[region].BytesPlaced);
      EXPECT_EQ(line.at("regions")[region].at("start"), check.Regions[region].Region.StartAddress);
    }
    // The expected number comes from what the device itself received, so the log is checked
    // against the traffic and not against a fixed number.
    size_t programReports = 0;
    for (const Report& report : Devices[index]->ReceivedReports()) {
      programReports += report[CommandByte] == bcProgram ? 1 : 0;
    }
    EXPECT_EQ(line.at("programReports"), programReports);
    std::vector<std::string> phases;
    for (const auto& [name, seconds] : line.at("phaseSeconds").items()) {
      phases.push_back(name);
      EXPECT_GE(seconds.get<double>(), 0) << name;
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"query", "erase", "program", "verify"}));
    EXPECT_EQ(line.at("result"), index == 1 ? "Download Verify Fail" : "Verify Complete");
    EXPECT_EQ(line.at("exitCode"), index == 1 ? 4 : 0);
  }
  // Three lines with three different locations: each device was logged exactly once.
  EXPECT_EQ(locations.size(), 3u);
}

// A device whose trace cannot be made is not touched: a folder where its trace goes, or a name
// one device's suffix makes too long. It fails with the write error and code 8, in the table, the
// log and its --json result; the other devices are programmed, and the run ends as one with a
// failed device.
TEST_F(StationTest, ADeviceWhoseTraceCannotBeMadeIsLeftAlone) {
  const std::string folder = UniqueTempPath("traces");
  std::filesystem::create_directories(folder);
  const struct {
    const char* Name;
    std::string Trace;
    std::string InTheWay;  // made a folder before the run
  } cases[] = {
      {"a folder in its place", folder + "/t.txt", folder + "/t-1-1.txt"},
      // 254 characters: a legal name, that "-1-1" takes past the limit of 255.
      {"a name too long", folder + "/" + std::string(250, 'n') + ".txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Devices.clear();
    AddDevice();
    // For t.txt the trace of device 1-1 would be t-1-1.txt, so a folder of that name blocks it.
    // The second case needs nothing in the way: 254 characters plus the 4 of "-1-1" make 258.
    if (!c.InTheWay.empty()) std::filesystem::create_directories(c.InTheWay);
    const std::string log = folder + "/bench.jsonl";
    const Outcome outcome =
        Run({"--json", "--simulate", "--all", "--trace", c.Trace, "--log", log, Image.Path});
    EXPECT_EQ(outcome.Code, 7) << outcome.Err;
    EXPECT_TRUE(Devices[0]->ReceivedReports().empty());
    const std::vector<std::string> errors =
        Matching(outcome.Err, "usb:1-1: error: could not write ");
    EXPECT_EQ(errors.size(), 1u) << outcome.Err;
    std::vector<Json> results;
    // With --json each output line is parsed as an event of its own; only the results are kept,
    // and other events are passed over.
    for (const std::string& line : Lines(outcome.Out)) {
      const Json event = Json::parse(line);
      if (event.at("event") == "result") results.push_back(event);
    }
    // The first result is the device's, with code 8; the second is that of the whole run, with
    // code 7.
    ASSERT_EQ(results.size(), 2u) << outcome.Out;
    EXPECT_EQ(results[0].at("location"), "1-1");
    EXPECT_EQ(results[0].at("code"), 8);
    EXPECT_EQ(results[0].at("outcome"), "write_error");
    EXPECT_EQ(results[0].at("text").get<std::string>().rfind("could not write ", 0), 0u);
    EXPECT_EQ(results[1].at("code"), 7);
    const std::vector<std::string> lines = Lines(ReadAll(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Json::parse(lines[0]).at("exitCode"), 8);
    // The second case uses the same log path, and without this its log would hold the line of the
    // first case too and fail the count of one.
    std::filesystem::remove(log);
  }

  // Beside a device whose trace can be made, the other is programmed and traced.
  Devices.clear();
  AddDevice();
  AddDevice();
  // The folder t-1-1.txt from the first case is still there, so device 1 is blocked again while
  // t-1-2.txt can be made for device 2.
  const Outcome outcome = Run({"--simulate", "--all", "--trace", folder + "/t.txt", Image.Path});
  EXPECT_EQ(outcome.Code, 7) << outcome.Err;
  EXPECT_TRUE(std::regex_search(outcome.Out, std::regex(R"(usb:1-1 +could not write .* +8 )")))
      << outcome.Out;
  EXPECT_TRUE(Devices[0]->ReceivedReports().empty());
  EXPECT_TRUE(HoldsImage(*Devices[1]));
  EXPECT_FALSE(ReadAll(folder + "/t-1-2.txt").empty());
  std::filesystem::remove_all(folder);
}

// A device's trace is named only once the device is found (here by its serial, as a device
// without a location is): a link under that name onto an input leaves the board alone and the
// input as it was, although no name of the plan looked like a device's trace.
TEST_F(StationTest, ADeviceWhoseTraceWouldWriteOverAnInputIsLeftAlone) {
  const std::string folder = UniqueTempPath("traces");
  std::filesystem::create_directories(folder);
  SimulatedDeviceConfig unplaced;
  unplaced.Location = "";
  unplaced.Serial = "BOARD";
  AddDevice(unplaced);
  std::filesystem::create_symlink(Image.Path, folder + "/t-BOARD.txt");
  const std::string before = ReadAll(Image.Path);
  const Outcome outcome = Run({"--simulate", "--all", "--trace", folder + "/t.txt", Image.Path});
  EXPECT_EQ(outcome.Code, 7) << outcome.Err;
  EXPECT_NE(outcome.Err.find("' is the same file as FILE.hex '" + Image.Path + "'"),
            std::string::npos)
      << outcome.Err;
  EXPECT_TRUE(Devices[0]->ReceivedReports().empty());
  EXPECT_EQ(ReadAll(Image.Path), before);
  std::filesystem::remove_all(folder);
}

// One loader per device: a board another loader holds is left alone, by a single download and
// by a bench.
TEST_F(StationTest, ADeviceInUseByAnotherLoaderGetsNothing) {
  AddDevice();
  AddDevice();
  // The lambda keeps the other loader's layer and its lock attempt alive for just the length of
  // Run. Both are gone when it returns, so the bench below can take Devices[0] and program it.
  const Outcome noBench = [&] {
    SimulatedHidLayer other(Devices[0]);
    const DeviceLockAttempt held = other.LockDevice(SimulatedHidLayer::BootloaderPath);
    EXPECT_EQ(held.Outcome, dlHeld);
    return Run({"--simulate", "--device", "usb:1-1", Image.Path});
  }();
  EXPECT_EQ(noBench.Code, 2);
  EXPECT_EQ(Matching(noBench.Err, "error: "),
            std::vector<std::string>{"error: The device is in use by another loader."});
  EXPECT_TRUE(Devices[0]->ReceivedReports().empty());

  ASSERT_TRUE(Devices[1]->TryLock());
  const Outcome bench = Run({"--simulate", "--all", Image.Path});
  // Run has returned by now, so the lock was held for the whole bench. The device in use gets code
  // 2 in its row, and the run ends with 7.
  Devices[1]->Unlock();
  EXPECT_EQ(bench.Code, 7);
  EXPECT_TRUE(std::regex_search(
      bench.Out, std::regex(R"(usb:1-2 +The device is in use by another loader\. +2 )")));
  EXPECT_TRUE(HoldsImage(*Devices[0]));
  EXPECT_TRUE(Devices[1]->ReceivedReports().empty());
}

// A station's log holds the boards it judged: a board another loader holds is not one of them,
// whatever comes and goes beside it.
TEST_F(StationTest, AStationLogsNoLineForABoardItLeftAlone) {
  SimulatedDeviceConfig cycling;
  cycling.AppearAfter = milliseconds(100);
  cycling.PresentFor = milliseconds(1500);
  cycling.AbsentFor = milliseconds(300);
  AddDevice(cycling);
  AddDevice();
  ASSERT_TRUE(Devices[1]->TryLock());
  const std::string log = UniqueTempPath("station.jsonl");
  std::atomic<int> interrupts = 0;
  std::jthread operatorHand([&](const std::stop_token& stop) {
    while (!stop.stop_requested() && Lines(ReadAll(log)).size() < 2) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    interrupts = 1;
  });
  const Outcome outcome =
      Run({"--simulate", "--station", "--all", "--log", log, Image.Path}, &interrupts);
  Devices[1]->Unlock();
  const std::vector<std::string> lines = Lines(ReadAll(log));
  std::filesystem::remove(log);
  EXPECT_EQ(outcome.Code, 0) << outcome.Err;
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& text : lines) EXPECT_EQ(Json::parse(text).at("location"), "1-1") << text;
  EXPECT_EQ(outcome.Out, "Passed: " + std::to_string(lines.size()) + ", failed: 0\n");
  EXPECT_TRUE(Devices[1]->ReceivedReports().empty());
}

// A bench of two sockets where boards come and go; the second socket's boards fail to verify.
// The station runs until it has judged two boards in each socket.
TEST_F(StationTest, StationCyclesThroughBoardsUntilInterrupted) {
  AddPassingAndFailingSocket({milliseconds(100), milliseconds(2000), milliseconds(400)},
                             milliseconds(300));
  const std::string log = UniqueTempPath("station.jsonl");
  std::atomic<int> interrupts = 0;
  std::jthread operatorHand([&](const std::stop_token& stop) {
    while (!stop.stop_requested() && Lines(ReadAll(log)).size() < 4) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    interrupts = 1;
  });
  const Outcome outcome =
      Run({"--simulate", "--station", "--all", "--log", log, Image.Path}, &interrupts);
  EXPECT_EQ(outcome.Code, 7) << outcome.Err;
  const std::vector<std::string> lines = Lines(ReadAll(log));
  std::filesystem::remove(log);
  ASSERT_GE(lines.size(), 4u);
  size_t passed = 0;
  for (const std::string& text : lines) {
    const Json line = Json::parse(text);
    EXPECT_EQ(line.at("exitCode"), line.at("location") == "1-1" ? 0 : 4) << text;
    passed += line.at("exitCode") == 0 ? 1 : 0;
  }
  EXPECT_EQ(outcome.Out, "Passed: " + std::to_string(passed) +
                             ", failed: " + std::to_string(lines.size() - passed) + "\n");
  EXPECT_EQ(Matching(outcome.Err, "PASS  usb:1-1  Verify Complete").size(), passed);
  EXPECT_EQ(Matching(outcome.Err, "FAIL  usb:1-2  Download Verify Fail").size(),
            lines.size() - passed);
  // Each board was waited for and removed before the next: two boards per socket, at least.
  EXPECT_GE(Matching(outcome.Err, "usb:1-1: waiting for a board").size(), 1u);
}

// A station with --if-different fails a blank board given a file that places nothing on it,
// instead of passing it as already holding the file; nothing is erased.
TEST_F(StationTest, IfDifferentFailsAFileThatPlacesNothing) {
  const TempHexFile elsewhere(HexImage{{0x100000, StationCode(64)}});
  const std::shared_ptr<SimulatedDevice> board = AddDevice();
  const std::string log = UniqueTempPath("station.jsonl");
  std::atomic<int> interrupts = 0;
  std::jthread operatorHand([&](const std::stop_token& stop) {
    while (!stop.stop_requested() && Lines(ReadAll(log)).empty()) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    interrupts = 1;
  });
  const Outcome outcome =
      Run({"--simulate", "--station", "--if-different", "--log", log, elsewhere.Path}, &interrupts);
  EXPECT_EQ(outcome.Code, 7) << outcome.Err;
  const std::vector<std::string> lines = Lines(ReadAll(log));
  std::filesystem::remove(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0]).at("exitCode"), 3) << lines[0];
  EXPECT_EQ(outcome.Out, "Passed: 0, failed: 1\n");
  EXPECT_EQ(outcome.Err.find("already on the device"), std::string::npos) << outcome.Err;
  for (const Report& report : board->ReceivedReports()) {
    EXPECT_NE(report[CommandByte], bcErase);
  }
}

// Ctrl-C while a board is being programmed: once lets it finish; twice stops at once and names
// the board left half done.
TEST_F(StationTest, CtrlCDuringADownload) {
  const struct {
    int Presses;
    int Code;
    std::string Totals;
    bool Finished;
  } cases[] = {{1, 0, "Passed: 1, failed: 0\n", true}, {2, 7, "Passed: 0, failed: 1\n", false}};
  for (const auto& c : cases) {
    Devices.clear();
    AddDevice();
    // The counter and the thread belong to one pass of the loop. The thread is joined at the end
    // of the pass, before the next one clears Devices, which it reads.
    std::atomic<int> interrupts = 0;
    std::jthread operatorHand([&](const std::stop_token& stop) {
      // Once the download is under way: the program phase waits for the one-second tick.
      while (!stop.stop_requested() && Devices[0]->ReportsWritten() < 1) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      // The second press comes about 200 ms after the first, within the one-second wait before
      // programming, so the board cannot hold the image yet when the run stops.
      for (int press = 0; press < c.Presses; ++press) {
        interrupts.fetch_add(1);
        std::this_thread::sleep_for(milliseconds(200));
      }
    });
    const Outcome outcome = Run({"--simulate", "--station", Image.Path}, &interrupts);
    EXPECT_EQ(outcome.Code, c.Code) << c.Presses << "\n" << outcome.Err;
    EXPECT_EQ(outcome.Out, c.Totals);
    EXPECT_EQ(HoldsImage(*Devices[0]), c.Finished) << c.Presses;
    if (!c.Finished) {
      EXPECT_EQ(Matching(outcome.Err, "error: Stopped at once"),
                std::vector<std::string>{"error: Stopped at once; left mid-download: usb:1-1."});
    }
  }
}

// Loaders appending to one log at once: every line whole, none lost. Long lines, so that a
// write that the system cut into pieces would show.
TEST(DownloadLogTest, LinesFromSeveralProcessesNeverMix) {
  const std::string path = UniqueTempPath("shared.jsonl");
  constexpr int Writers = 4;
  constexpr int LinesEach = 60;
  ExpectEachChildSucceeds(Writers, [&](int writer) {
    DownloadLog log(path);
    bool ok = log.IsOpen();
    for (int line = 0; line < LinesEach && ok; ++line) {
      const std::string filler(1000 + static_cast<size_t>((line * 7919) % 60000),
                               static_cast<char>('a' + writer));
      ok = log.Append(Json{{"writer", writer}, {"line", line}, {"filler", filler}}.dump());
    }
    return ok;
  });
  std::map<int, int> count;
  for (const std::string& text : Lines(ReadAll(path))) {
    const Json line = Json::parse(text);  // a torn line would not parse
    const int writer = line.at("writer");
    const std::string filler = line.at("filler");
    EXPECT_EQ(filler.find_first_not_of(static_cast<char>('a' + writer)), std::string::npos);
    ++count[writer];
  }
  std::filesystem::remove(path);
  for (int writer = 0; writer < Writers; ++writer) EXPECT_EQ(count[writer], LinesEach);
}

TEST(DownloadLogTest, Sha256AndUtcTime) {
  const std::string abc = "abc";
  // "abc" is a standard test input for SHA-256 with a published digest, so the function is checked
  // against an outside value.
  EXPECT_EQ(Sha256Hex({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 1700000000 seconds after the start of 1970 is 22:13:20 UTC on that day, and the remaining 123
  // ms must appear as the three decimals.
  EXPECT_EQ(UtcTimeText(std::chrono::system_clock::time_point(milliseconds(1700000000123))),
            "2023-11-14T22:13:20.123Z");
}

}  // namespace
