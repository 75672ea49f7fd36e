// application-loader-cli run in this process on the simulated device, with the reader thread:
// the outcome of each kind of download and its exit code, the trace, --wait, --list and
// --check.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/HexCheck.h"
#include "core/device/TracingHidLayer.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TextLines.h"

namespace {

using Outcome = ConsoleRun;

// Runs the program with `arguments`; on `device` when given, else as the program itself would.
Outcome RunCli(const Arguments& arguments, const std::shared_ptr<SimulatedDevice>& device = nullptr,
               const std::function<void(SimulatedHidLayer&)>& setUp = {}) {
  // setUp counts only together with a device: without one the maker is left empty, OneDeviceLayer
  // is not called and setUp goes unused. Because the device is shared, a test can still ask it for
  // its memory and received reports after the run has returned.
  return RunConsole(arguments, {device ? OneDeviceLayer(device, setUp) : HidLayerMaker{}, {}});
}

// A profile with no waiting in the device, plus `fields` ("\"shortReads\": 20").
std::unique_ptr<TempHexFile> Profile(const std::string& fields = {}) {
  // The comma is written only when there are fields, since JSON allows none before the closing
  // brace: no fields gives {"eraseMs": 0, "reportMs": 0}. The caller keeps the returned object for
  // the whole run, as the command line holds just its path.
  return std::make_unique<TempHexFile>(
      R"({"eraseMs": 0, "reportMs": 0)" + (fields.empty() ? "" : ", " + fields) + "}",
      "profile.json");
}

// Puts one space between arguments and quotes nothing, so the result serves to name a case in a
// failure message and not to be run again.
std::string Joined(const Arguments& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// Runs `call` on a thread of its own after `delay`, while the loader runs its loop on this one.
std::jthread After(std::chrono::milliseconds delay, std::function<void()> call) {
  // The delay counts from here, not from the start of the run, so it has to cover the run's
  // start-up too. The jthread joins when it is destroyed: a test cannot end before the call has
  // been made, and whatever the call refers to must be declared before the thread.
  return std::jthread([delay, call = std::move(call)] {
    std::this_thread::sleep_for(delay);
    call();
  });
}

// A pattern in which misplaced bytes show: 1, 8, 15 and so on, wrapping at 256, so that index 36
// gives 253 and index 37 gives 260 - 256 = 4. As 7 is odd, no value comes twice within 256 bytes,
// and a shift by less than that changes each byte.
std::vector<uint8_t> Code(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

std::vector<std::string> ErrorLines(const std::string& text) {
  // Keeps the order and the prefix. Searching backwards from position 0 can match only at the
  // start of a line, so "error: " in the middle of a message does not count, and progress bars and
  // notes are left out.
  std::vector<std::string> errors;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("error: ", 0) == 0) errors.push_back(line);
  }
  return errors;
}

TEST(ConsoleRunTest, EachOutcomeEndsWithItsExitCode) {
  // The 600 bytes span 0x1000 to 0x1257: they take in 0x1010, where one case spoils the read-back,
  // and run past 0x1200, where the second region of another case starts.
  const TempHexFile image(HexImage{{0x1000, Code(600)}});
  // An Intel HEX record starts with a colon, so the very first line is already bad and nothing is
  // stored.
  const TempHexFile lineError("not a record\r\n");
  // A well-formed record whose last byte is one too low: 04 + 01 + 02 + 03 + 04 is 0x0E, and the
  // checksum that brings the sum to zero modulo 256 is F2, not F1. It therefore gets past the line
  // check and fails on the checksum alone.
  const TempHexFile checksumError(":0400000001020304F1\r\n");
  // Profile holds extra JSON fields for the function of the same name, and an empty one leaves the
  // waiting-free defaults. Errors is the complete list expected, so a second error line fails a
  // case just as a missing one does.
  const struct {
    const char* Name;
    std::string Profile;
    std::string Hex;
    Arguments Options;
    int Code;
    std::vector<std::string> Errors;
  } cases[] = {
      {"verified", "", image.Path, {}, 0, {}},
      {"read-back differs",
       R"("corruptReadBackAt": "0x1010")",
       image.Path,
       {},
       4,
       {"error: Download Verify Fail"}},
      // The device's fault, not the file's: the query's reply is no map.
      {"short reads",
       R"("shortReads": 20)",
       image.Path,
       {},
       5,
       {"error: The device sent a report of 20 bytes instead of 65."}},
      // Reports 1 and 2 are the query and its reply; the device goes in the program phase.
      {"device drops off",
       R"("disconnectAfterReports": 8)",
       image.Path,
       {},
       5,
       {"error: Lost the device during the download."}},
      // A device that stays on the bus but takes no report after the erase: lost at once, no
      // time-out.
      {"writes fail in the program phase",
       R"("failWritesAfterReports": 6)",
       image.Path,
       {"--timeout", "30"},
       5,
       {"error: Lost the device during the download."}},
      // Written off by the form itself, as in the window: its box is the error line.
      {"device drops off while erasing",
       R"("disconnectAfterReports": 3)",
       image.Path,
       {},
       5,
       {"error: Lost the device during the download."}},
      // Nothing to read back in region 0: verified as soon as the verify phase begins.
      {"empty first region",
       R"("regions": [{"type": 1, "start": "0x1000", "length": 0},
                      {"type": 1, "start": "0x1200", "length": "0x1000"}])",
       image.Path,
       {},
       0,
       {}},
      // Silent after the erase: the erase-done reply never comes.
      {"no reply",
       R"("silentAfterReports": 3)",
       image.Path,
       {"--timeout", "0.3"},
       5,
       {"error: No reply from the device for 0.3 s."}},
      {"invalid memory map",
       R"("bytesPerPacket": 0)",
       image.Path,
       {},
       6,
       {"error: Device reported an invalid memory map."}},
      {"buffers cannot be allocated",
       R"("regions": [{"type": 1, "start": 0, "length": "0x20000000"}])",
       image.Path,
       {},
       6,
       {"error: The image buffers for the device's memory map cannot be allocated."}},
      {"file missing", "", "/nonexistent/image.hex", {}, 3, {"error: Unable to open Hex file."}},
      {"bad line", "", lineError.Path, {}, 3, {"error: Hex file error (1)."}},
      {"bad checksum", "", checksumError.Path, {}, 3, {"error: Hex file checksum error (2)."}},
      {"check: invalid map",
       R"("bytesPerAddress": 0)",
       image.Path,
       {"--check"},
       6,
       {"error: Device reported an invalid memory map."}},
      {"check: bad checksum",
       "",
       checksumError.Path,
       {"--check"},
       3,
       {"error: Hex file checksum error (2)."}},
  };
  for (const auto& c : cases) {
    // Made anew for each case and held to the end of the turn, because the run reads the profile
    // from its path.
    const auto profile = Profile(c.Profile);
    // The case's options come first and the HEX file last. Each case names a profile, the --check
    // ones too, which take their memory map from it.
    const Outcome outcome = RunCli(Concat(c.Options, {"--simulate=" + profile->Path, c.Hex}));
    EXPECT_EQ(outcome.Code, c.Code) << c.Name << "\n" << outcome.Err;
    EXPECT_EQ(ErrorLines(outcome.Err), c.Errors) << c.Name;
    // Exit code 0 alone would not show that the verify phase was reached, so the last line must
    // say so. The cases that expect 0 are both downloads; a successful --check prints no such
    // line.
    if (c.Code == 0) {
      EXPECT_EQ(Lines(outcome.Err).back(), "Verify Complete") << c.Name;
    }
  }
}

