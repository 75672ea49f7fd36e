// --serial against simulated devices, in this process: the number on the board at its address,
// in its log line, its --json result, the --all table and a station's verdicts; --all's sockets
// and two loaders at once on one counter file; and the refusals, none of which touches a device.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/ChildProcesses.h"
#include "tests/support/SimulatedBench.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TextLines.h"

namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

std::vector<uint8_t> Code(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 11 + 3);
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<std::string> Matching(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex expression(pattern);
  for (const std::string& line : Lines(text)) {
    if (std::regex_search(line, expression)) found.push_back(line);
  }
  return found;
}

bool Erased(const SimulatedDevice& device) {
  for (const Report& report : device.ReceivedReports()) {
    if (report[CommandByte] == bcErase) return true;
  }
  return false;
}

// What the log says of each number.
struct NumberRecord {
  std::multiset<uint64_t> Used;
  std::multiset<uint64_t> Skipped;
  std::multiset<uint64_t> GivenBack;
};

NumberRecord NumbersOf(const std::vector<std::string>& logLines) {
  NumberRecord record;
  for (const std::string& text : logLines) {
    const Json line = Json::parse(text);
    if (!line.contains("boardSerial")) continue;
    const Json& serial = line.at("boardSerial");
    const uint64_t value = serial.at("value");
    if (serial.at("used")) {
      record.Used.insert(value);
    } else if (serial.at("givenBack")) {
      record.GivenBack.insert(value);
    } else {
      record.Skipped.insert(value);
    }
  }
  return record;
}

// Every number from `start` up to the counter's next one was used by exactly one board, or is
// recorded as skipped; none was used twice.
void ExpectNoNumberTwiceNorLost(const NumberRecord& record, uint64_t start, uint64_t next) {
  for (uint64_t value = start; value < next; ++value) {
    EXPECT_EQ(record.Used.count(value) + record.Skipped.count(value), 1u) << value;
  }
  for (const uint64_t value : record.Used) {
    EXPECT_TRUE(value >= start && value < next) << value;
  }
  // A number given back is the counter's next one, or one a later board took (and used, or
  // failed with and recorded as skipped).
  for (const uint64_t value : record.GivenBack) {
    EXPECT_TRUE(value >= next || record.Used.count(value) + record.Skipped.count(value) == 1)
        << value;
  }
}

// A bench of simulated devices at sim:bootloader1, 2, ..., usb:1-N, a file of 600 bytes at 0x1000.
class SerialRunTest : public SimulatedBench {
 protected:
  static constexpr size_t ImageBytes = 600;

  SerialRunTest() : Image(HexImage{{0x1000, Code(ImageBytes)}}) {
    // A run with no device added finds none, rather than the program's own simulated one.
    ProgramLayerWhenEmpty = false;
  }

  TempFolder Folder;
  TempHexFile Image;
};

