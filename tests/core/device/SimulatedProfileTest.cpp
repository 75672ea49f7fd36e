// Simulated-device profiles: what a profile sets, and the profiles that are refused.

#include <gtest/gtest.h>

#include "core/device/SimulatedProfile.h"
#include "tests/support/HexWriter.h"

namespace {

// Compares in order, so the same regions listed differently count as unequal. The four-iterator
// form of std::equal returns false when the lengths differ, so a missing or extra region fails the
// check and neither vector is read past its end. Only these three fields decide: a field added to
// MemoryRegion needs a clause here, or the tests won't notice it.
bool SameRegions(const std::vector<MemoryRegion>& a, const std::vector<MemoryRegion>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.RegionType == y.RegionType && x.StartAddress == y.StartAddress && x.Length == y.Length;
  });
}

TEST(SimulatedProfileTest, EveryFieldIsReadAndTheRestKeepTheDefaults) {
  // Several values sit on the upper end of their accepted range: type 255, the 32-bit addresses,
  // shortReads 64, and 9007199254740991, which is 2^53 - 1, the last point up to which a double
  // holds every whole number exactly. The regions also mix the accepted spellings: plain number,
  // decimal string, and hex string with either 0x or 0X.
  const SimulatedProfile full = ParseSimulatedProfile(R"({
    "bytesPerPacket": 48, "bytesPerAddress": 2,
    "regions": [{"type": 1, "start": "0x1400", "length": 4096},
                {"type": 255, "start": "4294967295", "length": "0XFFFFFFFF"}],
    "eraseMs": 1.5, "reportMs": 0,
    "disconnectAfterReports": 9007199254740991, "silentAfterReports": 7,
    "failWritesAfterReports": 20, "corruptReadBackAt": "0x1410", "shortReads": 64})");
  // ASSERT rather than EXPECT: when the parse fails, the field checks below would only bury the
  // one message that explains why.
  ASSERT_TRUE(full.Valid) << full.Error;
  const SimulatedDeviceConfig& config = full.Config;
  EXPECT_EQ(config.BytesPerPacket, 48);
  EXPECT_EQ(config.BytesPerAddress, 2);
  // The second region shows that both spellings reach the same number: "4294967295" and
  // "0XFFFFFFFF" are each 0xFFFFFFFF, with no wrap or sign change at the top of the range.
  EXPECT_TRUE(SameRegions(config.Regions, {{1, 0x1400, 4096}, {255, 0xFFFFFFFF, 0xFFFFFFFF}}));
  // Fractions of a millisecond must survive: 1.5 ms is 1500 microseconds, where a conversion
  // through whole milliseconds would give 1000 or 2000.
  EXPECT_EQ(config.EraseTime, std::chrono::microseconds(1500));
  EXPECT_EQ(config.ReportTime, std::chrono::microseconds(0));
  EXPECT_EQ(config.VanishAfterReports, 9007199254740991u);
  EXPECT_EQ(config.SilentAfterReports, 7u);
  EXPECT_EQ(config.FailWritesAfterReports, 20u);
  EXPECT_EQ(config.CorruptReadBackAddress, 0x1410u);
  EXPECT_EQ(config.ShortReplyBytes, 64u);

  // Left out or null: the default device, desk timing included.
  const SimulatedDeviceConfig defaults = DefaultSimulatedProfile();
  // An empty object and explicit nulls must lead to the same config, so null counts as "not given"
  // and not as a wrong type.
  for (const char* text : {"{}", R"({"regions": null, "shortReads": null, "eraseMs": null})"}) {
    const SimulatedProfile profile = ParseSimulatedProfile(text);
    ASSERT_TRUE(profile.Valid) << text << ": " << profile.Error;
    EXPECT_EQ(profile.Config.BytesPerPacket, defaults.BytesPerPacket) << text;
    EXPECT_EQ(profile.Config.BytesPerAddress, defaults.BytesPerAddress) << text;
    EXPECT_TRUE(SameRegions(profile.Config.Regions, defaults.Regions)) << text;
    // The two times are compared with literals instead of with `defaults`, so changing the default
    // timing fails here even if the parser and DefaultSimulatedProfile still agree.
    EXPECT_EQ(profile.Config.EraseTime, std::chrono::seconds(3)) << text;
    EXPECT_EQ(profile.Config.ReportTime, std::chrono::milliseconds(1)) << text;
    // Each of these tests false while unset. One set by mistake fails the whole expression, and
    // the output then names the JSON text but not the field.
    EXPECT_FALSE(profile.Config.VanishAfterReports || profile.Config.SilentAfterReports ||
                 profile.Config.FailWritesAfterReports || profile.Config.ShortReplyBytes ||
                 profile.Config.CorruptReadBackAddress)
        << text;
  }
  // The memory map may be one the loader refuses: the device reports what it is given.
  const SimulatedProfile nonsense =
      ParseSimulatedProfile(R"({"bytesPerPacket": 0, "bytesPerAddress": 0, "regions": []})");
  ASSERT_TRUE(nonsense.Valid) << nonsense.Error;
  // An empty array is a value, unlike null above: it replaces the region list instead of falling
  // back to the default one.
  EXPECT_TRUE(nonsense.Config.Regions.empty());
}

