// The one check of a firmware manifest, against the table of manifests that the schema's test
// and the update page's test read too (tests/support/manifest-cases.json), so that the three
// cannot drift apart; what an accepted manifest reads as; outside input that is too large, no
// UTF-8 or nested deep; and the comparison of a device's map with the manifest's.

#include "core/run/FirmwareManifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// An unreadable table leaves the text empty and Json::parse throws, so the test fails instead of
// passing over no cases. A table without "cases" yields null here, which the caller's is_array()
// check catches.
Json Cases() {
  std::ifstream file(LOADER_MANIFEST_CASES, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return Json::parse(text)["cases"];
}

// The extra text lands between the digest's closing quote and the closing brace, so a further
// member must bring its own leading comma. Tests below search this text for "1.2" with its quotes
// and for XC-2; change either spelling and find() returns npos, which makes replace() throw.
std::string Minimal(const std::string& extra = {}) {
  return R"({"product": "XC-2", "version": "1.2", "file": "fw.hex", "sha256": ")" +
         std::string(64, 'a') + "\"" + extra + "}";
}

TEST(FirmwareManifestTest, TakesAndRefusesTheSharedTableOfManifests) {
  const Json cases = Cases();
  ASSERT_TRUE(cases.is_array());
  for (const Json& c : cases) {
    const std::string name = c["name"];
    // A case with "text" is passed on byte for byte, which allows input that dump() could not
    // write, such as broken JSON. The others are written out from their "manifest" value.
    const std::string text =
        c.contains("text") ? c["text"].get<std::string>() : c["manifest"].dump();
    const ManifestReading reading = ParseFirmwareManifest(text);
    EXPECT_EQ(reading.Manifest.has_value(), c["accepted"].get<bool>())
        << name << ": " << reading.Error;
    if (c["accepted"].get<bool>()) {
      EXPECT_EQ(reading.Error, "") << name;
    } else {
      // The table's error need only be the beginning of the parser's, so detail that follows it
      // may differ.
      EXPECT_TRUE(reading.Error.starts_with(c["error"].get<std::string>()))
          << name << ": " << reading.Error << "\ndoes not start with\n"
          << c["error"].get<std::string>();
    }
  }
}

TEST(FirmwareManifestTest, ReadsTheFieldsAsTheyAreMeant) {
  const std::string digest = "54A8D89B3DADBD6D671F3B3102D71DD17C1F506CACBBEB5CDD2271D8FB81EC90";
  // The input mixes the spellings a field may take: 28672.0 is 0x7000, 3145728 is 0x300000 and
  // "0xE" is 14. The digest goes in with capitals and must come out in small letters, and the
  // extra "$schema" member must not cause a refusal.
  const ManifestReading reading = ParseFirmwareManifest(
      R"({"$schema": "x", "product": "XC-2", "version": 1.2, "file": "release/fw.hex", "sha256": ")" +
      digest +
      R"(", "memoryMap": {"bytesPerPacket": 56, "bytesPerAddress": 2, "regions": [
          {"type": 1, "start": "0x1000", "length": 28672.0}, {"type": 3, "start": 3145728, "length": "0xE"}]}})");
  ASSERT_TRUE(reading.Manifest) << reading.Error;
  const FirmwareManifest& manifest = *reading.Manifest;
  EXPECT_EQ(manifest.Product, "XC-2");
  EXPECT_EQ(manifest.Version, "1.2");
  EXPECT_EQ(manifest.File, "release/fw.hex");
  EXPECT_EQ(manifest.Sha256, "54a8d89b3dadbd6d671f3b3102d71dd17c1f506cacbbeb5cdd2271d8fb81ec90");
  ASSERT_TRUE(manifest.MemoryMap);
  EXPECT_EQ(
      DescribeMemoryMap(*manifest.MemoryMap),
      "56 bytes per packet, 2 per address, type 1 at 0x1000, 0x7000 long; type 3 at 0x300000, "
      "0xe long");
  // A version written as a number is its text as the page's String() writes it.
  for (const auto& [written, text] : {std::pair{"2", "2"}, std::pair{"2.0", "2"},
                                      std::pair{"1.10", "1.1"}, std::pair{"-3", "-3"}}) {
    std::string manifestText = Minimal();
    // The five characters replaced are 1.2 and both its quotes, so the version stands in the JSON
    // as a bare number. As a number 1.10 equals 1.1, hence the lost zero.
    manifestText.replace(manifestText.find("\"1.2\""), 5, written);
    const ManifestReading number = ParseFirmwareManifest(manifestText);
    ASSERT_TRUE(number.Manifest) << written;
    EXPECT_EQ(number.Manifest->Version, text) << written;
  }
  EXPECT_FALSE(ParseFirmwareManifest(Minimal()).Manifest->MemoryMap);
}

