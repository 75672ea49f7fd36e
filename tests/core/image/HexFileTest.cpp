// The Intel HEX reader: field arithmetic, record placement, the two-byte-unit head rules, errors,
// text encodings and line ends, files and pipes.
#include "core/image/HexFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/image/MemoryMap.h"
#include "tests/support/HexWriter.h"

using namespace std::string_literals;

namespace {

using Bytes = std::vector<uint8_t>;

struct Region {
  uint32_t Start = 0;
  uint32_t Length = 0;
  bool HasBuffer = true;
};

// A map whose buffers are allocated and blank, as the reader finds them.
MemoryMap MakeMap(uint8_t bytesPerAddress, const std::vector<Region>& regions) {
  MemoryMap map;
  map.BytesPerAddress = bytesPerAddress;
  map.RegionCount = static_cast<uint8_t>(regions.size());
  for (size_t index = 0; index < regions.size(); ++index) {
    map.Regions[index] = {0, regions[index].Start, regions[index].Length};
  }
  EXPECT_TRUE(map.AllocateRegionBuffers());
  for (size_t index = 0; index < regions.size(); ++index) {
    if (!regions[index].HasBuffer) map.SetRegionBuffer(static_cast<uint8_t>(index), nullptr, 0);
  }
  return map;
}

std::vector<Bytes> Buffers(const MemoryMap& map) {
  std::vector<Bytes> buffers;
  for (uint8_t index = 0; index < RegionSlots; ++index) {
    const std::span<uint8_t> buffer = map.GetRegionBuffer(index);
    buffers.emplace_back(buffer.begin(), buffer.end());
  }
  return buffers;
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

HexLoadResult LoadText(const std::string& text, MemoryMap& map) {
  return LoadHexText(AsBytes(text), map);
}

// ---------------------------------------------------------------------------------------------

TEST(HexToIntTest, ComputesFieldValues) {
  const struct {
    std::string Text;
    uint32_t Value;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"7", 7},
      {"FF", 0xFF},
      {"ff", 0xFF},
      {"1A2b", 0x1A2B},
      {"12345678", 0x12345678},
      {"FFFFFFFF", 0xFFFFFFFF},
      // Only the last eight characters count.
      {"123456789", 0x23456789},
      {"FFFFFFFFFFFF", 0xFFFFFFFF},
      // Any other character: its signed 8-bit code minus 48, modulo 65536.
      {" ", 65520},
      {"G", 23},
      {"g", 55},
      {"0G", 23},
      {"G0", 23 * 16},
      {":", 10},
      {"/", 65535},
      {"\x80", 65360},
      {"\xFF", 65487},
      {"  ", 65520 * 16 + 65520},
      // The weights wrap at 2^32 too.
      {"G0000000", 0x70000000},
      {" 0000000", 0},
      {"GGGGGGGG", 0x88888887},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(HexToInt(testCase.Text), testCase.Value) << '"' << testCase.Text << '"';
  }
}

TEST(HexLoadErrorTextTest, GivesTheBoxTexts) {
  EXPECT_STREQ(HexLoadErrorText(hrLoaded), "");
  EXPECT_STREQ(HexLoadErrorText(hrCannotOpen), "Unable to open Hex file.");
  EXPECT_STREQ(HexLoadErrorText(hrLineError), "Hex file error (1).");
  EXPECT_STREQ(HexLoadErrorText(hrChecksumError), "Hex file checksum error (2).");
}

// ---------------------------------------------------------------------------------------------
// Records and what they leave in the buffers: every byte of every buffer is compared, so a
// stray write anywhere shows.

struct Patch {
  size_t RegionIndex;
  uint32_t Offset;
  Bytes Data;
};

struct LoadCase {
  const char* Name;
  uint8_t BytesPerAddress;
  std::vector<Region> Regions;
  std::string Text;
  HexLoadResult Result;
  std::vector<Patch> Patches;  // on the blank buffers
};

// Names the case in test output (and keeps raw bytes out of the test names ctest lists).
void PrintTo(const LoadCase& testCase, std::ostream* out) {
  *out << testCase.Name;
}

const std::vector<Region> OneRegion = {{0, 0x100}};
const std::vector<Region> HeadRegions = {{0, 0x100}, {0x1400, 0x100}};

const LoadCase LoadCases[] = {
    // Lines and reading.
    {"EmptyFile", 1, OneRegion, "", hrLoaded, {}},
    {"BlankLinesOnly", 1, OneRegion, " \r\n\t\n\n\r\x01\x1F ", hrLoaded, {}},
    {"DataRecord", 1, OneRegion, ":0400100001020304E2\n", hrLoaded, {{0, 0x10, {1, 2, 3, 4}}}},
    {"LowerCaseDigits",
     1,
     OneRegion,
     ":04001000aabbccddde\n",
     hrLoaded,
     {{0, 0x10, {0xAA, 0xBB, 0xCC, 0xDD}}}},
    {"BlanksAroundTheRecord",
     1,
     OneRegion,
     " \t :0400100001020304E2\t \n",
     hrLoaded,
     {{0, 0x10, {1, 2, 3, 4}}}},
    {"CharactersAfterTheChecksumIgnored",
     1,
     OneRegion,
     ":0400100001020304E2zz;\n",
     hrLoaded,
     {{0, 0x10, {1, 2, 3, 4}}}},
    {"ColonOnly", 1, OneRegion, ":\n", hrLoaded, {}},
    {"EndRecordDoesNotStopReading",
     1,
     OneRegion,
     ":00000001FF\n:01002000558A\n",
     hrLoaded,
     {{0, 0x20, {0x55}}}},
    {"OtherTypesIgnoredWithoutSegmentBase",
     1,
     OneRegion,
     ":020000021000EC\n:0400000300001000E9\n:0400000500000100F6\n:0000000AF6\n"
     ":01003000557A\n",
     hrLoaded,
     {{0, 0x30, {0x55}}}},

    // Fields taken as far as the line reaches; empty fields are 0.
    {"DataBeyondTheLineIsZero", 1, OneRegion, ":FF000100", hrLoaded, {{0, 1, Bytes(0xFF, 0x00)}}},
    {"HalfByteAtTheLineEnd", 1, OneRegion, ":0200EF00F", hrLoaded, {{0, 0xEF, {0x0F, 0x00}}}},
    {"BlanksAfterAShortLineTrimmed",
     1,
     OneRegion,
     ":0200EF00F \t\x01\n",
     hrLoaded,
     {{0, 0xEF, {0x0F, 0x00}}}},
    // "G0" is 368: its low eight bits are stored, all of it enters the checksum.
    {"NonHexDigitsTakeTheirArithmetic",
     1,
     OneRegion,
     ":01000000G08F\n",
     hrLoaded,
     {{0, 0, {0x70}}}},
    // "G000" is 0x17000: the address field is not cut to 16 bits.
    {"NonHexAddressBeyond16Bits",
     1,
     {{0x17000, 0x10}},
     ":01G00000553A\n",
     hrLoaded,
     {{0, 0, {0x55}}}},
    {"NonHexTypeIsNoDataRecord", 1, OneRegion, ":010000G0AAE5\n", hrLoaded, {}},

    // Errors: reading stops, the lines before stay.
    {"MissingColon", 1, OneRegion, "00000001FF\n", hrLineError, {}},
    {"LineErrorKeepsEarlierLines",
     1,
     OneRegion,
     ":01000000AA55\n X\n:01000100BB43\n",
     hrLineError,
     {{0, 0, {0xAA}}}},
    {"ChecksumErrorKeepsEarlierLines",
     1,
     OneRegion,
     ":01000000AA55\n:01000100BB44\n:01000200CC31\n",
     hrChecksumError,
     {{0, 0, {0xAA}}}},
    {"ChecksumOfIgnoredTypesChecked",
     1,
     OneRegion,
     ":00000001FE\n:01002000558A\n",
     hrChecksumError,
     {}},
    {"ChecksumFieldAboveAByteNeverMatches", 1, OneRegion, ":00000000G0\n", hrChecksumError, {}},

    // Addresses.
    {"UpperAddress",
     1,
     {{0x10000, 0x100}},
     ":020000040001F9\n:0100050011E9\n",
     hrLoaded,
     {{0, 5, {0x11}}}},
    {"UpperAddressKeptUntilTheNext",
     1,
     {{0, 0x100}, {0x10000, 0x100}},
     ":020000040001F9\n:0100050011E9\n:01002000AB34\n:020000040000FA\n:0100050011E9\n",
     hrLoaded,
     {{1, 5, {0x11}}, {1, 0x20, {0xAB}}, {0, 5, {0x11}}}},
    {"UpperAddressFromTheWholeDataField",
     1,
     {{0x20000, 0x10}},
     ":0400000400010002F5\n:0100050011E9\n",
     hrLoaded,
     {{0, 5, {0x11}}}},
    {"AddressesAreExactAbove32Bits",
     1,
     {{0xFFFFFFF0, 0x10}},
     ":02000004FFFFFC\n:02FFFF00A1A2BD\n",
     hrLoaded,
     {{0, 0xF, {0xA1, 0xA2}}}},
    {"RegionEndAbove32Bits",
     4,
     {{0x3FFFFFFF, 2}},
     ":02000004FFFFFC\n:02FFFE00A1A2BE\n",
     hrLoaded,
     {{0, 2, {0xA1, 0xA2}}}},
    {"RegionBeginAbove32Bits", 4, {{0x40000000, 4}}, ":0100000000FF\n", hrLoaded, {}},
    {"FourBytesPerAddress", 4, {{0x100, 4}}, ":0104040055A2\n", hrLoaded, {{0, 4, {0x55}}}},

    // Regions.
    {"RecordRunsIntoTheSpareUnitOnly",
     1,
     {{0, 0x20}},
     ":10001800000102030405060708090A0B0C0D0E0F60\n",
     hrLoaded,
     {{0, 0x18, {0, 1, 2, 3, 4, 5, 6, 7, 8}}}},
    {"RecordAtTheSpareUnitDropped", 1, {{0, 0x10}}, ":01001000AA45\n", hrLoaded, {}},
    {"RecordStartingOutsideEveryRegionDropped",
     1,
     {{0x10, 0x10}},
     ":100008001112131415161718191A1B1C1D1E1F2060\n",
     hrLoaded,
     {}},
    {"FirstRegionInIndexOrderWins",
     1,
     {{0x20, 0x20}, {0, 0x100}},
     ":01003000C30C\n:01000000AA55\n",
     hrLoaded,
     {{0, 0x10, {0xC3}}, {1, 0, {0xAA}}}},
    {"NoCarryIntoTheNextRegion",
     1,
     {{0, 0x10}, {0x11, 0x10}},
     ":08000C00C0C1C2C3C4C5C6C7D0\n",
     hrLoaded,
     {{0, 0x0C, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4}}}},
    {"RegionWithoutBufferHoldsNothing",
     1,
     {{0, 0x100, false}, {0, 0x100}},
     ":0400100001020304E2\n",
     hrLoaded,
     {{1, 0x10, {1, 2, 3, 4}}}},
    {"ZeroBytesPerAddressHoldsNothing", 0, OneRegion, ":0400100001020304E2\n", hrLoaded, {}},
    {"NoRegions", 1, {}, ":0400100001020304E2\n", hrLoaded, {}},