// The rows pin the wording as well as the refusal. A message starts with the path to the offending
// value, such as regions[1].start, and ranges of addresses are given in hex. Near misses are told
// apart: "0x" has no digits and is no number, while a string of 23 nines is a number but out of
// range. Likewise 1e300 fits a double and fails the range check, while 1e999 fails in the parser.
TEST(SimulatedProfileTest, RefusesProfilesThatDoNotParseOrAreOutOfRange) {
  const struct {
    const char* Json;
    // The expected start of the message, not necessarily all of it: the syntax error rows stop
    // after the position, so the parser's own wording can follow.
    const char* Error;
  } cases[] = {
      {"", "line 1, column 1: "},
      {"{\n  \"bytesPerPacket\": 56,\n  \"eraseMs\": }", "line 3, column 15: "},
      {"[1, 2]", "the profile is not a JSON object"},
      // Past a double's range: the parser throws out_of_range, not parse_error.
      {R"({"bytesPerPacket": 1e999})", "number overflow parsing '1e999' (not valid JSON)"},
      {R"({"regions": [{"type": 1, "start": -1e400, "length": 1}]})",
       "number overflow parsing '-1e400' (not valid JSON)"},
      {R"({"bytesPerPackets": 56})", "bytesPerPackets: unknown field"},
      {R"({"bytesPerPacket": 256})", "bytesPerPacket: 256 is out of range (0 to 255)"},
      {R"({"bytesPerPacket": -1})", "bytesPerPacket: -1 is out of range (0 to 255)"},
      {R"({"bytesPerAddress": 1.5})", "bytesPerAddress: 1.5 is not a whole number"},
      {R"({"bytesPerAddress": "two"})",
       R"(bytesPerAddress: "two" is not a decimal or "0x" hex number)"},
      {R"({"bytesPerAddress": true})", "bytesPerAddress: true is not a number"},
      {R"({"regions": {"type": 1}})", "regions: an object is not an array"},
      {R"({"regions": [1]})", "regions[0]: 1 is not an object with type, start and length"},
      {R"({"regions": [{"type": 1, "start": 0}]})", "regions[0]: has no length"},
      {R"({"regions": [{"type": 1, "start": 0, "length": 1, "end": 2}]})",
       "regions[0].end: unknown field"},
      {R"({"regions": [{"type": 1, "start": 0, "length": 1},
                       {"type": 1, "start": "0x100000000", "length": 1}]})",
       R"(regions[1].start: "0x100000000" is out of range (0x0 to 0xffffffff))"},
      {R"({"regions": [{"type": 1, "start": "0x", "length": 1}]})",
       R"(regions[0].start: "0x" is not a decimal or "0x" hex number)"},
      {R"({"regions": [{"type": 1, "start": "99999999999999999999999", "length": 1}]})",
       R"(regions[0].start: "99999999999999999999999" is out of range (0x0 to 0xffffffff))"},
      {R"({"regions": [{"type": 256, "start": 0, "length": 1}]})",
       "regions[0].type: 256 is out of range (0 to 255)"},
      {R"({"regions": [{"type": 1, "start": 0, "length": 1}, {"type": 1, "start": 0, "length": 1},
                       {"type": 1, "start": 0, "length": 1}, {"type": 1, "start": 0, "length": 1},
                       {"type": 1, "start": 0, "length": 1}]})",
       "regions: has 5 entries; a query reply holds at most 4"},
      {R"({"eraseMs": -1})", "eraseMs: -1 is out of range (0 to 600000)"},
      {R"({"reportMs": 1001})", "reportMs: 1001 is out of range (0 to 1000)"},
      {R"({"reportMs": "1"})", R"(reportMs: "1" is not a number)"},
      {R"({"disconnectAfterReports": 0})",
       "disconnectAfterReports: 0 is out of range (1 to 9007199254740991)"},
      {R"({"silentAfterReports": 1e300})",
       "silentAfterReports: 1.0000000000000001e+300 is out of range (1 to 9007199254740991)"},
      {R"({"failWritesAfterReports": 0})",
       "failWritesAfterReports: 0 is out of range (1 to 9007199254740991)"},
      {R"({"corruptReadBackAt": -5})", "corruptReadBackAt: -5 is out of range (0x0 to 0xffffffff)"},
      {R"({"shortReads": 65})", "shortReads: 65 is out of range (1 to 64)"},
      {R"({"shortReads": 0})", "shortReads: 0 is out of range (1 to 64)"},
      {R"({"location": "1-1."})", R"(location: "1-1." is not a USB location such as "1-1.4")"},
      {R"({"location": "usb:1-1"})",
       R"(location: "usb:1-1" is not a USB location such as "1-1.4")"},
      {R"({"location": 11})", "location: 11 is not a string"},
      {R"({"serial": "A 1"})", R"(serial: "A 1" is not a serial number)"},
      {R"({"appearMs": -1})", "appearMs: -1 is out of range (0 to 86400000)"},
      {R"({"presentMs": 0})", "presentMs: 0 is out of range (1 to 86400000)"},
      {R"({"presentMs": 100, "absentMs": 0.5})", "absentMs: 0.5 is out of range (1 to 86400000)"},
      {R"({"absentMs": 100})", "absentMs: needs presentMs"},
  };
  for (const auto& c : cases) {
    const SimulatedProfile profile = ParseSimulatedProfile(c.Json);
    // EXPECT keeps the loop going, so one run reports every row that fails.
    EXPECT_FALSE(profile.Valid) << c.Json;
    // rfind with position 0 can match only at the start, so it returns 0 for a message that begins
    // with c.Error and npos otherwise. Text after the expected part is not checked.
    EXPECT_EQ(profile.Error.rfind(c.Error, 0), 0u) << c.Json << "\n  gave: " << profile.Error;
  }
}

