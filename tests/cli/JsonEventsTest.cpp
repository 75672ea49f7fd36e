// --json, --if-different and --watch of application-loader-cli in this process, on simulated
// devices: every line of standard output is an event with the fields docs/json-events.md lists,
// in the order a download goes through; a device that holds the image is left alone; a watched
// file is loaded again once it is whole, and never while it is half written.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "core/protocol/Reports.h"
#include "core/run/DownloadRecord.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/HexWriter.h"

namespace {

using Json = nlohmann::json;
using Names = std::vector<std::string>;

struct CliRun {
  int Code;
  std::vector<Json> Events;
  std::string Err;
};

// Every line of `out` as JSON; a line that is not fails the test.
std::vector<Json> ParseEvents(const std::string& out) {
  std::vector<Json> events;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    Json event = Json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << "not a JSON object: " << line;
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

// Runs the program with `arguments`: on `device` when given, else on the program's own
// --simulate devices.
CliRun RunCli(const Arguments& arguments,
              const std::shared_ptr<SimulatedDevice>& device = nullptr) {
  const ConsoleRun run = RunConsoleOn(arguments, device);
  return {run.Code, ParseEvents(run.Out), run.Err};
}

// The fields every event has, and a device's where one is named.
void ExpectCommonFields(const Json& event) {
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_EQ(event.value("v", 0), 1) << event;
  EXPECT_TRUE(event.contains("event") && event["event"].is_string()) << event;
  EXPECT_TRUE(event.contains("time") && std::regex_match(event["time"].get<std::string>(), time))
      << event;
  if (event.contains("path")) {
    EXPECT_TRUE(event.contains("location") && event.contains("serial")) << event;
  }
}

// The events as short names: "device", "map", "erase:start", "result:verified"; progress
// left out, but checked to belong to the phase under way and to count up to its total.
Names Sequence(const std::vector<Json>& events) {
  Names names;
  std::string phase;
  Json last;
  for (const Json& event : events) {
    ExpectCommonFields(event);
    const std::string name = event["event"];
    if (name == "progress") {
      EXPECT_EQ(event["phase"], phase) << event;
      EXPECT_LE(event["done"].get<int>(), event["total"].get<int>()) << event;
      if (!last.is_null()) {
        EXPECT_GT(event["done"].get<int>(), last["done"].get<int>()) << event;
      }
      last = event;
      continue;
    }
    if (name == "phase") {
      if (event["state"] == "start") {
        phase = event["phase"];
        last = Json();
      } else if (phase != "query") {
        // A phase that ends has done all of it.
        EXPECT_FALSE(last.is_null()) << event;
        if (!last.is_null()) {
          EXPECT_EQ(last["done"], last["total"]) << event;
        }
      }
      names.push_back(event["phase"].get<std::string>() + ":" + event["state"].get<std::string>());
    } else if (name == "result") {
      names.push_back("result:" + event["outcome"].get<std::string>());
    } else {
      names.push_back(name);
    }
  }
  return names;
}

const Names WholeDownload{
    "device",        "query:start", "map",          "query:end",  "erase:start",    "erase:end",
    "program:start", "program:end", "verify:start", "verify:end", "result:verified"};

// The events of a run that read its files: "files" first, before any device.
Names WithFiles(Names names) {
  names.insert(names.begin(), "files");
  return names;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((seed + i * 7) % 0xF0);
  return bytes;
}

std::shared_ptr<SimulatedDevice> FastDevice() {
  SimulatedDeviceConfig config;
  config.EraseTime = std::chrono::milliseconds(0);
  config.ReportTime = std::chrono::milliseconds(0);
  return std::make_shared<SimulatedDevice>(config);
}

TEST(JsonEventsTest, EachOutcomeOfADownloadAsEvents) {
  const TempHexFile image(HexImage{{0x1000, Pattern(3000, 1)}});
  const TempHexFile checksumError(":0400000001020304F1\r\n");
  // Data only outside the map.
  const TempHexFile nothingToLoad(HexImage{{0x0000, Pattern(16, 3)}});
  const struct {
    const char* Name;
    const char* Profile;
    const std::string& Hex;
    int Code;
    Names Expected;
  } cases[] = {
      {"verified", "", image.Path, 0, WithFiles(WholeDownload)},
      {"verify fail",
       R"(, "corruptReadBackAt": 4096)",
       image.Path,
       4,
       {"files", "device", "query:start", "map", "query:end", "erase:start", "erase:end", "program:start",
        "program:end", "verify:start", "result:verify_fail"}},
      // A program report that does not go out ends the download there: no program:end.
      {"lost",
       R"(, "disconnectAfterReports": 8)",
       image.Path,
       5,
       {"files", "device", "query:start", "map", "query:end", "erase:start", "erase:end", "program:start",
        "result:lost"}},
      {"invalid map",
       R"(, "bytesPerPacket": 59)",
       image.Path,
       6,
       {"files", "device", "query:start", "result:invalid_map"}},
      {"HEX file error", "", checksumError.Path, 3, {"result:hex_error"}},
      // Refused after the map, before the erase: no erase phase is said to start.
      {"nothing to load",
       "",
       nothingToLoad.Path,
       3,
       {"files", "device", "query:start", "map", "result:hex_error"}},
      // The device's fault, not the file's.
      {"short reply",
       R"(, "shortReads": 7)",
       image.Path,
       5,
       {"files", "device", "query:start", "result:short_reply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TempHexFile profile(std::string(R"({"eraseMs": 0, "reportMs": 0)") + c.Profile + "}",
                              "profile.json");
    const CliRun run = RunCli({"--json", "--simulate=" + profile.Path, c.Hex});
    EXPECT_EQ(run.Code, c.Code) << run.Err;
    EXPECT_EQ(Sequence(run.Events), c.Expected);
    ASSERT_FALSE(run.Events.empty());
    const Json& result = run.Events.back();
    EXPECT_EQ(result["code"], c.Code);
    EXPECT_TRUE(result["seconds"].is_number());
    // The designed text, as standard error has it.
    const std::string text = result["text"];
    EXPECT_NE(run.Err.find(text), std::string::npos) << text;
    if (c.Expected.front() != "files") {
      EXPECT_FALSE(result.contains("path"));  // refused before any device was looked for
    } else {
      EXPECT_EQ(result["path"], "sim:bootloader");
      EXPECT_EQ(result["serial"], "SIM0001");
      EXPECT_EQ(run.Events.at(1)["hardwareId"], "HID\\VID_04D8&PID_C7A9&REV_0001");
    }
    if (c.Code == 0) {
      // 3000 bytes from the region's start: 54 packets of 56, each programmed and read back.
      for (const char* counted : {"program", "verify"}) {
        const auto final = std::find_if(run.Events.rbegin(), run.Events.rend(), [&](const Json& e) {
          return e["event"] == "progress" && e["phase"] == counted;
        });
        ASSERT_NE(final, run.Events.rend()) << counted;
        EXPECT_EQ((*final)["total"], 54) << counted;
      }
    }
    if (c.Code == 4) {
      // The corrupted read-back answers 0x4096 with the image's byte plus one.
      const Json& first = result["firstDifference"];
      EXPECT_EQ(first["address"], 4096);
      EXPECT_EQ(first["expected"], Pattern(1, 1)[0]);
      EXPECT_NE(first["read"], first["expected"]);
    } else {
      EXPECT_FALSE(result.contains("firstDifference"));
    }
  }
}

// A stream that takes the first `room` bytes and then fails, as standard output on a disk that
// fills up.
class FillingBuffer : public std::streambuf {
 public:
  explicit FillingBuffer(size_t room) : Room(room) {}
  std::string Taken;

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (Taken.size() >= Room) return traits_type::eof();
    Taken += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const auto fits = static_cast<std::streamsize>(
        std::min<size_t>(static_cast<size_t>(count), Room - std::min(Room, Taken.size())));
    Taken.append(text, static_cast<size_t>(fits));
    return fits;
  }

 private:
  size_t Room;
};

// The events are all a wrapping program reads: once standard output stops taking them, the run
// ends with 8 and says so on standard error, whatever the device did; a run that failed keeps
// its own code.
TEST(JsonEventsTest, LostEventsEndTheRunWithAWriteError) {
  const TempHexFile image(HexImage{{0x1000, Pattern(300, 4)}});
  const struct {
    const char* Name;
    size_t Room;
    const char* Profile;
    int Code;
  } cases[] = {
      {"nothing taken", 0, R"({"eraseMs": 0, "reportMs": 0})", 8},
      {"full after the first events", 600, R"({"eraseMs": 0, "reportMs": 0})", 8},
      {"full, and the device answered short", 0,
       R"({"eraseMs": 0, "reportMs": 0, "shortReads": 7})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TempHexFile profile(c.Profile, "profile.json");
    FillingBuffer full(c.Room);
    std::ostream out(&full);
    std::ostringstream err;
    const int code = RunConsole({"--json", "--simulate=" + profile.Path, image.Path}, out, err);
    EXPECT_EQ(code, c.Code) << err.str();
    EXPECT_NE(err.str().find("error: could not write standard output: "), std::string::npos)
        << err.str();
    EXPECT_LE(full.Taken.size(), c.Room);
  }
}

TEST(JsonEventsTest, TheMapAsInfoGivesIt) {
  const TempHexFile image(HexImage{{0x1000, Pattern(100, 2)}});
  const CliRun run = RunCli({"--json", "--simulate", image.Path});
  ASSERT_EQ(run.Code, 0) << run.Err;
  const Json& map = run.Events.at(3);
  ASSERT_EQ(map["event"], "map");
  EXPECT_EQ(map["bytesPerPacket"], 56);
  EXPECT_EQ(map["bytesPerAddress"], 1);
  EXPECT_EQ(map["regions"], Json::parse(R"([
      {"type": 1, "start": 4096, "length": 28672, "bytes": 28672, "programmed": true},
      {"type": 3, "start": 3145728, "length": 14, "bytes": 14, "programmed": false}])"));
}

TEST(JsonEventsTest, AllInterleavesWholeLinesOfThreeDevices) {
  const TempHexFile image(HexImage{{0x1000, Pattern(2000, 3)}});
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 1})", "profile.json");
  const std::string simulate = "--simulate=" + profile.Path;
  const CliRun run = RunCli({"--json", "--all", simulate, simulate, simulate, image.Path});
  ASSERT_EQ(run.Code, 0) << run.Err;
  std::map<std::string, std::vector<Json>> perDevice;
  for (const Json& event : run.Events) {
    perDevice[event.value("path", std::string())].push_back(event);
  }
  ASSERT_EQ(perDevice.size(), 4u);  // three devices and the run's own result
  for (const char* path : {"sim:bootloader1", "sim:bootloader2", "sim:bootloader3"}) {
    EXPECT_EQ(Sequence(perDevice[path]), WholeDownload) << path;
  }
  EXPECT_EQ(Sequence(perDevice[""]), (Names{"files", "result:verified"}));
  EXPECT_EQ(run.Events.back()["event"], "result");
  EXPECT_FALSE(run.Events.back().contains("path"));
}

TEST(JsonEventsTest, ModesWithoutADownloadEndWithAResult) {
  const TempHexFile image(HexImage{{0x1000, Pattern(500, 4)}});
  const TempHexFile other(HexImage{{0x1000, Pattern(500, 5)}});
  const std::string output = UniqueTempPath("read.hex");
  const std::shared_ptr<SimulatedDevice> device = FastDevice();
  ASSERT_EQ(RunCli({"--quiet", image.Path}, device).Code, 0);
  const struct {
    const char* Name;
    Arguments Line;
    int Code;
    Names Expected;
  } cases[] = {
      {"list", {"--json", "--list"}, 0, {"device", "result:done"}},
      {"check", {"--json", "--check", image.Path}, 0, {"files", "check", "result:done"}},
      {"info", {"--json", "--info"}, 0, {"device", "map", "result:done"}},
      {"verify",
       {"--json", "--verify", image.Path},
       0,
       {"files", "device", "map", "result:verified"}},
      {"verify fail",
       {"--json", "--verify", other.Path},
       4,
       {"files", "device", "map", "result:verify_fail"}},
      {"read", {"--json", "--read", output}, 0, {"device", "map", "result:done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const CliRun run = RunCli(c.Line, device);
    EXPECT_EQ(run.Code, c.Code) << run.Err;
    EXPECT_EQ(Sequence(run.Events), c.Expected);
  }
  std::filesystem::remove(output);
}

// The commands the loader wrote, as its --trace shows them.
std::vector<uint8_t> CommandsWritten(const std::string& tracePath) {
  std::vector<uint8_t> commands;
  std::ifstream trace(tracePath);
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind("> ", 0) != 0) continue;
    const size_t at = 2 + 2 * CommandByte;
    commands.push_back(static_cast<uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16)));
  }
  return commands;
}