    // Two bytes per address unit: the head of the image.
    {"HeadRewrittenAndCopied",
     2,
     HeadRegions,
     ":080000000002040000000000F2\n",
     hrLoaded,
     {{0, 0, {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {1, 0, {0x00, 0x02, 0x04, 0x00, 0x00, 0x00}}}},
    {"HeadCopyKeptAgainstTheFile",
     2,
     HeadRegions,
     ":080000000002040000000000F2\n:0828000011223344556677886C\n",
     hrLoaded,
     {{0, 0, {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {1, 0, {0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x77, 0x88}}}},
    {"HeadCopyWhateverTheRecordOrder",
     2,
     HeadRegions,
     ":0828000011223344556677886C\n:080000000002040000000000F2\n",
     hrLoaded,
     {{0, 0, {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {1, 0, {0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x77, 0x88}}}},
    {"HeadRecordRunsOn",
     2,
     HeadRegions,
     ":080000000102030405060708D4\n",
     hrLoaded,
     {{0, 0, {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x07, 0x08}},
      {1, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}}},
    // The head bytes go to the record's own byte positions, not to the bytes' addresses.
    {"HeadRecordFromAddressTwo",
     2,
     HeadRegions,
     ":040002001122334450\n",
     hrLoaded,
     {{0, 0, {0x04, 0x00, 0x00, 0x00}}, {1, 2, {0x11, 0x22, 0x33, 0x44}}}},
    // Byte 0 keeps its 0x00: the file's bytes at addresses 3 to 5 are not stored there.
    {"HeadRecordFromAddressThree",
     2,
     HeadRegions,
     ":0300030011223394\n",
     hrLoaded,
     {{0, 0, {0x00, 0x00, 0x00}}, {1, 3, {0x11, 0x22, 0x33}}}},
    {"HeadWithoutCopyRegion",
     2,
     OneRegion,
     ":080000000102030405060708D4\n",
     hrLoaded,
     {{0, 0, {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x07, 0x08}}}},
    {"HeadCopyIntoAShortRegion",
     2,
     {{0, 0x100}, {0x1400, 1}},
     ":080000000102030405060708D4\n",
     hrLoaded,
     {{0, 0, {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x07, 0x08}}, {1, 0, {0x01, 0x02, 0x03, 0x04}}}},
    {"HeadCopyIntoEveryCopyRegion",
     2,
     {{0, 0x100}, {0x1400, 0x10}, {0x1400, 0x10}},
     ":080000000102030405060708D4\n",
     hrLoaded,
     {{0, 0, {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x07, 0x08}},
      {1, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
      {2, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}}},
    {"HeadRecordOutsideEveryRegionDropped",
     2,
     {{0x10, 0x100}, {0x1400, 0x100}},
     ":080000000102030405060708D4\n",
     hrLoaded,
     {}},
    {"KeptBytesSkippedMidRecord",
     2,
     {{0x13FF, 0x10}},
     ":0A27FE00A0A1A2A3A4A5A6A7A8A964\n",
     hrLoaded,
     {{0, 0, {0xA0, 0xA1}}, {0, 8, {0xA8, 0xA9}}}},
    {"PadBytesTakeData",
     2,
     OneRegion,
     ":0400100001020304E2\n",
     hrLoaded,
     {{0, 0x10, {1, 2, 3, 4}}}},
    {"OneBytePerAddressHasNoHead",
     1,
     {{0, 0x3000}, {0x1400, 0x100}},
     ":080000000102030405060708D4\n:0828000011223344556677886C\n",
     hrLoaded,
     {{0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0, 0x2800, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}}},
};

class HexLoadCaseTest : public testing::TestWithParam<LoadCase> {};

TEST_P(HexLoadCaseTest, LeavesTheExpectedBuffers) {
  const LoadCase& testCase = GetParam();
  MemoryMap map = MakeMap(testCase.BytesPerAddress, testCase.Regions);
  std::vector<Bytes> expected = Buffers(map);
  for (const Patch& patch : testCase.Patches) {
    Bytes& buffer = expected.at(patch.RegionIndex);
    ASSERT_LE(patch.Offset + patch.Data.size(), buffer.size());
    std::copy(patch.Data.begin(), patch.Data.end(), buffer.begin() + patch.Offset);
  }

  EXPECT_EQ(LoadText(testCase.Text, map), testCase.Result);
  EXPECT_EQ(Buffers(map), expected);
}

INSTANTIATE_TEST_SUITE_P(Records, HexLoadCaseTest, testing::ValuesIn(LoadCases),
                         [](const testing::TestParamInfo<LoadCase>& param) {
                           return std::string(param.param.Name);
                         });

TEST(HexLoadTest, RegionCountAboveTheSlotsUsesTheSixSlots) {
  MemoryMap map = MakeMap(1, {{0, 0x10}, {0, 0x10}, {0, 0x10}, {0, 0x10}, {0, 0x10}, {0x20, 4}});
  map.RegionCount = 200;
  EXPECT_EQ(LoadText(":01002000AB34\n:01004000AB14\n", map), hrLoaded);
  EXPECT_EQ(map.GetRegionBuffer(5)[0], 0xAB);
}

// ---------------------------------------------------------------------------------------------
// Encodings and line ends: the same records read the same way in every form.

std::string Utf8(const std::string& latin1) {
  std::string text;
  for (const unsigned char character : latin1) {
    if (character < 0x80) {
      text += static_cast<char>(character);
    } else {
      text += static_cast<char>(0xC0 | (character >> 6));
      text += static_cast<char>(0x80 | (character & 0x3F));
    }
  }
  return text;
}

std::string Utf16(const std::u16string& text, bool bigEndian) {
  std::string bytes;
  for (const char16_t unit : text) {
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

std::u16string Widen(const std::string& latin1) {
  std::u16string text;
  for (const unsigned char character : latin1) text += static_cast<char16_t>(character);
  return text;
}

const std::string Utf8Bom = "\xEF\xBB\xBF";
const std::string Utf16LeBom = "\xFF\xFE";
const std::string Utf16BeBom = "\xFE\xFF";

// Records that land in every byte of their own, one of them with a Latin-1 character: "0\xE9"
// is 65465, whose low byte 0xB9 is stored.
const std::vector<std::string> EncodedLines = {
    ":0400100001020304E2",
    "",
    "  :010010000\xE9\x33\x36",  // '3' and '6' escaped: "\xE936" would be one escape
    ":020000040000FA",
    ":00000001FF",
    ":01002000AB34",
};

TEST(HexLoadTest, EncodingsAndLineEndsReadAlike) {
  MemoryMap reference = MakeMap(1, OneRegion);
  std::string plain;
  for (const std::string& line : EncodedLines) plain += line + "\n";
  ASSERT_EQ(LoadText(plain, reference), hrLoaded);
  ASSERT_EQ(reference.GetRegionBuffer(0)[0x10], 0xB9);
  ASSERT_EQ(reference.GetRegionBuffer(0)[0x20], 0xAB);

  const struct {
    const char* Name;
    const char* Break;
  } lineEnds[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}, {"LFCR", "\n\r"}};
  for (const auto& lineEnd : lineEnds) {
    for (const bool finalBreak : {true, false}) {
      std::string latin1;
      for (size_t index = 0; index < EncodedLines.size(); ++index) {
        latin1 += EncodedLines[index];
        if (finalBreak || index + 1 < EncodedLines.size()) latin1 += lineEnd.Break;
      }
      const struct {
        const char* Name;
        std::string Bytes;
      } forms[] = {
          {"8-bit", latin1},
          {"UTF-8", Utf8Bom + Utf8(latin1)},
          {"UTF-16LE", Utf16LeBom + Utf16(Widen(latin1), false)},
          {"UTF-16BE", Utf16BeBom + Utf16(Widen(latin1), true)},
      };
      for (const auto& form : forms) {
        MemoryMap map = MakeMap(1, OneRegion);
        EXPECT_EQ(LoadText(form.Bytes, map), hrLoaded) << form.Name << ' ' << lineEnd.Name;
        EXPECT_EQ(Buffers(map), Buffers(reference))
            << form.Name << ' ' << lineEnd.Name << (finalBreak ? " final break" : "");
      }
    }
  }
}

// Characters without an 8-bit form stand in the data field, where every "?" counts 15 and moves
// the later fields: ":01001000?0FF" stores 0xF0 at 0x10 and ":02001000???0FF" stores FF F0, and
// any other count of "?" gives a checksum error.
TEST(HexLoadTest, CharactersWithoutAnEightBitFormBecomeOneQuestionMarkEach) {
  const std::string before = ":01001000";
  const std::string after = "0FF\r\n";
  const std::string beforeThree = ":02001000";
  const struct {
    const char* Name;
    std::string Text;
    Bytes Stored;
  } cases[] = {
      {"8-bit", before + "?" + after, {0xF0}},
      {"8-bit, three", beforeThree + "???" + after, {0xFF, 0xF0}},
      {"UTF-8 euro sign", Utf8Bom + before + "\xE2\x82\xAC" + after, {0xF0}},
      {"UTF-8 four bytes", Utf8Bom + before + "\xF0\x9F\x98\x80" + after, {0xF0}},
      {"UTF-8 truncated", Utf8Bom + before + "\xE2\x82" + after, {0xF0}},
      {"UTF-8 stray continuation", Utf8Bom + before + "\x80" + after, {0xF0}},
      {"UTF-8 overlong lead", Utf8Bom + before + "\xC1" + after, {0xF0}},
      {"UTF-8 overlong three bytes", Utf8Bom + beforeThree + "\xE0\x80\xAF" + after, {0xFF, 0xF0}},
      {"UTF-8 surrogate", Utf8Bom + beforeThree + "\xED\xA0\x80" + after, {0xFF, 0xF0}},
      {"UTF-8 above U+10FFFF", Utf8Bom + beforeThree + "\xF4\x90\x80" + after, {0xFF, 0xF0}},
      {"UTF-16LE euro sign",
       Utf16LeBom + Utf16(Widen(before) + u"\u20AC" + Widen(after), false),
       {0xF0}},
      {"UTF-16BE surrogate pair",
       Utf16BeBom + Utf16(Widen(before) + u"\U0001F600" + Widen(after), true),
       {0xF0}},
      {"UTF-16LE lone surrogate",
       Utf16LeBom +
           Utf16(Widen(before) + std::u16string(1, char16_t{0xD800}) + Widen(after), false),
       {0xF0}},
  };
  for (const auto& testCase : cases) {
    MemoryMap map = MakeMap(1, OneRegion);
    EXPECT_EQ(LoadText(testCase.Text, map), hrLoaded) << testCase.Name;
    const std::span<uint8_t> stored = map.GetRegionBuffer(0).subspan(0x10, testCase.Stored.size());
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), testCase.Stored) << testCase.Name;
  }
}

TEST(HexLoadTest, NulEndsTheText) {
  const std::string first = ":01000000AA55";
  const std::string second = ":01000100BB43\n";
  const struct {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"8-bit", first + "\n\0"s + second + "junk\n"},
      {"8-bit within a line", first + "\0"s + second},
      {"UTF-8", Utf8Bom + first + "\n\0"s + second + "junk\n"},
      {"UTF-16LE", Utf16LeBom + Utf16(Widen(first + "\n\0"s + second + "junk\n"), false)},
      {"UTF-16BE", Utf16BeBom + Utf16(Widen(first + "\n\0"s + second + "junk\n"), true)},
  };
  for (const auto& testCase : cases) {
    MemoryMap map = MakeMap(1, OneRegion);
    EXPECT_EQ(LoadText(testCase.Bytes, map), hrLoaded) << testCase.Name;
    EXPECT_EQ(map.GetRegionBuffer(0)[0], 0xAA) << testCase.Name;
    EXPECT_EQ(map.GetRegionBuffer(0)[1], 0xFF) << testCase.Name;
  }
}

TEST(HexLoadTest, ByteOrderMarksAlone) {
  for (const std::string& bytes : {Utf8Bom, Utf16LeBom, Utf16BeBom, Utf16LeBom + ":"}) {
    MemoryMap map = MakeMap(1, OneRegion);
    const std::vector<Bytes> blank = Buffers(map);
    EXPECT_EQ(LoadText(bytes, map), hrLoaded);
    EXPECT_EQ(Buffers(map), blank);
  }
  // Without a mark, a UTF-16 text is 8-bit text whose second character is a NUL.
  MemoryMap map = MakeMap(1, OneRegion);
  EXPECT_EQ(LoadText(Utf16(u"X", false), map), hrLineError);
}

// ---------------------------------------------------------------------------------------------
// Files.

class HexFileTest : public testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() /
             ("hexfiletest-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = (Folder / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path Folder;
};

TEST_F(HexFileTest, CannotOpenStoresNothing) {
  MemoryMap map = MakeMap(1, OneRegion);
  const std::vector<Bytes> blank = Buffers(map);
  EXPECT_EQ(LoadHexImage((Folder / "missing.hex").string(), map), hrCannotOpen);
  EXPECT_EQ(LoadHexImage(Folder.string(), map), hrCannotOpen);  // a folder reads as an error
  EXPECT_EQ(LoadHexImage("", map), hrCannotOpen);
  EXPECT_EQ(Buffers(map), blank);
}

TEST_F(HexFileTest, ReadsLikeTheTextInMemory) {
  const std::string text = Utf8Bom + ":0400100001020304E2\r\n:01000000AA55\r\nX\r\n";
  MemoryMap fromMemory = MakeMap(1, OneRegion);
  MemoryMap fromFile = MakeMap(1, OneRegion);
  EXPECT_EQ(LoadText(text, fromMemory), hrLineError);
  EXPECT_EQ(LoadHexImage(Write("some.hex", text), fromFile), hrLineError);
  EXPECT_EQ(Buffers(fromFile), Buffers(fromMemory));
  EXPECT_EQ(fromFile.GetRegionBuffer(0)[0], 0xAA);

  EXPECT_EQ(LoadHexImage(Write("empty.hex", ""), fromFile), hrLoaded);
}

#ifdef _WIN32
// `wide` in the system's ANSI code page, the 8-bit form the loader keeps file names in; empty
// when the code page has no exact spelling of it.
std::string AnsiName(const std::wstring& wide) {
  BOOL inexact = FALSE;
  const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0,
                                         nullptr, &inexact);
  std::string text(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, text.data(), size, nullptr,
                        &inexact);
  if (size == 0 || inexact) return {};
  text.resize(static_cast<size_t>(size) - 1);
  return text;
}

// A name with spaces and a letter of the code page opens by its 8-bit form; a name the code
// page cannot spell has no 8-bit form to open it by, and reads as a file that cannot be opened.
TEST_F(HexFileTest, OpensByTheAnsiName) {
  if (::GetACP() == CP_UTF8) GTEST_SKIP() << "every name has an 8-bit form in UTF-8";
  const std::string text = ":01000000AA55\r\n";
  const std::wstring spellable = Folder.wstring() + L"\\Appware image \u00e9.hex";
  std::ofstream(std::filesystem::path(spellable), std::ios::binary) << text;
  const std::string spellableAnsi = AnsiName(spellable);
  if (spellableAnsi.empty()) GTEST_SKIP() << "the code page has no e acute";
  MemoryMap map = MakeMap(1, OneRegion);
  EXPECT_EQ(LoadHexImage(spellableAnsi, map), hrLoaded);
  EXPECT_EQ(map.GetRegionBuffer(0)[0], 0xAA);

  const std::wstring unspellable = Folder.wstring() + L"\\Appware \U0001F600.hex";
  std::ofstream(std::filesystem::path(unspellable), std::ios::binary) << text;
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(unspellable)));
  ASSERT_EQ(AnsiName(unspellable), "");
  // What a caller gets when it converts the name anyway: the system's default character.
  BOOL inexact = FALSE;
  char lossy[MAX_PATH] = {};
  ::WideCharToMultiByte(CP_ACP, 0, unspellable.c_str(), -1, lossy, MAX_PATH, nullptr, &inexact);
  MemoryMap other = MakeMap(1, OneRegion);
  EXPECT_EQ(LoadHexImage(lossy, other), hrCannotOpen);
}
#else
// A pipe has no size to go by; its reads return what has come so far: here 2.4 MB in all.
TEST_F(HexFileTest, ReadsAPipe) {
  const std::string path = (Folder / "pipe.hex").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string text;
  for (int line = 0; line < 120000; ++line) text += ":0400100001020304E2\n";
  text += ":01000000AA55\n";
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << text; });
  MemoryMap map = MakeMap(1, OneRegion);
  const HexLoadResult result = LoadHexImage(path, map);
  writer.join();
  EXPECT_EQ(result, hrLoaded);
  EXPECT_EQ(map.GetRegionBuffer(0)[0], 0xAA);
  EXPECT_EQ(map.GetRegionBuffer(0)[0x13], 0x04);
}
#endif