// Each format lands at its device address as a HEX file's data for that address would, with one
// byte per address unit and with two, and is verified there.
TEST_F(SerialRunTest, TheDeviceHoldsTheNumberAtItsAddress) {
  const struct {
    uint8_t BytesPerAddress;
    uint32_t Address;
    const char* Format;
    uint64_t Start;
    std::vector<uint8_t> Expected;
  } cases[] = {
      {1, 0x7000, "le8", 0xA5, {0xA5}},
      {1, 0x7001, "le16", 0x1234, {0x34, 0x12}},
      {1, 0x7003, "le32", 0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE}},
      {1, 0x7ff8, "le64", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
      {1, 0x7000, "dec:6", 42, Bytes("000042")},
      {1, 0x7005, "hex:8", 0xBEEF, Bytes("0000BEEF")},
      {2, 0x3000, "le32", 0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE}},
      {2, 0x3001, "dec:6", 123456, Bytes("123456")},
      {2, 0x3002, "le8", 0x5A, {0x5A, 0xFF}},
  };
  for (const auto& c : cases) {
    Devices.clear();
    SimulatedDeviceConfig config;
    config.BytesPerAddress = c.BytesPerAddress;
    // With two bytes per unit the file's 600 bytes at 0x1000 are units 0x800 on.
    if (c.BytesPerAddress == 2) config.Regions = {{1, 0x800, 0x3800}};
    const std::shared_ptr<SimulatedDevice> device = AddDevice(config);
    const std::string spec = (std::ostringstream() << "0x" << std::hex << c.Address).str() + ":" +
                             c.Format;
    const std::string log = Folder / "log.jsonl";
    std::filesystem::remove(log);
    const ConsoleRun run = Run({"--simulate", "--serial", spec, "--serial-start",
                                std::to_string(c.Start), "--log", log, Image.Path});
    ASSERT_EQ(run.Code, 0) << spec << "\n" << run.Err;
    const size_t units = (c.Expected.size() + c.BytesPerAddress - 1) / c.BytesPerAddress;
    EXPECT_EQ(device->ReadMemory(c.Address, units), c.Expected) << spec;
    const Json line = Json::parse(Lines(FileText(log)).at(0));
    EXPECT_EQ(line.at("boardSerial").at("value"), c.Start) << spec;
    EXPECT_EQ(line.at("boardSerial").at("used"), true) << spec;
    EXPECT_FALSE(line.at("boardSerial").contains("givenBack"));
    EXPECT_EQ(Matching(run.Err, "^Serial number .* at 0x").size(), 1u) << run.Err;
  }
}

// The verify reads back the number's block too, though it lies outside the file's blocks: a
// device that reads it back wrong fails. It was programmed with the number, so the number is
// never given to the next board.
TEST_F(SerialRunTest, TheVerifyCoversTheNumbersBlock) {
  SimulatedDeviceConfig config;
  config.CorruptReadBackAddress = 0x7002;
  const std::shared_ptr<SimulatedDevice> device = AddDevice(config);
  const std::string counter = Folder / "counter.txt";
  const ConsoleRun run =
      Run({"--simulate", "--serial", "0x7000:le32", "--serial-file", counter, "--json",
           Image.Path});
  EXPECT_EQ(run.Code, 4) << run.Err;
  const Json result = Json::parse(Lines(run.Out).back());
  EXPECT_EQ(result.at("event"), "result");
  EXPECT_EQ(result.at("boardSerial"),
            Json({{"value", 1},
                  {"text", "1"},
                  {"used", false},
                  {"givenBack", false},
                  {"onFailedBoard", true}}));
  EXPECT_EQ(FileText(counter), "2\n");
  EXPECT_EQ(Matching(run.Err, "^Serial 1 not used, not given back: the board may hold it \\(its "
                              "program phase had begun\\)\\.$")
                .size(),
            1u)
      << run.Err;
}