bool Erased(const std::string& tracePath) {
  const std::vector<uint8_t> commands = CommandsWritten(tracePath);
  return std::find(commands.begin(), commands.end(), bcErase) != commands.end();
}

TEST(JsonEventsTest, IfDifferentLeavesADeviceThatHoldsTheImageAlone) {
  const TempHexFile image(HexImage{{0x1000, Pattern(3000, 6)}});
  const TempHexFile changed(HexImage{{0x1000, Pattern(3000, 7)}});
  // Data only outside the map: nothing to load, refused before the erase, whatever the device
  // holds.
  const TempHexFile blank(HexImage{{0x0000, Pattern(16, 8)}});
  const std::string trace = UniqueTempPath("trace.txt");
  const std::shared_ptr<SimulatedDevice> device = FastDevice();

  const struct {
    const char* Name;
    const std::string& Hex;
    int Code;
    bool Erases;
    const char* Outcome;
  } runs[] = {
      {"first download", image.Path, 0, true, "verified"},
      {"same file again", image.Path, 0, false, "unchanged"},
      {"changed file", changed.Path, 0, true, "verified"},
      {"nothing to load", blank.Path, 3, false, "hex_error"},
      {"the changed file still there", changed.Path, 0, false, "unchanged"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.Name);
    const CliRun run = RunCli({"--json", "--if-different", "--trace", trace, r.Hex}, device);
    EXPECT_EQ(run.Code, r.Code) << run.Err;
    EXPECT_EQ(Erased(trace), r.Erases);
    ASSERT_FALSE(run.Events.empty());
    EXPECT_EQ(run.Events.back()["outcome"], r.Outcome);
    EXPECT_EQ(run.Events.back()["path"], "sim:bootloader");
    const bool said = run.Err.find("is already on the device.") != std::string::npos;
    EXPECT_EQ(said, std::string(r.Outcome) == "unchanged") << run.Err;
  }
  std::filesystem::remove(trace);
}