// A device gone after 20 of its 167 program reports: the write that fails ends the download in
// the program phase, and the log says so.
TEST(ConsoleRunTest, AWriteThatFailsEndsTheDownloadInItsPhase) {
  // 167 full reports of 56 bytes, 9352 bytes in all, with no partly filled one at the end. The
  // device leaves long before the last of them, so the program phase cannot finish by chance.
  const TempHexFile image(HexImage{{0x1000, Code(size_t{167} * 56)}});
  const TempFolder folder("write-fails");
  // 1 the query, 2 its reply, 3 the erase, 4 its query, 5 the reply, 6 to 25 program reports.
  const auto profile = Profile(R"("disconnectAfterReports": 25)");
  const std::string log = folder / "board.jsonl";
  const Outcome outcome = RunCli({"--simulate=" + profile->Path, "--log", log, image.Path});
  EXPECT_EQ(outcome.Code, 5) << outcome.Err;
  EXPECT_EQ(ErrorLines(outcome.Err),
            std::vector<std::string>{"error: Lost the device during the download."});
  // The error line must not be joined by an end label for the phase that broke off, nor by a bar
  // or label of the phase after it.
  EXPECT_EQ(outcome.Err.find("Program Complete"), std::string::npos) << outcome.Err;
  EXPECT_EQ(outcome.Err.find("Verify"), std::string::npos) << outcome.Err;
  const std::vector<std::string> lines = Lines(FileText(log));
  // One download makes one line in the log. The check stops the test here on another count, since
  // lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json line = nlohmann::json::parse(lines[0]);
  std::vector<std::string> phases;
  for (const auto& [name, seconds] : line.at("phaseSeconds").items()) phases.push_back(name);
  // The object's keys come sorted: the phases reached, the program phase last, no verify.
  EXPECT_EQ(phases, (std::vector<std::string>{"erase", "program", "query"}));
  // 25 reports went through and five of them came before programming, which leaves 20. The write
  // that failed is not counted.
  EXPECT_EQ(line.at("programReports"), 20);
  // The log must agree with what the process returned and with the error line, for a reader who
  // has nothing but the log.
  EXPECT_EQ(line.at("exitCode"), 5);
  EXPECT_EQ(line.at("result"), "Lost the device during the download.");
}