// ---------------------------------------------------------------------------------------------
// Streaming: the text reaches the reader in pieces, as reads of a pipe return it, and passes
// through one buffer of fixed size.

// Hands out `text` in pieces of the given sizes, the last size repeating; then the end.
HexByteSource Pieces(std::string text, std::vector<size_t> sizes) {
  return [text = std::move(text), sizes = std::move(sizes), position = size_t{0},
          piece = size_t{0}](std::span<uint8_t> room) mutable -> ptrdiff_t {
    const size_t size = sizes[std::min(piece++, sizes.size() - 1)];
    const size_t count = std::min({size, room.size(), text.size() - position});
    std::copy_n(text.begin() + static_cast<ptrdiff_t>(position), count, room.begin());
    position += count;
    return static_cast<ptrdiff_t>(count);
  };
}

// Every case of the table, cut into two pieces at every place, and in pieces of one byte:
// records, blanks and line ends cut anywhere read as when whole.
class HexStreamCaseTest : public testing::TestWithParam<LoadCase> {};

TEST_P(HexStreamCaseTest, ReadInPiecesLeavesTheExpectedBuffers) {
  const LoadCase& testCase = GetParam();
  std::vector<Bytes> expected = Buffers(MakeMap(testCase.BytesPerAddress, testCase.Regions));
  for (const Patch& patch : testCase.Patches) {
    std::copy(patch.Data.begin(), patch.Data.end(),
              expected.at(patch.RegionIndex).begin() + patch.Offset);
  }
  std::vector<std::vector<size_t>> cuts = {{1}};
  for (size_t cut = 1; cut < testCase.Text.size(); ++cut) cuts.push_back({cut, SIZE_MAX});
  for (const std::vector<size_t>& sizes : cuts) {
    MemoryMap map = MakeMap(testCase.BytesPerAddress, testCase.Regions);
    EXPECT_EQ(LoadHexStream(Pieces(testCase.Text, sizes), map), testCase.Result)
        << "first piece " << sizes[0];
    EXPECT_EQ(Buffers(map), expected) << "first piece " << sizes[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Records, HexStreamCaseTest, testing::ValuesIn(LoadCases),
                         [](const testing::TestParamInfo<LoadCase>& param) {
                           return std::string(param.param.Name);
                         });

// A random image as HEX with CR LF line ends, some hundred KiB: reads cut records and line
// ends wherever the pieces end, and the buffer is refilled many times over.
TEST(HexStreamTest, RecordsAndLineEndsAcrossRefills) {
  std::mt19937 random(18);
  std::uniform_int_distribution<int> byte(0, 255);
  HexImage image{{0x1000, Bytes(0x28000)}};
  for (uint8_t& value : image.begin()->second) value = static_cast<uint8_t>(byte(random));
  const std::string text = HexText(image);
  ASSERT_GT(text.size(), size_t{256} << 10);

  const std::vector<Region> regions = {{0x1000, 0x28000}};
  Bytes expected = Buffers(MakeMap(1, regions))[0];
  std::copy(image.begin()->second.begin(), image.begin()->second.end(), expected.begin());

  const std::vector<size_t> pieceSizes[] = {{1},  {2},    {3},     {7},
                                            {45}, {4093}, {65537}, {100, 1, 70000}};
  for (const std::vector<size_t>& sizes : pieceSizes) {
    MemoryMap map = MakeMap(1, regions);
    EXPECT_EQ(LoadHexStream(Pieces(text, sizes), map), hrLoaded) << "pieces of " << sizes[0];
    EXPECT_TRUE(Buffers(map)[0] == expected) << "pieces of " << sizes[0];
  }
  // The same as UTF-16: every character takes two bytes, which the pieces cut apart too.
  const std::string wide = Utf16LeBom + Utf16(Widen(text), false);
  for (const std::vector<size_t>& sizes : {std::vector<size_t>{1}, std::vector<size_t>{4093}}) {
    MemoryMap map = MakeMap(1, regions);
    EXPECT_EQ(LoadHexStream(Pieces(wide, sizes), map), hrLoaded)
        << "UTF-16, pieces of " << sizes[0];
    EXPECT_TRUE(Buffers(map)[0] == expected) << "UTF-16, pieces of " << sizes[0];
  }
}

TEST(HexStreamTest, TheLastLineNeedsNoLineEnd) {
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"8-bit", ":0400100001020304E2\r\n:01000000AA55"},
      {"UTF-8", Utf8Bom + ":0400100001020304E2\r\n:01000000AA55"},
      {"UTF-16BE", Utf16BeBom + Utf16(u":0400100001020304E2\r\n:01000000AA55", true)},
      // An odd last byte is no character.
      {"UTF-16LE, odd byte",
       Utf16LeBom + Utf16(u":0400100001020304E2\n:01000000AA55", false) + "1"},
  };
  for (const auto& testCase : cases) {
    for (const size_t pieceSize : {size_t{1}, size_t{5}, SIZE_MAX}) {
      MemoryMap map = MakeMap(1, OneRegion);
      EXPECT_EQ(LoadHexStream(Pieces(testCase.Text, {pieceSize}), map), hrLoaded) << testCase.Name;
      EXPECT_EQ(map.GetRegionBuffer(0)[0], 0xAA) << testCase.Name << ", pieces of " << pieceSize;
      EXPECT_EQ(map.GetRegionBuffer(0)[0x13], 0x04) << testCase.Name;
    }
  }
}