// Four sockets at once on one counter: each board has its own number on it, one that fails
// gives its number back or records it as skipped; the table, the log and the results agree.
TEST_F(SerialRunTest, AllsSocketsNeverShareANumber) {
  for (int socket = 0; socket < 4; ++socket) {
    SimulatedDeviceConfig config;
    if (socket == 2) config.CorruptReadBackAddress = 0x1010;
    AddDevice(config);
  }
  const std::string counter = Folder / "counter.txt";
  const std::string log = Folder / "bench.jsonl";
  const ConsoleRun run =
      Run({"--simulate", "--all", "--serial", "0x7000:dec:6", "--serial-start", "100",
           "--serial-file", counter, "--log", log, "--json", Image.Path});
  EXPECT_EQ(run.Code, 7) << run.Err;
  const std::vector<std::string> logLines = Lines(FileText(log));
  ASSERT_EQ(logLines.size(), 4u);
  const NumberRecord numbers = NumbersOf(logLines);
  EXPECT_EQ(numbers.Used.size(), 3u);
  EXPECT_EQ(numbers.Skipped.size() + numbers.GivenBack.size(), 1u);
  const uint64_t next = std::stoull(FileText(counter));
  ExpectNoNumberTwiceNorLost(numbers, 100, next);
  // Each board holds what its line says, and its --json result says the same.
  std::map<std::string, Json> results;
  for (const std::string& text : Lines(run.Out)) {
    const Json event = Json::parse(text);
    if (event.at("event") == "result" && event.contains("location")) {
      results[event.at("location")] = event;
    }
  }
  for (const std::string& text : logLines) {
    const Json line = Json::parse(text);
    const std::string location = line.at("location");
    const Json& serial = line.at("boardSerial");
    const auto index = static_cast<size_t>(location.back() - '1');
    EXPECT_EQ(serial.at("used"), index != 2) << text;
    EXPECT_EQ(Devices[index]->ReadMemory(0x7000, 6), Bytes(serial.at("text"))) << text;
    EXPECT_EQ(results.at(location).at("boardSerial"), serial) << location;
  }
  // With --json the table goes to standard error, a Serial column at its end.
  EXPECT_EQ(Matching(run.Err, R"(^Device +Result +Code +Seconds  Serial$)").size(), 1u) << run.Err;
  EXPECT_EQ(Matching(run.Err, R"(^usb:1-[124] +Verify Complete +0 +[0-9.]+  0001[0-9][0-9]$)").size(),
            3u)
      << run.Err;
  EXPECT_EQ(Matching(run.Err, R"(^usb:1-3 +Download Verify Fail +4 +[0-9.]+  0001[0-9][0-9] \(not used\)$)")
                .size(),
            1u)
      << run.Err;
}

// Two loaders at once, each with a bench of its own, on one counter file and one log: no number
// twice, none skipped without a record.
TEST_F(SerialRunTest, TwoLoadersOnOneCounter) {
  const std::string counter = Folder / "shared.txt";
  const std::string log = Folder / "shared.jsonl";
  constexpr int Loaders = 2;
  constexpr int Rounds = 3;
  ExpectEachChildSucceeds(Loaders, [&](int loader) {
    bool ok = true;
    for (int round = 0; round < Rounds && ok; ++round) {
      Devices.clear();
      for (int socket = 0; socket < 3; ++socket) {
        SimulatedDeviceConfig config;
        if ((socket + round + loader) % 3 == 0) config.CorruptReadBackAddress = 0x1010;
        AddDevice(config);
      }
      const ConsoleRun run = Run({"--simulate", "--all", "--serial", "0x7000:le32",
                                  "--serial-file", counter, "--log", log, Image.Path});
      ok = run.Code == 7;
    }
    return ok;
  });
  const std::vector<std::string> logLines = Lines(FileText(log));
  ASSERT_EQ(logLines.size(), static_cast<size_t>(Loaders * Rounds * 3));
  const NumberRecord numbers = NumbersOf(logLines);
  EXPECT_EQ(numbers.Used.size(), static_cast<size_t>(Loaders * Rounds * 2));
  ExpectNoNumberTwiceNorLost(numbers, 1, std::stoull(FileText(counter)));
}