TEST(SimulatedProfileTest, PlaceSerialAndSchedule) {
  const SimulatedProfile profile = ParseSimulatedProfile(
      R"({"location": "2-1.4.3", "serial": "", "appearMs": 500, "presentMs": 4000,
          "absentMs": 1000})");
  ASSERT_TRUE(profile.Valid) << profile.Error;
  EXPECT_EQ(profile.Config.Location, "2-1.4.3");
  // Given and empty: the device reports no serial number, and none is made up for it.
  EXPECT_EQ(profile.Config.Serial, "");
  EXPECT_EQ(profile.Config.AppearAfter, std::chrono::milliseconds(500));
  EXPECT_EQ(profile.Config.PresentFor, std::chrono::milliseconds(4000));
  EXPECT_EQ(profile.Config.AbsentFor, std::chrono::milliseconds(1000));
  const SimulatedProfile none = ParseSimulatedProfile("{}");
  // Asks whether a value is present, not what it holds. Together with the empty serial above, this
  // keeps "no serial given" distinct from "serial given as empty".
  EXPECT_FALSE(none.Config.Location || none.Config.Serial || none.Config.PresentFor);
}

TEST(SimulatedProfileTest, FileErrorsNameTheFile) {
  const SimulatedProfile missing = LoadSimulatedProfile("/nonexistent/profile.json");
  EXPECT_FALSE(missing.Valid);
  // The reason after the path is the POSIX text for ENOENT, so this expectation depends on the
  // platform's wording.
  EXPECT_EQ(missing.Error, "/nonexistent/profile.json: No such file or directory");

  // A folder needs its own answer, because on Linux opening one for reading can succeed and only
  // the read fails.
  const SimulatedProfile folder = LoadSimulatedProfile("/tmp");
  EXPECT_FALSE(folder.Valid);
  EXPECT_EQ(folder.Error, "/tmp: is a folder");

  TempHexFile file(R"({"shortReads": 99})", "profile.json");
  const SimulatedProfile bad = LoadSimulatedProfile(file.Path);
  EXPECT_FALSE(bad.Valid);
  // An error in the content keeps the form ParseSimulatedProfile gives it, with the path put in
  // front.
  EXPECT_EQ(bad.Error, file.Path + ": shortReads: 99 is out of range (1 to 64)");
}