// --verify asks whether the file's data is on the device, --if-different whether the device
// equals what a download would leave: a device with data where the file is blank passes the
// first and is programmed by the second. Data in the type-3 region matter to neither.
TEST(JsonEventsTest, VerifyAndIfDifferentReadBackTheirOwnScopes) {
  const std::vector<uint8_t> data = Pattern(300, 9);
  const TempHexFile image(HexImage{{0x1000, data}});
  const std::string trace = UniqueTempPath("trace.txt");
  const struct {
    const char* Name;
    std::vector<SimulatedMemoryRun> Extra;  // besides the file's bytes
    const char* IfDifferent;                 // --if-different's outcome
  } cases[] = {
      {"data where the file is blank", {{0x2000, {0x5A}}}, "verified"},
      {"data in the type-3 region only", {{0x300004, {0x5A}}}, "unchanged"},
      {"nothing else", {}, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SimulatedDeviceConfig config;
    config.EraseTime = std::chrono::milliseconds(0);
    config.ReportTime = std::chrono::milliseconds(0);
    config.Contents = {{0x1000, data}};
    config.Contents.insert(config.Contents.end(), c.Extra.begin(), c.Extra.end());
    const auto device = std::make_shared<SimulatedDevice>(config);

    const CliRun verify = RunCli({"--json", "--verify", image.Path}, device);
    EXPECT_EQ(verify.Code, 0) << verify.Err;
    EXPECT_NE(verify.Err.find("Verify Complete"), std::string::npos) << verify.Err;

    const CliRun ifDifferent =
        RunCli({"--json", "--if-different", "--trace", trace, image.Path}, device);
    EXPECT_EQ(ifDifferent.Code, 0) << ifDifferent.Err;
    ASSERT_FALSE(ifDifferent.Events.empty());
    EXPECT_EQ(ifDifferent.Events.back()["outcome"], c.IfDifferent);
    EXPECT_EQ(Erased(trace), std::string(c.IfDifferent) == "verified");
  }
  std::filesystem::remove(trace);
}

TEST(JsonEventsTest, IfDifferentOnEveryDeviceOfABench) {
  const TempHexFile image(HexImage{{0x1000, Pattern(2000, 12)}});
  const TempHexFile other(HexImage{{0x1000, Pattern(2000, 13)}});
  // Three devices that hold `image` from the start; the profile names it beside itself (a
  // Windows path's backslashes would be escapes in JSON).
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 0, "contents": ")" +
                                std::filesystem::path(image.Path).filename().string() + R"("})",
                            "profile.json");
  const std::string simulate = "--simulate=" + profile.Path;
  for (const auto& [hex, outcome] :
       {std::pair{&image, "unchanged"}, std::pair{&other, "verified"}}) {
    SCOPED_TRACE(outcome);
    const CliRun run =
        RunCli({"--json", "--all", "--if-different", simulate, simulate, simulate, hex->Path});
    EXPECT_EQ(run.Code, 0) << run.Err;
    size_t results = 0;
    size_t erases = 0;
    for (const Json& event : run.Events) {
      if (event["event"] == "result" && event.contains("path")) {
        EXPECT_EQ(event["outcome"], outcome) << event;
        ++results;
      }
      if (event["event"] == "phase" && event["phase"] == "erase") ++erases;
    }
    EXPECT_EQ(results, 3u);
    EXPECT_EQ(erases, std::string(outcome) == "unchanged" ? 0u : 6u);
  }
}

