// --manifest FIRMWARE.json against simulated devices: the good path (the device verifies, the
// version in the log and the events), a file that is not the manifest's (refused before any
// device is opened), a device of another memory map (refused after the query, before the erase,
// both maps in the text), every board of --all checked, --check, the manifests a run refuses and
// the options that do not go with --manifest.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/run/DownloadRecord.h"
#include "core/run/FirmwareManifest.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TextLines.h"

namespace {

using Json = nlohmann::json;

// Runs the command-line loader inside the test process against simulated devices and checks its
// exit code, standard error, JSON events, log and trace. The fixture writes a firmware file and
// manifests into a temporary folder, and the tests pass argument lists to the loader and compare
// what comes back with texts built from the same paths and digests. Run sets MadeLayer when the
// loader asks for a HID layer and does not clear it, so a test that makes several runs must reset
// it before relying on it.
constexpr const char* QuickProfile = R"({"eraseMs": 0, "reportMs": 0})";
// The simulated device's map, as a manifest writes it.
constexpr const char* DeviceMap =
    R"({"bytesPerPacket": 56, "bytesPerAddress": 1, "regions": [
        {"type": 1, "start": "0x1000", "length": "0x7000"}, {"type": 3, "start": "0x300000", "length": 14}]})";
// Keep this in step with DeviceMap: the loader prints addresses and lengths in hex, so the JSON's
// length 14 appears here as 0xe.
constexpr const char* DeviceMapText =
    "56 bytes per packet, 1 per address, type 1 at 0x1000, 0x7000 long; type 3 at 0x300000, 0xe "
    "long";
// The same with two bytes per address unit: another product.
constexpr const char* OtherMap =
    R"({"bytesPerPacket": 56, "bytesPerAddress": 2, "regions": [
        {"type": 1, "start": "0x1000", "length": "0x7000"}, {"type": 3, "start": "0x300000", "length": 14}]})";
// Differs from DeviceMapText only in the bytes per address, so a refusal shows that this one field
// is enough to make two maps differ.
constexpr const char* OtherMapText =
    "56 bytes per packet, 2 per address, type 1 at 0x1000, 0x7000 long; type 3 at 0x300000, 0xe "
    "long";

// Byte i is i * 5 + 3 cut to eight bits: 3, 8, 13 and so on, wrapping at i = 51, where 258 becomes
// 2. As 5 is odd, the pattern repeats only after 256 bytes.
std::vector<uint8_t> Code(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 5 + 3);
  return bytes;
}

// Json::parse throws on a line that is not JSON, so a stray plain line on standard output fails
// the test even where no expectation looks at it.
std::vector<Json> Events(const std::string& out) {
  std::vector<Json> events;
  for (const std::string& line : Lines(out)) events.push_back(Json::parse(line));
  return events;
}

// The trace's written reports of `command` (the byte after the report ID).
size_t Written(const std::string& trace, const std::string& command) {
  size_t count = 0;
  // rfind from position 0 can match only at the start of the line, so this is a prefix test: "04"
  // counts the lines that begin with "> 0004".
  for (const std::string& line : Lines(trace))
    count += line.rfind("> 00" + command, 0) == 0 ? 1 : 0;
  return count;
}

// A maker's folder: the manifest, its firmware in release/, and the profiles.
class ManifestRunTest : public ::testing::Test {
 protected:
  // Folder and Hex are declared at the end of the class but are initialised before this body runs.
  // GoogleTest builds a new fixture for each test, so no test sees another's files.
  ManifestRunTest() {
    std::filesystem::create_directories(Folder / "release");
    Folder.Write("release/fw-1.2.hex", Hex);
    Folder.Write("quick.json", QuickProfile);
  }