// Outside input: refused with a reason, never a crash or an exception.
TEST(FirmwareManifestTest, RefusesTextTooLargeNoUtf8OrNestedDeep) {
  const std::string whole = Minimal();
  std::string largest = whole;
  // Blanks after the opening brace are JSON whitespace, so the manifest stays valid and grows to
  // exactly the limit. One more blank then puts it over, and size alone decides between the two
  // results.
  largest.insert(1, MaxManifestBytes - whole.size(), ' ');
  ASSERT_EQ(largest.size(), MaxManifestBytes);
  EXPECT_TRUE(ParseFirmwareManifest(largest).Manifest);
  largest.insert(1, " ");
  EXPECT_EQ(ParseFirmwareManifest(largest).Error, " is larger than 65536 bytes");

  std::string notUtf8 = Minimal();
  // The byte 0xFF occurs nowhere in UTF-8. It sits inside a quoted string, so the JSON around it
  // is well formed and only the encoding can be refused.
  notUtf8.replace(notUtf8.find("XC-2"), 4, "XC\xff");
  EXPECT_TRUE(ParseFirmwareManifest(notUtf8).Error.starts_with(" is not JSON ("));
  EXPECT_TRUE(ParseFirmwareManifest("").Error.starts_with(" is not JSON ("));
  EXPECT_TRUE(ParseFirmwareManifest(Minimal() + "x").Error.starts_with(" is not JSON ("));

  // Half the limit in opening and half in closing brackets is 32768 of each, exactly 65536 bytes.
  // The text passes the size check, so the nesting itself must be survived, in parsing and in
  // freeing what was parsed.
  const size_t depth = MaxManifestBytes / 2;
  EXPECT_EQ(ParseFirmwareManifest(std::string(depth, '[') + std::string(depth, ']')).Error,
            " holds a list, not an object with \"product\", \"version\", \"file\" and \"sha256\"");
  // The same depth trouble one level down, inside an otherwise good manifest; 40000 brackets plus
  // the minimal text stay below the limit. The errors start with a blank or with 's because they
  // read on from a name put before them.
  const std::string deepMap =
      Minimal(R"(, "memoryMap": )" + std::string(20000, '[') + std::string(20000, ']'));
  EXPECT_EQ(ParseFirmwareManifest(deepMap).Error, "'s \"memoryMap\" is not an object");
}

TEST(FirmwareManifestTest, ADeviceMapIsTheManifestsOnlyWhenEveryFieldIsTheSame) {
  const ExpectedMemoryMap expected{56, 1, {{1, 0x1000, 0x7000}, {3, 0x300000, 14}}};
  EXPECT_TRUE(SameMemoryMap(expected, expected));
  struct Case {
    const char* Name;
    ExpectedMemoryMap Device;
  };
  // Each row departs from the expected map in one respect, so a comparison that skipped that
  // field, the number of regions or their order would fail on the row that names it.
  const Case cases[] = {
      {"another packet size", {58, 1, {{1, 0x1000, 0x7000}, {3, 0x300000, 14}}}},
      {"another address unit", {56, 2, {{1, 0x1000, 0x7000}, {3, 0x300000, 14}}}},
      {"a region's type", {56, 1, {{2, 0x1000, 0x7000}, {3, 0x300000, 14}}}},
      {"a region's start", {56, 1, {{1, 0x1001, 0x7000}, {3, 0x300000, 14}}}},
      {"a region's length", {56, 1, {{1, 0x1000, 0x7000}, {3, 0x300000, 15}}}},
      {"a region fewer", {56, 1, {{1, 0x1000, 0x7000}}}},
      {"a region more", {56, 1, {{1, 0x1000, 0x7000}, {3, 0x300000, 14}, {2, 0, 1}}}},
      {"the regions in another order", {56, 1, {{3, 0x300000, 14}, {1, 0x1000, 0x7000}}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(SameMemoryMap(expected, c.Device)) << c.Name;

  MemoryMap device;
  device.BytesPerPacket = 56;
  device.BytesPerAddress = 1;
  device.RegionCount = 2;
  device.Regions[0] = {1, 0x1000, 0x7000};
  device.Regions[1] = {3, 0x300000, 14};
  // A slot past the count is no region of the map.
  device.Regions[2] = {2, 0, 1};
  EXPECT_TRUE(SameMemoryMap(expected, ExpectedMapOf(device)));
}

}  // namespace