// Standard output of a run on another thread, read while it runs.
class SharedBuffer : public std::stringbuf {
 public:
  std::string Text() {
    const std::lock_guard<std::recursive_mutex> guard(Lock);
    return str();
  }

 protected:
  int sync() override { return 0; }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const std::lock_guard<std::recursive_mutex> guard(Lock);
    return std::stringbuf::xsputn(text, count);
  }
  int_type overflow(int_type c) override {
    const std::lock_guard<std::recursive_mutex> guard(Lock);
    return std::stringbuf::overflow(c);
  }

 private:
  // Recursive: xsputn may call overflow.
  std::recursive_mutex Lock;
};

// Waits until `done` holds for the events so far; a run that never gets there fails after a
// minute instead of hanging the suite.
bool WaitFor(SharedBuffer& out, const std::function<bool(const std::vector<Json>&)>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < giveUp) {
    std::string text = out.Text();
    // Only whole lines.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    if (done(ParseEvents(text))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

size_t CountOf(const std::vector<Json>& events, const std::string& name,
               const std::string& outcome = {}) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Json& e) {
    return e["event"] == name && (outcome.empty() || e.value("outcome", "") == outcome);
  }));
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Puts `text` in place of `path` as build tools do: written aside, then renamed over it.
void ReplaceFile(const std::string& path, const std::string& text) {
  const std::string aside = path + ".tmp";
  WriteFile(aside, text);
  std::filesystem::rename(aside, path);
}