  // The manifest of release/fw-1.2.hex, with `fields` (", \"memoryMap\": ...") added.
  std::string WriteManifest(const std::string& fields = {}, const std::string& name = "fw.json") {
    // The digest covers the characters of the HEX text, not the image it decodes to. That is why
    // an added line end is enough to make another file.
    const std::vector<uint8_t> bytes(Hex.begin(), Hex.end());
    // `fields` lands right after the digest's closing quote, so it must bring its own leading
    // comma. The version is written as the number 1.2, yet the tests expect the string "1.2" in
    // events and log.
    Folder.Write(name,
                 R"({"product": "XC-2 controller", "version": 1.2, "file": "release/fw-1.2.hex", )"
                 R"("sha256": ")" +
                     Sha256Hex(bytes) + "\"" + fields + "}");
    return Folder / name;
  }

  // Runs the loader; MadeLayer tells whether it made a HID layer at all. `interrupts`: the
  // signals it hears (a station's operator).
  ConsoleRun Run(const Arguments& arguments, const std::atomic<int>* interrupts = nullptr) {
    ConsoleSetup setup;
    // The lambda hands the caller's pointer to the loader, so the counter must outlive the run.
    if (interrupts != nullptr) setup.CatchInterrupts = [interrupts] { return interrupts; };
    // The flag is set when the layer is asked for, before it is built, so a false value after a
    // run shows that the loader stopped earlier.
    setup.MakeHidLayer = [this](const std::vector<SimulatedDeviceConfig>& simulated) {
      MadeLayer = true;
      return MakeProgramHidLayer(simulated);
    };
    return RunConsole(arguments, setup);
  }

  // 900 bytes from 0x1000 end at 0x1383, well inside the type 1 region of DeviceMap, which reaches
  // 0x7FFF.
  const std::string Hex = HexText(HexImage{{0x1000, Code(900)}});
  TempFolder Folder{"manifest"};
  bool MadeLayer = false;
};

// No HEX file is given on the command line: the loader takes it from the manifest's "file", which
// is relative to the manifest's own folder.
TEST_F(ManifestRunTest, LoadsTheManifestsFileAndLogsItsVersion) {
  const std::string manifest = WriteManifest(std::string(", \"memoryMap\": ") + DeviceMap);
  const std::string log = Folder / "bench.jsonl";
  const std::string trace = Folder / "trace.txt";
  // The / binds tighter than the +, so the path is joined first and the option's text is then put
  // before it.
  const ConsoleRun run = Run({"--simulate=" + Folder / "quick.json", "--manifest", manifest,
                              "--log", log, "--trace", trace, "--json"});
  ASSERT_EQ(run.Code, 0) << run.Err;
  EXPECT_NE(run.Err.find(manifest + ": XC-2 controller version 1.2, " +
                         Folder / "release/fw-1.2.hex" + " (SHA-256 as in the manifest)"),
            std::string::npos)
      << run.Err;
  // AllChecksEveryBoardsMap takes the absence of this report as the sign of an unerased board; a
  // good run must write it exactly once.
  EXPECT_EQ(Written(FileText(trace), "04"), 1u);

  const std::vector<Json> events = Events(run.Out);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "manifest");
  EXPECT_EQ(events[0]["manifest"], manifest);
  EXPECT_EQ(events[0]["product"], "XC-2 controller");
  EXPECT_EQ(events[0]["version"], "1.2");
  EXPECT_EQ(events[0]["file"], Folder / "release/fw-1.2.hex");
  EXPECT_EQ(events[1]["event"], "files");
  EXPECT_EQ(events[2]["event"], "device");
  EXPECT_EQ(events.back()["outcome"], "verified");

  const std::vector<std::string> lines = Lines(FileText(log));
  ASSERT_EQ(lines.size(), 1u);
  const Json line = Json::parse(lines[0]);
  // The whole object is compared, so an extra field fails as surely as a missing one. The nested
  // pairs, each beginning with a string, make a JSON object and not an array.
  EXPECT_EQ(line["manifest"],
            (Json{{"file", manifest}, {"product", "XC-2 controller"}, {"version", "1.2"}}));
  EXPECT_EQ(line["hexFile"], Folder / "release/fw-1.2.hex");
  EXPECT_EQ(line["exitCode"], 0);
}