TEST(ConsoleRunTest, DeviceNotFoundSaysWhyWhenItIsThereButWillNotOpen) {
  const TempHexFile image(HexImage{{0x1000, Code(100)}});
  auto absent = std::make_shared<SimulatedDevice>();
  absent->Unplug();
  // The other vendor's keyboard makes sure the bus is not empty: an interface that is no
  // bootloader must be passed over without a word, which leaves the one error line.
  const Outcome notThere = RunCli({"--simulate", image.Path}, absent, [](SimulatedHidLayer& hid) {
    hid.AddInterface("sim:keyboard", "HID\\VID_046D&PID_C31C&REV_6400&MI_00");
  });
  EXPECT_EQ(notThere.Code, 2);
  EXPECT_EQ(ErrorLines(notThere.Err), std::vector<std::string>{"error: Cannot find MIRELTA"});

  // The form opens for writing, then for reading; either failure is explained.
  for (const HidAccess access : {haWrite, haRead}) {
    // A new device for each kind of access, so the check for reports below sees this run alone.
    // With haRead the opening for writing has already worked, and the run must still end as not
    // found.
    auto device = std::make_shared<SimulatedDevice>();
    const Outcome locked =
        RunCli({"--simulate", image.Path}, device, [access](SimulatedHidLayer& hid) {
          hid.FailOpen(SimulatedHidLayer::BootloaderPath, access, "Access is denied.");
        });
    EXPECT_EQ(locked.Code, 2);
    EXPECT_EQ(ErrorLines(locked.Err),
              (std::vector<std::string>{"error: Cannot find MIRELTA",
                                        "error: A bootloader is present at sim:bootloader but "
                                        "cannot be opened: Access is denied."}));
    // No report may go out unless both openings worked, not even the query.
    EXPECT_TRUE(device->ReceivedReports().empty());
  }
}

// A layer that cannot look for devices at all (hidapi under Wine without our patch): every mode
// says so, at once, and none says the device is missing.
class SearchFailsLayer : public HidLayer {
 public:
  // The empty list alone would look like a bus without a bootloader; SearchError is what tells the
  // two apart. A caller therefore has to ask for it before it reports a missing device or goes on
  // waiting.
  std::vector<HidInterface> Enumerate() override { return {}; }
  std::unique_ptr<HidDevice> Open(const std::string&, HidAccess) override { return nullptr; }
  std::string SearchError() const override { return Why; }
  static constexpr const char* Why =
      "cannot list HID devices: resolve DLL functions: (0x0000007F) The specified procedure could "
      "not be found.";
};