// Characters of several bytes, cut apart by the pieces, read as when whole.
TEST(HexStreamTest, EncodedCharactersCutAnywhere) {
  const std::string before = ":01001000";
  const std::string after = "0FF\r\n:01002000AB34";
  const std::string texts[] = {
      Utf8Bom + before + "\xE2\x82\xAC" + after,
      Utf8Bom + before + "\xF0\x9F\x98\x80" + after,
      Utf8Bom + before + "\xE2\x82" + after,  // truncated: one '?'
      Utf8Bom + ":01001000" + Utf8("0\xE9") + "\r\n:01001000AB44",
      Utf16BeBom + Utf16(Widen(before) + u"\U0001F600" + Widen(after), true),
      Utf16LeBom + Utf16(Widen(before) + std::u16string(1, char16_t{0xD800}) + Widen(after), false),
      Utf16LeBom + Utf16(Widen(before) + u"\u20AC" + Widen(after), false) + "=",  // odd byte
  };
  for (const std::string& text : texts) {
    MemoryMap whole = MakeMap(1, OneRegion);
    const HexLoadResult result = LoadText(text, whole);
    std::vector<std::vector<size_t>> cuts = {{1}};
    for (size_t cut = 1; cut < text.size(); ++cut) cuts.push_back({cut, SIZE_MAX});
    for (const std::vector<size_t>& sizes : cuts) {
      MemoryMap map = MakeMap(1, OneRegion);
      EXPECT_EQ(LoadHexStream(Pieces(text, sizes), map), result) << "first piece " << sizes[0];
      EXPECT_EQ(Buffers(map), Buffers(whole)) << "first piece " << sizes[0];
    }
  }
}

