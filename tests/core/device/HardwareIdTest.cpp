/*
 * Checks the two halves of recognising a bootloader by its hardware id: building the text from the
 * USB numbers, and deciding whether a given text is the bootloader's. Each half runs through its
 * own table of named cases. The last test joins them by feeding built texts to the matcher, so a
 * change to the format on one side alone fails here.
 */
#include "core/device/HardwareId.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct BuildCase {
  const char* Name;
  uint16_t VendorId;
  uint16_t ProductId;
  uint16_t Release;
  std::optional<int> CompositeInterface;
  const char* Expected;
};

// gtest finds this by argument-dependent lookup and prints the case name in place of the raw bytes
// of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) {
  *os << c.Name;
}

// Numbers are padded upper-case hex, so interface 10 becomes MI_0A. Interface 0 still gives MI_00;
// only nullopt leaves the suffix out.
const BuildCase BuildCases[] = {
    {"Plain", 0x04D8, 0xC7A9, 0x0001, std::nullopt, "HID\\VID_04D8&PID_C7A9&REV_0001"},
    {"HexDigitsUpperCaseAndPadded", 0x00ab, 0x0f0e, 0x1234, std::nullopt,
     "HID\\VID_00AB&PID_0F0E&REV_1234"},
    {"CompositeInterface", 0x04D8, 0xC7A9, 0x0001, 0, "HID\\VID_04D8&PID_C7A9&REV_0001&MI_00"},
    {"CompositeInterfaceInHex", 0x046D, 0xC52B, 0x2411, 10,
     "HID\\VID_046D&PID_C52B&REV_2411&MI_0A"},
};

class BuildHardwareIdTest : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildHardwareIdTest, Text) {
  const BuildCase& c = GetParam();
  EXPECT_EQ(BuildHardwareId(c.VendorId, c.ProductId, c.Release, c.CompositeInterface), c.Expected);
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BuildHardwareIdTest, testing::ValuesIn(BuildCases),
                         [](const auto& param) { return std::string(param.param.Name); });

struct MatchCase {
  const char* Name;
  const char* FirstHardwareId;
  bool Matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.Name;
}

// Case does not matter, nor does the text before VID or after REV_0001. Vendor, product and
// revision all have to agree, and a revision cut to REV_000 is no match.
const MatchCase MatchCases[] = {
    {"UpperCaseAfterPrefixBeforeSuffixes", "HID\\VID_04D8&PID_C7A9&REV_0001&MI_00&Col01", true},
    {"SpelledLikeTheMatchText", "USB\\Vid_04d8&Pid_c7a9&rev_0001", true},
    {"MixedCase", "hid\\vId_04D8&pId_C7a9&ReV_0001", true},
    {"OtherRevision", "HID\\VID_04D8&PID_C7A9&REV_0002", false},
    {"OtherProduct", "HID\\VID_04D8&PID_003C&REV_0001", false},
    {"OtherVendor", "HID\\VID_04D9&PID_C7A9&REV_0001", false},
    {"CutShort", "HID\\VID_04D8&PID_C7A9&REV_000", false},
    {"Empty", "", false},
};

class MatchesBootloaderTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchesBootloaderTest, Rule) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(MatchesBootloader(c.FirstHardwareId), c.Matches) << c.FirstHardwareId;
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchesBootloaderTest, testing::ValuesIn(MatchCases),
                         [](const auto& param) { return std::string(param.param.Name); });

// What the hidapi backend builds for the bootloader must be what the rule looks for.
TEST(HardwareIdTest, BootloaderTextMatchesAlsoAsCompositeInterface) {
  EXPECT_TRUE(MatchesBootloader(BuildHardwareId(0x04D8, 0xC7A9, 0x0001, std::nullopt)));
  EXPECT_TRUE(MatchesBootloader(BuildHardwareId(0x04D8, 0xC7A9, 0x0001, 1)));
}

}  // namespace