// FILE.hex beside --manifest must be the manifest's file: a copy under another name is; one
// byte more is not, and no device is opened for it.
TEST_F(ManifestRunTest, AFileThatIsNotTheManifestsIsRefusedBeforeAnyDevice) {
  // Without a memoryMap in the manifest, only the digest can refuse these runs.
  const std::string manifest = WriteManifest();
  Folder.Write("copy.hex", Hex);
  const ConsoleRun copy =
      Run({"--simulate=" + Folder / "quick.json", "--manifest", manifest, Folder / "copy.hex"});
  EXPECT_EQ(copy.Code, 0) << copy.Err;

  Folder.Write("other.hex", Hex + "\r\n");
  // The digest must stop both a plain run that names no simulated device and an --all run with two
  // boards.
  for (const Arguments& line : {Arguments{"--manifest", manifest, Folder / "other.hex"},
                                Arguments{"--all", "--simulate=" + Folder / "quick.json",
                                          "--simulate=" + Folder / "quick.json", "--manifest",
                                          manifest, Folder / "other.hex"}}) {
    // Run only sets the flag, so a value left by the run before would fail the check below.
    MadeLayer = false;
    const std::string trace = Folder / "refused.txt";
    Arguments arguments = line;
    arguments.insert(arguments.end(), {"--trace", trace, "--json"});
    const ConsoleRun run = Run(arguments);
    EXPECT_EQ(run.Code, 3) << run.Err;
    // `other` holds the manifest's own file, and `longer` what other.hex contains. The message
    // gives the digest found first and the one wanted second.
    const std::vector<uint8_t> other(Hex.begin(), Hex.end());
    std::vector<uint8_t> longer = other;
    longer.insert(longer.end(), {'\r', '\n'});
    const std::string expected = Folder / "other.hex" + " is not the file " + manifest +
                                 " names: its SHA-256 is " + Sha256Hex(longer) + ", not " +
                                 Sha256Hex(other) + ". Nothing was loaded.";
    EXPECT_NE(run.Err.find("error: " + expected), std::string::npos) << run.Err;
    EXPECT_FALSE(MadeLayer) << "a device was looked for";
    // The refusal must also come before the trace is opened, so not even an empty trace file may
    // be left.
    EXPECT_FALSE(std::filesystem::exists(trace));
    const std::vector<Json> events = Events(run.Out);
    ASSERT_EQ(events.size(), 1u) << run.Out;
    EXPECT_EQ(events[0]["outcome"], "digest_differs");
    EXPECT_EQ(events[0]["code"], 3);
    EXPECT_EQ(events[0]["text"], expected);
  }
}

TEST_F(ManifestRunTest, ADeviceOfAnotherMapIsRefusedBeforeItsErase) {
  // The firmware's digest still matches, so the run passes the file check and reaches the device.
  // Exit code 6 instead of 3 tells this refusal from that of a wrong file.
  const std::string manifest = WriteManifest(std::string(", \"memoryMap\": ") + OtherMap);
  const std::string trace = Folder / "trace.txt";
  const std::string log = Folder / "bench.jsonl";
  const ConsoleRun run = Run({"--simulate=" + Folder / "quick.json", "--manifest", manifest,
                              "--trace", trace, "--log", log, "--json"});
  EXPECT_EQ(run.Code, 6) << run.Err;
  const std::string expected = "The device's memory map is not the one " + manifest +
                               " names: the device has " + DeviceMapText + "; the manifest names " +
                               OtherMapText + ". Nothing was erased.";
  EXPECT_NE(run.Err.find("error: " + expected), std::string::npos) << run.Err;
  // The query and its reply only.
  EXPECT_EQ(Written(FileText(trace), "02"), 1u);
  EXPECT_EQ(Lines(FileText(trace)).size(), 2u) << FileText(trace);
  const std::vector<Json> events = Events(run.Out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["outcome"], "map_differs");
  EXPECT_EQ(events.back()["text"], expected);
  // The map event may stand anywhere among the events, but it must be sent even though the map is
  // then refused.
  bool mapEvent = false;
  for (const Json& event : events) mapEvent = mapEvent || event["event"] == "map";
  EXPECT_TRUE(mapEvent);
  // A refused download is logged too, with the same text as the error line. at(0) throws if the
  // log is empty, where [0] would be undefined.
  const Json line = Json::parse(Lines(FileText(log)).at(0));
  EXPECT_EQ(line["result"], expected);
  EXPECT_EQ(line["exitCode"], 6);
}