// After a NUL the reader asks for nothing more, so an endless input ends there.
TEST(HexStreamTest, NulEndsTheReading) {
  const std::string record = ":01000000AA55\r\n";
  const struct {
    const char* Name;
    std::string BeforeNul;
    std::string Nul;
  } cases[] = {
      {"8-bit, own line", record, "\0"s},
      {"8-bit, within a line", ":01000000AA55", "\0:01000100BB43"s},
      {"UTF-8", Utf8Bom + record, "\0"s},
      {"UTF-16LE", Utf16LeBom + Utf16(Widen(record), false), "\0\0"s},
      {"UTF-16BE, within a line", Utf16BeBom + Utf16(u":01000000AA55", true), "\0\0\0:"s},
  };
  for (const auto& testCase : cases) {
    int reads = 0;
    const HexByteSource endless = [&](std::span<uint8_t> room) -> ptrdiff_t {
      const std::string& piece = ++reads == 1 ? testCase.BeforeNul : testCase.Nul;
      if (reads > 2) {
        ADD_FAILURE() << testCase.Name << ": read on after the NUL";
        return -1;
      }
      std::copy(piece.begin(), piece.end(), room.begin());
      return static_cast<ptrdiff_t>(piece.size());
    };
    MemoryMap map = MakeMap(1, OneRegion);
    EXPECT_EQ(LoadHexStream(endless, map), hrLoaded) << testCase.Name;
    EXPECT_EQ(map.GetRegionBuffer(0)[0], 0xAA) << testCase.Name;
    EXPECT_EQ(map.GetRegionBuffer(0)[1], 0xFF) << testCase.Name;
  }
}