// A station says each board's number in its verdict: the number a PASS board keeps, and that a
// FAIL board's was not used.
TEST_F(SerialRunTest, AStationsVerdictsNameTheNumber) {
  AddPassingAndFailingSocket({milliseconds(50), milliseconds(1500), milliseconds(300)},
                             milliseconds(250));
  const std::string log = Folder / "station.jsonl";
  std::atomic<int> interrupts = 0;
  std::jthread operatorHand([&](const std::stop_token& stop) {
    while (!stop.stop_requested() && Lines(FileText(log)).size() < 4) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    interrupts = 1;
  });
  const ConsoleRun run = Run({"--simulate", "--station", "--all", "--serial", "0x7000:hex:4",
                              "--serial-start", "4095", "--log", log, Image.Path},
                             &interrupts);
  EXPECT_EQ(run.Code, 7) << run.Err;
  const std::vector<std::string> logLines = Lines(FileText(log));
  size_t passed = 0;
  for (const std::string& text : logLines) {
    const Json line = Json::parse(text);
    const Json& serial = line.at("boardSerial");
    const std::string shown = serial.at("text");
    if (line.at("exitCode") == 0) {
      ++passed;
      EXPECT_EQ(Matching(run.Err, "^PASS  usb:1-1  Verify Complete; serial " + shown +
                                      R"( \(exit code 0, )")
                    .size(),
                1u)
          << shown << "\n" << run.Err;
    } else {
      EXPECT_EQ(Matching(run.Err, "^FAIL  usb:1-2  Download Verify Fail; serial " + shown +
                                      " not used, not given back: the board may hold it "
                                      R"(\(its program phase had begun\) \(exit code 4, )")
                    .size(),
                1u)
          << shown << "\n" << run.Err;
    }
  }
  EXPECT_GE(passed, 1u);
  // The numbers live in the run, 4095 (0FFF) on: none twice, none skipped without a record.
  const NumberRecord numbers = NumbersOf(logLines);
  uint64_t last = 0;
  for (const auto* kept : {&numbers.Used, &numbers.Skipped}) {
    if (!kept->empty()) last = std::max(last, *kept->rbegin());
  }
  ExpectNoNumberTwiceNorLost(numbers, 4095, last + 1);
  EXPECT_EQ(Matching(run.Err, "serial 0FFF").empty(), false) << run.Err;
}

// A number over the file's data or outside every region is refused once the map has come,
// before the erase, and the number given back.
TEST_F(SerialRunTest, ANumberThatCannotBePlacedLeavesTheBoardAsItWas) {
  const struct {
    const char* Serial;
    const char* Error;
  } cases[] = {
      {"0x1100:le32", "^error: --serial: .*0x1100"},
      {"0x7ffe:le32", "^error: --serial: .*0x8000"},
      {"0x9000:le32", "^error: --serial: .*0x9000"},
  };
  for (const auto& c : cases) {
    Devices.clear();
    const std::shared_ptr<SimulatedDevice> device = AddDevice();
    const std::string counter = Folder / "counter.txt";
    Folder.Write("counter.txt", "7\n");
    const ConsoleRun run =
        Run({"--simulate", "--serial", c.Serial, "--serial-file", counter, "--json", Image.Path});
    EXPECT_EQ(run.Code, 3) << c.Serial << "\n" << run.Err;
    EXPECT_EQ(Matching(run.Err, c.Error).size(), 1u) << c.Serial << "\n" << run.Err;
    const Json result = Json::parse(Lines(run.Out).back());
    EXPECT_EQ(result.at("outcome"), "addition_refused") << c.Serial;
    EXPECT_EQ(result.at("boardSerial"),
              Json({{"value", 7}, {"text", "7"}, {"used", false}, {"givenBack", true}}));
    EXPECT_FALSE(Erased(*device)) << c.Serial;
    EXPECT_EQ(FileText(counter), "7\n") << c.Serial;
  }
}

// A number too large for its format fails its board before the erase, never cut to fit; with
// --all the other boards go on.
TEST_F(SerialRunTest, ANumberTooLargeForItsFormatFailsOnlyItsBoard) {
  AddDevice();
  AddDevice();
  const std::string counter = Folder / "counter.txt";
  Folder.Write("counter.txt", "9\n");
  const ConsoleRun run = Run({"--simulate", "--all", "--serial", "0x7000:dec:1", "--serial-file",
                              counter, "--json", Image.Path});
  EXPECT_EQ(run.Code, 7) << run.Err;
  std::vector<Json> refused;
  for (const std::string& text : Lines(run.Out)) {
    const Json event = Json::parse(text);
    if (event.at("event") == "result" && event.contains("location") && event.at("code") != 0) {
      refused.push_back(event);
    }
  }
  ASSERT_EQ(refused.size(), 1u) << run.Out;
  EXPECT_EQ(refused[0].at("code"), 1);
  EXPECT_EQ(refused[0].at("outcome"), "serial_refused");
  EXPECT_EQ(refused[0].at("text"), "Serial number 10 does not fit dec:1 (at most 9).");
  EXPECT_FALSE(refused[0].contains("boardSerial"));
  // One board took 9 and holds it; the other is left as it was, and 10 stays the next number.
  EXPECT_NE(Erased(*Devices[0]), Erased(*Devices[1]));
  const size_t numbered = Erased(*Devices[0]) ? 0 : 1;
  EXPECT_EQ(Devices[numbered]->ReadMemory(0x7000, 1), Bytes("9"));
  EXPECT_EQ(FileText(counter), "10\n");
}