TEST(ConsoleRunTest, ASearchThatCannotRunSaysWhyInEveryMode) {
  const TempHexFile image(HexImage{{0x1000, Code(100)}});
  // The --wait runs matter most: a search that cannot work will not start working, so a plain
  // --wait that took the empty list for "not there yet" would hang the test, and --wait=60 would
  // hold it up for a minute.
  const std::vector<Arguments> runs = {
      {image.Path}, {"--wait", image.Path}, {"--list"}, {"--info"}, {"--wait=60", "--info"}};
  for (const Arguments& arguments : runs) {
    const HidLayerMaker failingSearch = [](const std::vector<SimulatedDeviceConfig>&) {
      return std::unique_ptr<HidLayer>(std::make_unique<SearchFailsLayer>());
    };
    // Goes round RunCli, which can only wrap a simulated device. The maker ignores the device
    // configurations it is handed and returns the failing layer for each run.
    const Outcome run = RunConsole(arguments, {failingSearch, {}});
    EXPECT_EQ(run.Code, 2) << Joined(arguments);
    EXPECT_EQ(ErrorLines(run.Err), std::vector<std::string>{std::string("error: ") +
                                                              SearchFailsLayer::Why})
        << Joined(arguments) << "\n" << run.Err;
  }
}

TEST(ConsoleRunTest, TraceHoldsEveryReportWrittenAndRead) {
  const TempHexFile image(HexImage{{0x1000, Code(300)}});
  // An empty ShortReplyBytes means whole reports of 65 bytes. With 20 the download fails on the
  // query's reply, and the trace must still hold what had passed by then.
  const struct {
    const char* Name;
    std::optional<size_t> ShortReplyBytes;
    int Code;
  } cases[] = {{"whole reads", std::nullopt, 0}, {"short reads", 20, 5}};
  for (const auto& c : cases) {
    SimulatedDeviceConfig config;
    config.ShortReplyBytes = c.ShortReplyBytes;
    auto device = std::make_shared<SimulatedDevice>(config);
    TempHexFile trace("", "trace.txt");
    const Outcome outcome = RunCli({"--simulate", "--trace", trace.Path, image.Path}, device);
    // Stops the test on a wrong outcome, as the comparisons below would then concern another
    // exchange than the one intended.
    ASSERT_EQ(outcome.Code, c.Code) << c.Name << "\n" << outcome.Err;

    std::ifstream stream(trace.Path);
    std::vector<std::string> written;
    std::vector<std::string> read;
    // A direction sign, a space, then at least one byte in pairs of lower-case digits up to the
    // end of the line. '>' marks a report written to the device, '<' one read from it.
    const std::regex line(R"(([<>]) ([0-9a-f][0-9a-f])+)");
    for (std::string text; std::getline(stream, text);) {
      ASSERT_TRUE(std::regex_match(text, line)) << c.Name << ": " << text;
      (text[0] == '>' ? written : read).push_back(text);
    }
    // The device's own record is the reference: formatting it with ReportTraceLine lets the two
    // lists be compared in content, order and number at once.
    std::vector<std::string> received;
    for (const Report& report : device->ReceivedReports()) {
      received.push_back(ReportTraceLine('>', report));
    }
    EXPECT_EQ(written, received) << c.Name;
    ASSERT_EQ(read.size(), device->RepliesRead()) << c.Name;
    for (const std::string& reply : read) {
      // Two characters for the sign and the space, then two for each byte: 2 + 2 * 65 = 132 for a
      // whole report and 2 + 2 * 20 = 42 for a short one. A short read is thus traced at its real
      // length, without padding.
      EXPECT_EQ(reply.size(), 2 + 2 * c.ShortReplyBytes.value_or(65)) << c.Name;
    }
  }
}