// A line longer than the reader's buffer reads as it always has: only its first characters
// can hold fields (through the checksum of the largest byte count that two characters give,
// 17 * 65535 with "//"), and its trailing blanks are trimmed wherever they begin.
TEST(HexStreamTest, LinesLongerThanTheBuffer) {
  const std::string manyBlanks(size_t{3} << 20, ' ');
  const std::string manyTabs(size_t{3} << 20, '\t');
  const std::string manyX(size_t{3} << 20, 'x');
  // Byte count "//" (1114095), address 0, type 0, that many zero bytes: the checksum is 0x11.
  // Appended, not "..." + std::string: GCC 12 warns falsely (-Wrestrict) about that in Release.
  std::string longestRecord = ":" "//0000" "00";
  longestRecord.append(size_t{2} * 1114095, '0');
  const std::string next = "\n:01000100BB43\n";
  Bytes zeros(0x101, 0x00);
  zeros[1] = 0xBB;
  const struct {
    const char* Name;
    std::string Text;
    HexLoadResult Result;
    Bytes Stored;  // from offset 0
  } cases[] = {
      {"checksum far out", longestRecord + "11" + std::string(600000, 'x') + next, hrLoaded, zeros},
      {"checksum far out, wrong",
       longestRecord + "12" + std::string(600000, 'x') + next,
       hrChecksumError,
       {}},
      {"trailing blanks", ":00000001FF" + manyTabs + "\r\n:01000000AA55\r\n", hrLoaded, {0xAA}},
      {"characters after the checksum",
       ":00000001FF" + manyX + "\n:01000000AA55\n",
       hrLoaded,
       {0xAA}},
      // ":0" alone has byte count 0 and passes; with the blanks its count would be "0 ".
      {"short line with trailing blanks",
       ":0" + manyBlanks + "\n:01000000AA55\n",
       hrLoaded,
       {0xAA}},
      {"short line, blanks then more",
       ":0" + manyBlanks + "x\n:01000000AA55\n",
       hrChecksumError,
       {}},
      {"no colon", manyX + "\n", hrLineError, {}},
      {"longer than the first buffer only",
       ":00000001FF" + std::string(300000, 'x') + "\n:01000000AA55\n",
       hrLoaded,
       {0xAA}},
      {"at the end of the text", ":01000000AA55\n:00000001FF" + manyX, hrLoaded, {0xAA}},
      {"blanks only", manyBlanks + manyTabs + "\r\n:01000000AA55", hrLoaded, {0xAA}},
  };
  for (const auto& testCase : cases) {
    Bytes expected = Buffers(MakeMap(1, OneRegion))[0];
    std::copy(testCase.Stored.begin(), testCase.Stored.end(), expected.begin());
    for (const size_t pieceSize : {size_t{997}, size_t{65536}, SIZE_MAX}) {
      MemoryMap map = MakeMap(1, OneRegion);
      EXPECT_EQ(LoadHexStream(Pieces(testCase.Text, {pieceSize}), map), testCase.Result)
          << testCase.Name << ", pieces of " << pieceSize;
      EXPECT_TRUE(Buffers(map)[0] == expected) << testCase.Name << ", pieces of " << pieceSize;
    }
  }
}