TEST(JsonEventsTest, WatchLoadsEachWholeVersionOfTheFile) {
  // Short, so that the test does not wait long; the test waits for events, never for a time.
#ifdef _WIN32
  ::_putenv_s("LOADER_WATCH_SETTLE_MS", "20");
#else
  ::setenv("LOADER_WATCH_SETTLE_MS", "20", 1);
#endif
  const std::string path = UniqueTempPath("watched.hex");
  const std::string second = HexText({{0x1000, Pattern(600, 10)}});
  const std::string third = HexText({{0x1000, Pattern(600, 11)}});
  WriteFile(path, HexText({{0x1000, Pattern(600, 9)}}));
  const std::shared_ptr<SimulatedDevice> device = FastDevice();

  SharedBuffer buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  std::atomic<int> interrupts{0};
  const ConsoleSetup setup{OneDeviceLayer(device), [&interrupts] { return &interrupts; }};
  int code = -1;
  std::thread loader([&] { code = RunConsole({"--json", "--watch", path}, out, err, setup); });
  const auto verified = [](size_t rounds) {
    return [rounds](const std::vector<Json>& events) {
      return CountOf(events, "result", "verified") >= rounds;
    };
  };

  EXPECT_TRUE(WaitFor(buffer, verified(1)));
  WriteFile(path, second);  // in place
  EXPECT_TRUE(WaitFor(buffer, verified(2)));
  // Half of the next version, cut in a line, then cut at a line's end: neither is loaded.
  for (const std::string& half : {third.substr(0, third.size() / 2),
                                  third.substr(0, third.find('\n', third.size() / 2) + 1)}) {
    const size_t refused = CountOf(ParseEvents(buffer.Text()), "result", "hex_error");
    ReplaceFile(path, half);
    EXPECT_TRUE(WaitFor(buffer, [refused](const std::vector<Json>& events) {
      return CountOf(events, "result", "hex_error") > refused;
    }));
  }
  ReplaceFile(path, third);  // whole, by rename
  EXPECT_TRUE(WaitFor(buffer, verified(3)));
  interrupts = 1;
  loader.join();
  std::filesystem::remove(path);

  // Ctrl-C between rounds ends the run as interrupted, with a result of its own.
  EXPECT_EQ(code, 130);
  const std::vector<Json> events = ParseEvents(buffer.Text());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["outcome"], "interrupted");
  // Three rounds, each one whole download; the half files reached no device.
  EXPECT_EQ(CountOf(events, "round"), 3u);
  EXPECT_EQ(CountOf(events, "device"), 3u);
  std::vector<std::string> triggers;
  for (const Json& event : events) {
    if (event["event"] == "round") triggers.push_back(event["trigger"]);
  }
  EXPECT_EQ(triggers, (std::vector<std::string>{"start", "file", "file"}));
  // The device holds the third version.
  const TempHexFile last(third);
  EXPECT_EQ(RunCli({"--verify", last.Path}, device).Code, 0);
}