TEST(ConsoleRunTest, WaitReturnsWhenTheDeviceAppears) {
  const TempHexFile image(HexImage{{0x1000, Code(100)}});
  auto device = std::make_shared<SimulatedDevice>();
  device->Unplug();
  // Starts before the run, because RunCli holds this thread until the download has ended. The
  // lambda keeps its own share of the device.
  const std::jthread plugIn = After(std::chrono::milliseconds(300), [device] { device->PlugIn(); });
  const Outcome outcome = RunCli({"--simulate", "--wait", image.Path}, device);
  EXPECT_EQ(outcome.Code, 0) << outcome.Err;
  // The message has to come first, which also shows that the search began while the device was
  // still unplugged.
  EXPECT_EQ(Lines(outcome.Err).front(), "Waiting for the device...");
  EXPECT_EQ(device->ReadMemory(0x1000, 100), Code(100));
}

TEST(ConsoleRunTest, WaitSaysOnceWhyAPresentDeviceDoesNotOpenYet) {
  const TempHexFile image(HexImage{{0x1000, Code(100)}});
  auto device = std::make_shared<SimulatedDevice>();
  // Set by this thread when the run makes its layer and read by the timer thread, hence atomic. It
  // is declared before the timer, whose join on destruction then comes while the pointer still
  // exists. The 600 ms must outlast the run's start-up, as the pointer is null until then; the
  // layer is still alive when they are over, because the run cannot open the device before the
  // failures are cleared.
  std::atomic<SimulatedHidLayer*> layer = nullptr;
  const std::jthread allow =
      After(std::chrono::milliseconds(600), [&layer] { layer.load()->ClearOpenFailures(); });
  const Outcome outcome =
      RunCli({"--simulate", "--wait=20", image.Path}, device, [&layer](SimulatedHidLayer& hid) {
        hid.FailOpen(SimulatedHidLayer::BootloaderPath, haWrite, "Permission denied.");
        layer.store(&hid);
      });
  EXPECT_EQ(outcome.Code, 0) << outcome.Err;
  EXPECT_EQ(Lines(outcome.Err).front(),
            "The bootloader at sim:bootloader cannot be opened yet: Permission denied. Still "
            "waiting.");
  // While the wait goes on, a refused opening is a message and not an error: once the download has
  // succeeded, no line may start with "error: ".
  EXPECT_TRUE(ErrorLines(outcome.Err).empty());
}

TEST(ConsoleRunTest, WaitWithALimitGivesUp) {
  const TempHexFile image(HexImage{{0x1000, Code(100)}});
  auto device = std::make_shared<SimulatedDevice>();
  device->Unplug();
  const Outcome outcome = RunCli({"--simulate", "--wait=0.3", image.Path}, device);
  EXPECT_EQ(outcome.Code, 2);
  // The whole output is compared: the limit as it was given, then the same error as without
  // --wait, and no bar, since no download began.
  EXPECT_EQ(Lines(outcome.Err), (std::vector<std::string>{"Waiting up to 0.3 s for the device...",
                                                          "error: Cannot find MIRELTA"}));
}

TEST(ConsoleRunTest, QuietPrintsNothingOnSuccess) {
  const TempHexFile image(HexImage{{0x1000, Code(100)}});
  const auto profile = Profile();
  // The one difference from an ordinary successful run is -q, so the empty streams below are its
  // doing: without it, bars and end labels would stand in Err.
  const Outcome outcome = RunCli({"-q", "--simulate=" + profile->Path, image.Path});
  EXPECT_EQ(outcome.Code, 0);
  EXPECT_EQ(outcome.Err, "");
  EXPECT_EQ(outcome.Out, "");
}