// The usual records take a faster way than other lines; every character in every place of a
// data field reads the same both ways. Characters after the checksum send a line the other
// way. Line ends are left out: they end the line.
TEST(HexStreamTest, EveryCharacterOfADataFieldReadsAlikeBothWays) {
  // 25 bytes: groups of sixteen and eight, and one more.
  const std::string digits = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789";
  for (int code = 1; code < 256; ++code) {
    if (code == '\r' || code == '\n') continue;
    for (size_t place = 0; place < 50; ++place) {
      std::string data = digits.substr(0, 50);
      data[place] = static_cast<char>(code);
      const std::string head = "19000000";  // 25 bytes at address 0, type 0
      uint32_t sum = 0;
      Bytes stored;
      for (size_t at = 0; at < head.size(); at += 2) sum += HexToInt(head.substr(at, 2));
      for (size_t at = 0; at < data.size(); at += 2) {
        const uint32_t value = HexToInt(data.substr(at, 2));
        sum += value;
        stored.push_back(static_cast<uint8_t>(value));
      }
      char checksum[3];
      std::snprintf(checksum, sizeof checksum, "%02X", (0u - sum) & 0xFF);
      std::string line = ":" + head;
      line += data;
      line += checksum;
      for (const std::string& text : {line + "\n", line + " x\n"}) {
        MemoryMap map = MakeMap(1, OneRegion);
        ASSERT_EQ(LoadText(text, map), hrLoaded) << "code " << code << " at " << place;
        const std::span<uint8_t> buffer = map.GetRegionBuffer(0);
        ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + 25), stored)
            << "code " << code << " at " << place;
      }
    }
  }
}