// --all: every board's map is checked; the board of the manifest's map verifies, the other is
// left unerased.
TEST_F(ManifestRunTest, AllChecksEveryBoardsMap) {
  const std::string manifest = WriteManifest(std::string(", \"memoryMap\": ") + DeviceMap);
  // The type 1 region is 0x8000 long instead of 0x7000. The firmware fits either region, so only
  // the comparison of the maps can refuse this board.
  Folder.Write("larger.json", R"({"eraseMs": 0, "reportMs": 0, "location": "1-2", "regions": [
      {"type": 1, "start": "0x1000", "length": "0x8000"}, {"type": 3, "start": "0x300000", "length": 14}]})");
  // This profile gives no regions, so the board keeps the simulated device's default map, the one
  // DeviceMap describes.
  Folder.Write("first.json", R"({"eraseMs": 0, "reportMs": 0, "location": "1-1"})");
  const std::string trace = Folder / "trace.txt";
  const ConsoleRun run =
      Run({"--all", "--simulate=" + Folder / "first.json", "--simulate=" + Folder / "larger.json",
           "--manifest", manifest, "--trace", trace, "--json"});
  // One board passes and one fails: the run as a whole ends with 7, not with the failed board's
  // own 6.
  EXPECT_EQ(run.Code, 7) << run.Err;
  // Under --all each board has its own trace, with the location put before the extension:
  // trace.txt becomes trace-1-1.txt.
  EXPECT_EQ(Written(FileText(Folder / "trace-1-1.txt"), "04"), 1u);
  EXPECT_EQ(Written(FileText(Folder / "trace-1-2.txt"), "04"), 0u);
  std::map<std::string, std::string> outcomes;
  for (const Json& event : Events(run.Out)) {
    // A result without a location belongs to no single board and is passed over. The test must
    // come before the lookup, as operator[] on a const JSON object needs the key to exist.
    if (event["event"] == "result" && event.contains("location")) {
      outcomes[event["location"]] = event["outcome"];
    }
  }
  EXPECT_EQ(outcomes,
            (std::map<std::string, std::string>{{"1-1", "verified"}, {"1-2", "map_differs"}}));
}

// A station: each board's map is checked as it comes; the log names the manifest's version.
TEST_F(ManifestRunTest, AStationChecksEachBoardsMap) {
  const std::string manifest = WriteManifest(std::string(", \"memoryMap\": ") + DeviceMap);
  Folder.Write("first.json", R"({"eraseMs": 0, "reportMs": 0, "location": "1-1", "appearMs": 100,
      "presentMs": 2000, "absentMs": 400})");
  Folder.Write("larger.json", R"({"eraseMs": 0, "reportMs": 0, "location": "1-2", "appearMs": 300,
      "presentMs": 2000, "absentMs": 400, "regions": [
      {"type": 1, "start": "0x1000", "length": "0x8000"}, {"type": 3, "start": "0x300000", "length": 14}]})");
  const std::string log = Folder / "station.jsonl";
  // Atomic because the operator's thread writes it while the loader reads it. It is declared
  // before the thread, so it still exists when the thread is joined.
  std::atomic<int> interrupts = 0;
  // Plays the operator, who interrupts once two downloads are logged. Should the station end
  // before that, the jthread's destructor requests a stop, which ends the wait and lets the join
  // return.
  std::jthread operatorHand([&](const std::stop_token& stop) {
    while (!stop.stop_requested() && Lines(FileText(log)).size() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    interrupts = 1;
  });
  const ConsoleRun run =
      Run({"--station", "--all", "--simulate=" + Folder / "first.json",
           "--simulate=" + Folder / "larger.json", "--manifest", manifest, "--log", log},
          &interrupts);
  EXPECT_EQ(run.Code, 7) << run.Err;
  const std::vector<std::string> lines = Lines(FileText(log));
  // At least two, not exactly two: the log is polled every 20 ms, so more downloads may be logged
  // before the interrupt takes hold.
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& text : lines) {
    const Json line = Json::parse(text);
    // The order of the log's lines is not relied on: each is judged by its own location, 0 for
    // board 1-1 and 6 for the other.
    EXPECT_EQ(line.at("exitCode"), line.at("location") == "1-1" ? 0 : 6) << text;
    EXPECT_EQ(line.at("manifest").at("version"), "1.2") << text;
  }
  EXPECT_NE(run.Err.find("FAIL  usb:1-2  The device's memory map is not the one " + manifest),
            std::string::npos)
      << run.Err;
}