// Several files: a change to any of them is a new version of the set, all read anew; a version
// whose files overlap is refused as a download refuses it, and reaches no device.
TEST(JsonEventsTest, WatchReadsAllItsFilesAnewEachRound) {
#ifdef _WIN32
  ::_putenv_s("LOADER_WATCH_SETTLE_MS", "20");
#else
  ::setenv("LOADER_WATCH_SETTLE_MS", "20", 1);
#endif
  const std::string first = UniqueTempPath("app.hex");
  const std::string second = UniqueTempPath("page.hex");
  WriteFile(first, HexText({{0x1000, Pattern(300, 1)}}));
  WriteFile(second, HexText({{0x6000, Pattern(40, 2)}}));
  const std::shared_ptr<SimulatedDevice> device = FastDevice();
  SharedBuffer buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  std::atomic<int> interrupts{0};
  const ConsoleSetup setup{OneDeviceLayer(device), [&interrupts] { return &interrupts; }};
  int code = -1;
  std::thread loader(
      [&] { code = RunConsole({"--json", "--watch", first, second}, out, err, setup); });
  const auto counted = [](const std::string& outcome, size_t count) {
    return [outcome, count](const std::vector<Json>& events) {
      return CountOf(events, "result", outcome) >= count;
    };
  };
  EXPECT_TRUE(WaitFor(buffer, counted("verified", 1)));
  ReplaceFile(second, HexText({{0x6000, Pattern(40, 3)}}));
  EXPECT_TRUE(WaitFor(buffer, counted("verified", 2)));
  ReplaceFile(second, HexText({{0x1100, Pattern(4, 4)}}));  // over the first file's bytes
  EXPECT_TRUE(WaitFor(buffer, counted("hex_error", 1)));
  const std::string last = HexText({{0x6000, Pattern(40, 5)}});
  ReplaceFile(second, last);
  EXPECT_TRUE(WaitFor(buffer, counted("verified", 3)));
  interrupts = 1;
  loader.join();
  EXPECT_EQ(code, 130);

  const std::vector<Json> events = ParseEvents(buffer.Text());
  EXPECT_EQ(CountOf(events, "round"), 3u);
  EXPECT_EQ(CountOf(events, "device"), 3u);
  // Each version taken is named, both files in order, with the digest of what was loaded.
  std::vector<std::string> secondDigests;
  for (const Json& event : events) {
    if (event["event"] != "files") continue;
    ASSERT_EQ(event["files"].size(), 2u) << event;
    EXPECT_EQ(event["files"][0]["path"], first);
    secondDigests.push_back(event["files"][1]["sha256"]);
  }
  ASSERT_EQ(secondDigests.size(), 3u);
  EXPECT_EQ(secondDigests.back(), Sha256Hex(std::vector<uint8_t>(last.begin(), last.end())));
  const auto refused = std::find_if(events.begin(), events.end(), [](const Json& e) {
    return e["event"] == "result" && e["outcome"] == "hex_error";
  });
  ASSERT_NE(refused, events.end());
  EXPECT_EQ((*refused)["text"], first + " and " + second +
                                    " both place HEX byte address 0x00001100: a byte comes from "
                                    "one file only; nothing loaded.");
  const TempHexFile whole(HexText({{0x1000, Pattern(300, 1)}, {0x6000, Pattern(40, 5)}}));
  EXPECT_EQ(RunCli({"--verify", whole.Path}, device).Code, 0);
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

}  // namespace
