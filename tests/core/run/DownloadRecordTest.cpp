// The log's line of a download record: what is not known is null (never an empty string), the
// phase a signal stopped it in is told only when one did, a name that is no UTF-8 does not throw,
// and the times and the digest are spelled as a bench's tools read them.

#include "core/run/DownloadRecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// 2026-03-01T09:15:02.047Z.
const std::chrono::system_clock::time_point Morning{1772356502047ms};

// The complete record the cases start from. ExitCode and InterruptedIn keep their defaults, which
// the log must show as 0 and as no interruptedIn key at all.
DownloadRecord Verified() {
  DownloadRecord record;
  record.Start = Morning;
  record.End = Morning + 1500ms;
  record.Device = HidInterface{"/dev/hidraw3", "HID\\VID_04D8&PID_C7A9&REV_0001", "1-4", "SN7"};
  PlacedImage placed;
  placed.Regions.push_back({{1, 0x1000, 0x7000}, 300, 6});
  placed.ProgramReports = 6;
  record.Placed = placed;
  record.ProgramReports = 6;
  // The log rounds to milliseconds: 0.0123456 is expected as 0.012, while 1.25 stays as it is.
  record.PhaseSeconds = {{"query", 0.0123456}, {"verify", 1.25}};
  record.Outcome = doVerified;
  record.Result = "Verify Complete";
  return record;
}

TEST(DownloadRecordTest, LogLineTellsWhatIsKnownAndNullForTheRest) {
  const HexFileFacts hex{"app.hex", 3, Sha256Hex(std::vector<uint8_t>{'a', 'b', 'c'})};
  struct Case {
    const char* Name;
    DownloadRecord Record;
    Json Expected;  // the fields checked; the rest as in a verified download
  };
  // Built from an empty record, not from Verified(), so that there is neither a device nor a
  // placed image to report.
  DownloadRecord notFound;
  notFound.Start = notFound.End = Morning;
  notFound.Result = "Cannot find MIRELTA";
  notFound.ExitCode = 3;
  DownloadRecord beforeOpen = notFound;
  // Set but empty means interrupted before any phase: the key is there with null. Unset means not
  // interrupted, and the key is absent.
  beforeOpen.InterruptedIn = "";
  DownloadRecord inProgram = Verified();
  inProgram.InterruptedIn = "program";
  inProgram.Result = "interrupted";
  DownloadRecord oddPath = Verified();
  // The byte 0xFF occurs in no UTF-8 text, and nlohmann::json throws by default when it writes
  // such a string. The expected path has U+FFFD (EF BF BD) in its place.
  oddPath.Device->Path = std::string("/dev/hid\xff") + "raw";
  const Case cases[] = {
      {"verified",
       Verified(),
       {{"start", "2026-03-01T09:15:02.047Z"},
        {"end", "2026-03-01T09:15:03.547Z"},
        {"path", "/dev/hidraw3"},
        {"location", "1-4"},
        {"serial", "SN7"},
        {"regions",
         Json::array({{{"type", 1}, {"start", 0x1000}, {"length", 0x7000}, {"bytesPlaced", 300}}})},
        {"programReports", 6},
        {"phaseSeconds", {{"query", 0.012}, {"verify", 1.25}}},
        {"result", "Verify Complete"},
        {"exitCode", 0}}},
      {"no device found",
       notFound,
       {{"path", nullptr},
        {"location", nullptr},
        {"serial", nullptr},
        {"hardwareId", nullptr},
        {"regions", Json::array()},
        {"phaseSeconds", Json::object()},
        {"exitCode", 3}}},
      {"interrupted before a device opened", beforeOpen, {{"interruptedIn", nullptr}}},
      {"interrupted in the program phase",
       inProgram,
       {{"interruptedIn", "program"}, {"result", "interrupted"}}},
      {"a path that is no UTF-8", oddPath, {{"path", "/dev/hid\xef\xbf\xbdraw"}}},
  };
  for (const Case& c : cases) {
    const std::string text = DownloadLogLine(c.Record, LoggedFiles{{hex}, {}});
    // One record is one line of the log, so a line break inside would split it for a reader that
    // goes line by line.
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.Name;
    const Json line = Json::parse(text);
    for (const auto& [key, value] : c.Expected.items()) {
      // The fallback text keeps a missing key apart from one that is null: a key expected as null
      // fails here when it was left out.
      EXPECT_EQ(line.value(key, Json("(missing)")), value) << c.Name << ": " << key;
    }
    EXPECT_EQ(line.contains("interruptedIn"), c.Record.InterruptedIn.has_value()) << c.Name;
    EXPECT_EQ(line["hexFile"], "app.hex") << c.Name;
    EXPECT_EQ(line["hexSize"], 3) << c.Name;
    // The published SHA-256 of "abc", written out so that the digest is not checked only against
    // itself.
    EXPECT_EQ(line["hexSha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        << c.Name;
    EXPECT_EQ(line["files"],
              Json::array({{{"path", "app.hex"}, {"size", 3}, {"sha256", line["hexSha256"]}}}))
        << c.Name;
  }
}

// Several files: each named with its digest, in order; the one-file fields are left out rather
// than naming one of them as if it were the image.
TEST(DownloadRecordTest, LogLineOfSeveralFilesNamesEach) {
  // Sizes 1 and 2 and different contents, so swapped or repeated entries would show.
  const std::vector<HexFileFacts> files{
      DescribeHexFile("app.hex", std::vector<uint8_t>{'a'}),
      DescribeHexFile("boot.elf", std::vector<uint8_t>{'b', 'c'})};
  const Json line = Json::parse(DownloadLogLine(Verified(), LoggedFiles{files, {}}));
  EXPECT_FALSE(line.contains("hexFile"));
  EXPECT_FALSE(line.contains("hexSize"));
  EXPECT_FALSE(line.contains("hexSha256"));
  // An ASSERT, because indexing a const json array past its end is undefined.
  ASSERT_EQ(line["files"].size(), 2u);
  EXPECT_EQ(line["files"][0]["path"], "app.hex");
  EXPECT_EQ(line["files"][0]["size"], 1);
  EXPECT_EQ(line["files"][0]["sha256"], Sha256Hex(std::vector<uint8_t>{'a'}));
  EXPECT_EQ(line["files"][1]["path"], "boot.elf");
  EXPECT_EQ(line["files"][1]["sha256"], Sha256Hex(std::vector<uint8_t>{'b', 'c'}));
}

TEST(DownloadRecordTest, DigestAndTimesAreSpelledAsToolsReadThem) {
  // Empty input still has a digest, not an empty string.
  EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Milliseconds keep three digits, also when they are zero. The last row carries over nothing but
  // the hour: 47 + 952 = 999 ms.
  const struct {
    std::chrono::system_clock::time_point Time;
    const char* Expected;
  } times[] = {
      {Morning, "2026-03-01T09:15:02.047Z"},
      {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {Morning + 952ms + 1h, "2026-03-01T10:15:02.999Z"},
  };
  for (const auto& t : times) EXPECT_EQ(UtcTimeText(t.Time), t.Expected);
  const HexFileFacts facts = DescribeHexFile("a.hex", std::vector<uint8_t>{'a', 'b', 'c'});
  EXPECT_EQ(facts.Size, 3u);
  EXPECT_EQ(facts.Sha256, Sha256Hex(std::vector<uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