// Nothing is stored when the first read fails; a failure later refuses the file all the same.
TEST(HexStreamTest, AnInputThatCannotBeRead) {
  const std::string records = ":01000000AA55\r\n:01000100BB43\r\n";
  for (const size_t goodBytes : {size_t{0}, records.size()}) {
    const HexByteSource failing = [&, given = false](std::span<uint8_t> room) mutable {
      if (given || goodBytes == 0) return ptrdiff_t{-1};
      given = true;
      std::copy(records.begin(), records.end(), room.begin());
      return static_cast<ptrdiff_t>(records.size());
    };
    MemoryMap map = MakeMap(1, OneRegion);
    const std::vector<Bytes> blank = Buffers(map);
    EXPECT_EQ(LoadHexStream(failing, map), hrCannotOpen) << goodBytes;
    if (goodBytes == 0) {
      EXPECT_EQ(Buffers(map), blank);
    }
  }
}

// What the reader tells an observer: a data record's byte count whether or not it lands, and
// exactly the buffer bytes it writes. Every case of the table is checked against an image that
// starts as the inverse of the blank one: after the same text, the two agree exactly where the
// reader wrote.
class WrittenBytes final : public HexLoadObserver {
 public:
  explicit WrittenBytes(const MemoryMap& map) {
    for (uint8_t index = 0; index < RegionSlots; ++index) {
      Written[index].assign(map.GetRegionBuffer(index).size(), false);
    }
  }
  void DataRecord(uint64_t byteCount) override { ByteCounts.push_back(byteCount); }
  void BytesWritten(uint8_t region, uint64_t offset, uint64_t count) override {
    ASSERT_LT(region, RegionSlots);
    ASSERT_LE(offset + count, Written[region].size());
    std::fill_n(Written[region].begin() + static_cast<ptrdiff_t>(offset), count, true);
  }
  std::array<std::vector<bool>, RegionSlots> Written;
  std::vector<uint64_t> ByteCounts;
};

TEST_P(HexStreamCaseTest, TellsTheObserverWhatItWrote) {
  const LoadCase& testCase = GetParam();
  MemoryMap map = MakeMap(testCase.BytesPerAddress, testCase.Regions);
  MemoryMap inverse = MakeMap(testCase.BytesPerAddress, testCase.Regions);
  for (uint8_t index = 0; index < RegionSlots; ++index) {
    for (uint8_t& byte : inverse.GetRegionBuffer(index)) byte = static_cast<uint8_t>(~byte);
  }
  WrittenBytes observer(map);
  EXPECT_EQ(LoadHexText(AsBytes(testCase.Text), map, &observer), testCase.Result);
  LoadText(testCase.Text, inverse);
  for (uint8_t index = 0; index < RegionSlots; ++index) {
    const std::span<uint8_t> image = map.GetRegionBuffer(index);
    const std::span<uint8_t> other = inverse.GetRegionBuffer(index);
    for (size_t at = 0; at < image.size(); ++at) {
      EXPECT_EQ(observer.Written[index][at], image[at] == other[at])
          << "region " << int{index} << ", offset " << at;
    }
  }
}

TEST(HexStreamTest, TellsTheObserverEveryDataRecord) {
  const std::string text =
      ":0400100001020304E2\n"  // lands
      ":020000040001F9\n"      // upper address: no data record
      ":0100050011E9\n"        // outside every region
      ":00000001FF\n"          // end record
      ":FF000100\n";           // count 255, data beyond the line
  MemoryMap map = MakeMap(1, {{0x10, 0x10}});
  WrittenBytes observer(map);
  EXPECT_EQ(LoadHexText(AsBytes(text), map, &observer), hrLoaded);
  EXPECT_EQ(observer.ByteCounts, (std::vector<uint64_t>{4, 1, 255}));

  const std::string failing = ":0100050011E9\n:0100050011E8\n";
  WrittenBytes failed(map);
  EXPECT_EQ(LoadHexText(AsBytes(failing), map, &failed), hrChecksumError);
  EXPECT_EQ(failed.ByteCounts, (std::vector<uint64_t>{1}));
}

#ifndef _WIN32
TEST_F(HexFileTest, AnEndlessFileReadsAsEmptyAtItsFirstNul) {
  MemoryMap map = MakeMap(1, OneRegion);
  const std::vector<Bytes> blank = Buffers(map);
  EXPECT_EQ(LoadHexImage("/dev/zero", map), hrLoaded);
  EXPECT_EQ(Buffers(map), blank);
}

// The writer of a pipe cuts records and line ends apart and pauses between the pieces, and
// the file ends without a line end.
TEST_F(HexFileTest, ReadsAPipeAsItsPiecesCome) {
  const std::string path = (Folder / "pieces.hex").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream pipe(path, std::ios::binary);
    for (const char* piece : {":0400100001", "020304E2\r", "\n:01000000", "AA55"}) {
      pipe << piece << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  MemoryMap map = MakeMap(1, OneRegion);
  const HexLoadResult result = LoadHexImage(path, map);
  writer.join();
  EXPECT_EQ(result, hrLoaded);
  EXPECT_EQ(map.GetRegionBuffer(0)[0], 0xAA);
  EXPECT_EQ(map.GetRegionBuffer(0)[0x13], 0x04);
}

// After a NUL the reader waits for nothing: it returns while the writer still holds the pipe
// open.
TEST_F(HexFileTest, APipeEndsAtANulWhileItsWriterWaits) {
  const std::string path = (Folder / "nul.hex").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::promise<void> readerDone;
  std::atomic<bool> writerClosed{false};
  std::thread writer([&] {
    {
      std::ofstream pipe(path, std::ios::binary);
      pipe << ":01000000AA55\r\n" << '\0' << std::flush;
      // Bounded, so that a reader that waits for the end fails the test rather than hangs.
      readerDone.get_future().wait_for(std::chrono::seconds(20));
    }
    writerClosed = true;
  });
  MemoryMap map = MakeMap(1, OneRegion);
  const HexLoadResult result = LoadHexImage(path, map);
  const bool closedFirst = writerClosed;
  readerDone.set_value();
  writer.join();
  EXPECT_EQ(result, hrLoaded);
  EXPECT_FALSE(closedFirst) << "the reader waited for the end of the pipe";
  EXPECT_EQ(map.GetRegionBuffer(0)[0], 0xAA);
}
#endif

}  // namespace