// A profile is read in bounded memory: up to the bound it is parsed, past it refused unread.
TEST(SimulatedProfileTest, AProfilePastTheBoundIsRefused) {
  // JSON allows whitespace after the object, so padding with spaces changes the size and nothing
  // else. The object is 17 characters, and subtracting its size makes the file exactly
  // MaxProfileBytes long.
  const std::string object = R"({"shortReads": 7})";
  const TempHexFile atBound(object + std::string(MaxProfileBytes - object.size(), ' '),
                            "profile.json");
  EXPECT_TRUE(LoadSimulatedProfile(atBound.Path).Valid) << LoadSimulatedProfile(atBound.Path).Error;
  // One byte more than the file above, so the two together fix the bound as inclusive.
  const TempHexFile past(object + std::string(MaxProfileBytes + 1 - object.size(), ' '),
                         "profile.json");
  const SimulatedProfile refused = LoadSimulatedProfile(past.Path);
  EXPECT_FALSE(refused.Valid);
  EXPECT_EQ(refused.Error,
            past.Path + ": goes on past 1 MiB, more than any profile holds: not read");
  // This device never reaches an end and has no useful size to ask for beforehand. The bound must
  // therefore come from counting bytes while reading; a loader that read to the end first would
  // never return.
  const SimulatedProfile endless = LoadSimulatedProfile("/dev/zero");
  EXPECT_FALSE(endless.Valid);
  EXPECT_EQ(endless.Error, "/dev/zero: goes on past 1 MiB, more than any profile holds: not read");
}

TEST(SimulatedProfileTest, ShippedProfilesLoad) {
  const struct {
    const char* File;
    uint8_t BytesPerAddress;
  } cases[] = {{"one-byte-units.json", 1}, {"two-byte-units.json", 2}};
  for (const auto& c : cases) {
    // The literals are joined at compile time, so PROFILES_DIR must be defined as a quoted string.
    const SimulatedProfile profile = LoadSimulatedProfile(std::string(PROFILES_DIR "/") + c.File);
    ASSERT_TRUE(profile.Valid) << profile.Error;
    EXPECT_EQ(profile.Config.BytesPerAddress, c.BytesPerAddress) << c.File;
    EXPECT_FALSE(profile.Config.Regions.empty()) << c.File;
  }
}

}  // namespace