// Refused before any device is touched: each option's bad value, options that need --serial or
// do not go with it, a counter that holds no number, a first number too large for its format.
TEST_F(SerialRunTest, UsageErrorsTouchNoDevice) {
  Folder.Write("garbage.txt", "twelve\n");
  Folder.Write("large.txt", "256\n");
  const struct {
    Arguments Options;
    std::string Error;
  } cases[] = {
      {{"--serial-start", "5"}, "--serial-start needs --serial: it is the first serial number."},
      {{"--serial-file", "x.txt"},
       "--serial-file needs --serial: it holds the next serial number."},
      {{"--serial", "0x7000"}, "--serial takes ADDRESS:FORMAT (0x7F00:le32, 4096:dec:6), not '0x7000'."},
      {{"--serial", "0x7000:le24"},
       "--serial: the format is le8, le16, le32, le64, dec:WIDTH or hex:WIDTH, not 'le24'."},
      {{"--serial", "0x7000:dec:0"},
       "--serial: the width of dec:WIDTH is a number of characters from 1 to 32, not '0'."},
      {{"--serial", "0xZZ:le8"},
       "--serial takes a device address (0x and hex digits, or decimal, at most 0xffffffff), "
       "not '0xZZ'."},
      {{"--serial", "0x100000000:le8"},
       "--serial takes a device address (0x and hex digits, or decimal, at most 0xffffffff), "
       "not '0x100000000'."},
      {{"--serial", "0x7000:le8", "--serial-start", "256"},
       "--serial: the serial number 256 does not fit le8 (at most 255)."},
      {{"--serial", "0x7000:le8", "--serial-step", "0"},
       "--serial-step takes a whole number from 1 to 18446744073709551615 in decimal, not '0'."},
      {{"--serial", "0x7000:le8", "--serial-start", "-1"},
       "--serial-start takes a whole number from 0 to 18446744073709551615 in decimal, not '-1'."},
      {{"--serial", "0x7000:le8", "--watch"},
       "--serial and --watch do not go together: --watch downloads to one board again and again."},
      {{"--serial", "0x7000:le8", "--serial-file", Folder / "garbage.txt"},
       "the serial counter " + (Folder / "garbage.txt") + " holds 'twelve', not a number."},
      {{"--serial", "0x7000:le8", "--serial-file", Folder / "large.txt"},
       "serial number 256 does not fit le8 (at most 255)."},
      {{"--serial", "0x7000:le8", "--serial-file", Image.Path},
       ""},
  };
  for (const auto& c : cases) {
    Devices.clear();
    const std::shared_ptr<SimulatedDevice> device = AddDevice();
    const ConsoleRun run = Run(Concat(Concat({"--simulate"}, c.Options), {Image.Path}));
    EXPECT_EQ(run.Code, 1) << c.Error << "\n" << run.Err;
    if (!c.Error.empty()) {
      EXPECT_EQ(Lines(run.Err).at(0), "error: " + c.Error);
    }
    EXPECT_TRUE(device->ReceivedReports().empty()) << c.Error;
  }
  EXPECT_EQ(FileText(Folder / "garbage.txt"), "twelve\n");
  // --erase programs nothing to number.
  const ConsoleRun erase = Run({"--simulate", "--erase", "--serial", "0x7000:le8"});
  EXPECT_EQ(erase.Code, 1);
  EXPECT_EQ(Lines(erase.Err).at(0), "error: --serial goes with a download, not with --erase.");
}

}  // namespace