// Several input files: the first is the manifest's, the others are placed beside it.
TEST_F(ManifestRunTest, TheFirstOfSeveralFilesIsTheManifests) {
  const std::string manifest = WriteManifest();
  Folder.Write("copy.hex", Hex);
  // These 16 bytes at 0x5000 lie clear of the firmware's 0x1000 to 0x1383, so the images do not
  // overlap and only the order of the files decides between the two runs.
  Folder.Write("extra.hex", HexText(HexImage{{0x5000, Code(16)}}));
  const std::string quick = "--simulate=" + Folder / "quick.json";
  const ConsoleRun first =
      Run({quick, "--manifest", manifest, Folder / "copy.hex", Folder / "extra.hex"});
  EXPECT_EQ(first.Code, 0) << first.Err;
  MadeLayer = false;
  const ConsoleRun second =
      Run({quick, "--manifest", manifest, Folder / "extra.hex", Folder / "copy.hex"});
  EXPECT_EQ(second.Code, 3) << second.Err;
  EXPECT_NE(second.Err.find("error: " + Folder / "extra.hex" + " is not the file " + manifest),
            std::string::npos)
      << second.Err;
  EXPECT_FALSE(MadeLayer);
}

// --check: the digest always; the map against each --simulate profile given.
TEST_F(ManifestRunTest, CheckTellsTheDigestAndTheProfilesMap) {
  const std::string same = WriteManifest(std::string(", \"memoryMap\": ") + DeviceMap, "same.json");
  // Both manifests name the same firmware and differ only in their map, so the digest cannot be
  // what separates the first two cases.
  const std::string other =
      WriteManifest(std::string(", \"memoryMap\": ") + OtherMap, "other.json");
  Folder.Write("other.hex", Hex + "\r\n");
  const LineCase cases[] = {
      {"the manifest's map", {"--simulate=" + Folder / "quick.json", "--manifest", same}, 0, ""},
      {"another map",
       {"--simulate=" + Folder / "quick.json", "--manifest", other},
       6,
       "error: The device's memory map is not the one " + other + " names"},
      // The default device stands for no product.
      {"no profile", {"--manifest", other}, 0, ""},
      {"another file",
       {"--manifest", same, Folder / "other.hex"},
       3,
       "error: " + Folder / "other.hex" + " is not the file " + same + " names"},
  };
  for (const auto& c : cases) {
    Arguments line{"--check"};
    line.insert(line.end(), c.Line.begin(), c.Line.end());
    const ConsoleRun run = Run(line);
    EXPECT_EQ(run.Code, c.Code) << c.Name << "\n" << run.Err;
    // An empty Error marks a case that passes. Its confirmation is on standard output here, while
    // the --json download has it on standard error.
    if (c.Error.empty()) {
      EXPECT_NE(run.Out.find("(SHA-256 as in the manifest)"), std::string::npos) << c.Name;
    } else {
      EXPECT_NE(run.Err.find(c.Error), std::string::npos) << c.Name << "\n" << run.Err;
    }
  }
}