TEST(ConsoleRunTest, ListShowsOnlyBootloaders) {
  auto device = std::make_shared<SimulatedDevice>();
  // Used in both runs: beside bootloaders the keyboard must be left out of the list, and as the
  // only interface it must not turn "none found" into a success.
  const auto keyboard = [](SimulatedHidLayer& hid) {
    hid.AddInterface("sim:keyboard", "HID\\VID_046D&PID_C31C&REV_6400&MI_00");
  };
  const Outcome listed = RunCli({"--simulate", "--list"}, device, [&](SimulatedHidLayer& hid) {
    keyboard(hid);
    // Same vendor and product as the first, with an interface number added at the end of its
    // hardware id: that suffix must not keep it off the list.
    hid.AddInterface("sim:second", "HID\\VID_04D8&PID_C7A9&REV_0001&MI_01");
  });
  EXPECT_EQ(listed.Code, 0);
  // The list goes to standard output for scripts to read: five fields a line, parted by tabs, with
  // "-" standing in for a field without a value so that the columns keep their places.
  EXPECT_EQ(listed.Out,
            "sim:bootloader\tsim:bootloader\t-\t-\tHID\\VID_04D8&PID_C7A9&REV_0001\n"
            "sim:second\tsim:second\t-\t-\tHID\\VID_04D8&PID_C7A9&REV_0001&MI_01\n");
  device->Unplug();
  const Outcome none = RunCli({"--simulate", "--list"}, device, keyboard);
  EXPECT_EQ(none.Code, 2);
  EXPECT_EQ(none.Out, "");
  EXPECT_EQ(none.Err, "error: Cannot find MIRELTA\n");
}

TEST(ConsoleRunTest, CheckPrintsTheSummaryOfTheProfilesMap) {
  // With two bytes to an address, the region at 0x1400 starts at byte 0x2800 of the file. The 64
  // bytes from 0x2810 lie inside it; the 16 bytes at 0 lie before it and are the 16 dropped bytes
  // looked for below.
  const TempHexFile image(HexImage{{0x0, Code(16)}, {0x2810, Code(64)}});
  const TempHexFile profile(
      R"({"bytesPerAddress": 2, "regions": [{"type": 1, "start": "0x1400", "length": 256}]})",
      "profile.json");
  // Describes the same map as the JSON above, and the two must be changed together: the expected
  // summary is worked out from this one, the printed summary from the profile.
  SimulatedDeviceConfig config;
  config.BytesPerAddress = 2;
  config.Regions = {{1, 0x1400, 256}};
  const Outcome outcome = RunCli({"--simulate=" + profile.Path, "--check", image.Path});
  EXPECT_EQ(outcome.Code, 0);
  EXPECT_EQ(outcome.Out, HexCheckSummary(CheckHexFile(image.Path, config)));
  // The comparison above would also hold if the summary itself were wrong, as both sides come from
  // the same function. This figure is fixed by hand.
  EXPECT_NE(outcome.Out.find("Dropped (outside the map or written over): 16 bytes\n"),
            std::string::npos);
  EXPECT_EQ(outcome.Err, "");
  // No profile: the default device's map.
  const Outcome defaults = RunCli({"--check", image.Path});
  EXPECT_EQ(defaults.Code, 0);
  EXPECT_EQ(defaults.Out, HexCheckSummary(CheckHexFile(image.Path, {})));
}

TEST(ConsoleRunTest, UsageErrorsEndWithCode1BeforeAnyDeviceWork) {
  const TempHexFile image(HexImage{{0x1000, Code(16)}});
  const TempHexFile badProfile(R"({"bytesPerPacket": 300})", "profile.json");
  const std::string hex = image.Path;
  const struct {
    Arguments Line;
    std::string Error;
  } cases[] = {
      {{"--bogus", hex}, "error: Unknown option 'bogus'."},
      {{}, "error: No FILE.hex given."},
      // The same file twice would place each of its bytes twice: said plainly.
      {{hex, hex},
       "error: FILE.hex '" + hex + "' is the same file as FILE.hex '" + hex +
           "': given twice, every byte of it would be placed twice; give it once."},
      {{"--timeout", "0", hex}, "error: --timeout takes a number from 0.001 to 1000000, not '0'."},
      {{"--timeout", "1e-9", hex},
       "error: --timeout takes a number from 0.001 to 1000000, not '1e-9'."},
      {{"--timeout", "soon", hex},
       "error: --timeout takes a number from 0.001 to 1000000, not 'soon'."},
      {{"--check", "--trace", "t.txt", hex},
       "error: --trace does not go with --check: --check touches no device."},
      {{"--check", "--device", "usb:1-1", hex},
       "error: --device does not go with --check: --check touches no device."},
      {{"--check", "--wait", hex},
       "error: --wait does not go with --check: --check touches no device."},
      {{"--trace", "-", hex},
       "error: --trace takes a file name: '-' (standard output) is for --read only."},
      {{"--timeout"}, "error: Missing value after '--timeout'."},
      {{"--wait=-1", hex}, "error: --wait=SECONDS takes a number from 0 to 1000000, not '-1'."},
      {{"--list", hex}, "error: --list takes no FILE.hex."},
      {{"--list", "--check", hex},
       "error: Only one of --list, --check, --info, --verify, --read and --erase, please."},
      {{"--wait=", hex}, "error: Missing value after '--wait='."},
      {{"--trace", "a.txt", "--trace", "b.txt", hex}, "error: Only one --trace, please."},
      // An option the run would ignore is refused, never dropped.
      {{"--list", "--trace", "t.txt"},
       "error: --trace does not go with --list: --list only lists the devices."},
      {{"--list", "--wait"},
       "error: --wait does not go with --list: --list only lists the devices."},
      {{"--check", "--timeout", "5", hex},
       "error: --timeout does not go with --check: --check touches no device."},
      {{"--info", "--log", "l.jsonl"}, "error: --log goes with a download, not with --info."},
      {{"--erase", "--if-different"},
       "error: --if-different goes with a download, not with --erase."},
      {{"--verify", hex, "--watch"}, "error: --watch goes with a download, not with --verify."},
      {{"--info", "--read-all"}, "error: --read-all goes with --read, not with --info."},
      {{"--erase", hex}, "error: --erase takes no FILE.hex."},
      {{"--json", "--read", "-"},
       "error: --read - and --json do not go together: standard output carries --json's events; "
       "give --read a file name."},
      {{"--simulate=" + badProfile.Path, hex},
       "error: profile refused: " + badProfile.Path +
           ": bytesPerPacket: 300 is out of range (0 to 255)"},
      {{"--simulate=" + badProfile.Path, "--check", hex},
       "error: profile refused: " + badProfile.Path +
           ": bytesPerPacket: 300 is out of range (0 to 255)"},
      {{"--simulate", "--trace", "/nonexistent-folder/trace.txt", hex},
       "error: cannot write the trace file /nonexistent-folder/trace.txt: No such file or "
       "directory."},
  };
  // Each case gets a device that is plugged in and ready, so an empty list of reports shows that
  // the command line was refused first and not that there was nothing to talk to.
  for (const auto& c : cases) {
    auto device = std::make_shared<SimulatedDevice>();
    const Outcome outcome = RunCli(c.Line, device);
    EXPECT_EQ(outcome.Code, 1) << Joined(c.Line);
    // Exactly two lines, the error and the hint. A second complaint about the same command line,
    // or a progress line before it, fails the case.
    EXPECT_EQ(Lines(outcome.Err),
              (std::vector<std::string>{c.Error, "Try 'application-loader-cli --help'."}));
    EXPECT_TRUE(device->ReceivedReports().empty());
  }
}

TEST(ConsoleRunTest, HelpAndVersion) {
  const Outcome help = RunCli({"--help"});
  EXPECT_EQ(help.Code, 0);
  // Searching backwards from position 0 tests the start of the text: nothing may be printed before
  // the usage line.
  EXPECT_EQ(help.Out.rfind("Usage: application-loader-cli [options] FILE.hex [FILE...]\n", 0), 0u);
  for (const char* line : {"  0  the download was verified", "  6  the device reported"}) {
    EXPECT_NE(help.Out.find(line), std::string::npos) << line;
  }
  // -V as other loaders spell it, beside -v; -q keeps the version's output whole.
  for (const char* spelling : {"--version", "-v", "-V", "-qV"}) {
    // "-qV" is two short options in one argument. Quiet applies to progress and notes, not to
    // output that was asked for, so the text is the same for all four spellings.
    const Outcome version = RunCli({spelling});
    EXPECT_EQ(version.Code, 0) << spelling;
    EXPECT_EQ(version.Out, "application-loader-cli 1.00\n") << spelling;
  }
  EXPECT_NE(help.Out.find("  -v, -V, --version\n"), std::string::npos);
}

}  // namespace