// What the run refuses of a manifest, before any device: each with the HEX file's code and its
// own word.
TEST_F(ManifestRunTest, RefusesAManifestItCannotUse) {
  // 64 hex digits are the length of a SHA-256, so the digest is well formed and each case fails on
  // its path instead. No file here has to match it.
  const std::string digest = std::string(64, 'a');
  const auto manifest = [&](const std::string& file) {
    return R"({"product": "XC-2", "version": "1", "file": ")" + file + R"(", "sha256": ")" +
           digest + "\"}";
  };
  std::filesystem::create_directories(Folder / "folder.json");
  // Error holds only the start of the message where the rest varies, such as the parser's own
  // words after "(". NAME stands for the manifest's path, which is known only at run time. The
  // oversized text is one byte over the limit.
  const struct {
    const char* Name;
    std::string Text;  // none: the file is not written
    std::string Error;
    const char* Word;
  } cases[] = {
      {"missing", "", "The manifest NAME cannot be read: No such file or directory.",
       "manifest_error"},
      {"not JSON", "{\"product\":", "The manifest NAME is not JSON (", "manifest_error"},
      {"too large", std::string(MaxManifestBytes + 1, ' '),
       "The manifest NAME is larger than 65536 bytes.", "manifest_error"},
      {"up a folder", manifest("../release/fw-1.2.hex"),
       R"(The manifest NAME's "file" has a ".." part)", "manifest_error"},
      {"absolute", manifest("/srv/firmware/fw-1.2.hex"),
       "The manifest NAME's \"file\" is an absolute path", "manifest_error"},
      {"unknown field", R"({"product": "XC-2", "Version": "1"})",
       "The manifest NAME has an unknown field \"Version\"", "manifest_error"},
      // The file it names is missing: the HEX file's own refusal.
      {"file missing", manifest("missing.hex"), "Unable to open Hex file.", "hex_error"},
  };
  for (const auto& c : cases) {
    const std::string name = Folder / (std::string(c.Name) + ".json");
    if (!c.Text.empty()) Folder.Write(std::string(c.Name) + ".json", c.Text);
    MadeLayer = false;
    const ConsoleRun run =
        Run({"--simulate=" + Folder / "quick.json", "--manifest", name, "--json"});
    EXPECT_EQ(run.Code, 3) << c.Name << "\n" << run.Err;
    std::string error = c.Error;
    // The HEX file's refusal has no NAME, and replace would throw if it were given npos. Only the
    // first NAME is replaced, so an entry may hold just one.
    if (const size_t at = error.find("NAME"); at != std::string::npos) error.replace(at, 4, name);
    EXPECT_NE(run.Err.find("error: " + error), std::string::npos) << c.Name << "\n" << run.Err;
    EXPECT_FALSE(MadeLayer) << c.Name;
    const std::vector<Json> events = Events(run.Out);
    // This must be an ASSERT, since events[0] is read next and would be out of range for an empty
    // list.
    ASSERT_EQ(events.size(), 1u) << c.Name << "\n" << run.Out;
    EXPECT_EQ(events[0]["outcome"], c.Word) << c.Name;
  }
  const ConsoleRun folder = Run({"--manifest", Folder / "folder.json"});
  EXPECT_EQ(folder.Code, 3) << folder.Err;
  // The system's reason follows (Windows: "Permission denied").
  EXPECT_NE(folder.Err.find("error: The manifest " + Folder / "folder.json" + " cannot be read: "),
            std::string::npos)
      << folder.Err;
}

TEST_F(ManifestRunTest, RefusesWhatDoesNotGoWithAManifest) {
  const std::string manifest = WriteManifest();
  // A wrong command line ends with 1, where an unusable manifest ends with 3. The last case names
  // the manifest itself as the log, which would otherwise be written to.
  const struct {
    Arguments Line;
    std::string Error;
  } cases[] = {
      {{"--erase", "--manifest", manifest}, "error: --manifest does not go with --erase."},
      {{"--info", "--manifest", manifest}, "error: --manifest does not go with --info."},
      {{"--watch", "--manifest", manifest},
       "error: --manifest and --watch do not go together: --watch loads each new version of "
       "FILE.hex, and a manifest names one."},
      {{"--manifest", ""}, "error: --manifest needs a file name."},
      {{"--manifest", manifest, "--log", manifest}, "error: --log"},
  };
  for (const auto& c : cases) {
    const ConsoleRun run = Run(c.Line);
    EXPECT_EQ(run.Code, 1) << run.Err;
    // Stricter than the find of the other tests: the message must be the very first thing on
    // standard error.
    EXPECT_EQ(run.Err.rfind(c.Error, 0), 0u) << run.Err;
  }
}

}  // namespace
