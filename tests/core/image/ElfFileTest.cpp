// The ELF reader: loadable segments at their physical addresses, as records the HEX placement
// takes; hostile files refused in plain words, never read outside their bytes (this test runs
// under AddressSanitizer in CI's sanitizer stage).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/image/ElfFile.h"
#include "core/image/HexFile.h"
#include "tests/support/ElfWriter.h"
#include "tests/support/TempFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// HEX byte address -> byte, as the records place them.
std::map<uint64_t, uint8_t> Placed(const HexRecords& records) {
  std::map<uint64_t, uint8_t> bytes;
  for (const HexRecords::Record& record : records.Records) {
    for (uint16_t index = 0; index < record.Held; ++index) {
      bytes[uint64_t{record.Address} + index] = records.Bytes[record.Offset + index];
    }
  }
  return bytes;
}

std::map<uint64_t, uint8_t> At(uint64_t address, const Bytes& data) {
  std::map<uint64_t, uint8_t> bytes;
  for (size_t index = 0; index < data.size(); ++index) bytes[address + index] = data[index];
  return bytes;
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 11);
  return bytes;
}

Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(ElfFileTest, TheMagicTellsAnElfFileWhateverItsName) {
  EXPECT_TRUE(IsElfFile(Bytes{0x7F, 'E', 'L', 'F'}));
  EXPECT_TRUE(IsElfFile(ElfBytes({})));
  EXPECT_FALSE(IsElfFile(Bytes{0x7F, 'E', 'L'}));
  EXPECT_FALSE(IsElfFile(Bytes{':', '1', '0'}));
  EXPECT_FALSE(IsElfFile(Bytes{}));
}

// ld links the bytes to run at one address and to be loaded at another: the physical address is
// where they go, as a HEX file made from the same image holds them.
TEST(ElfFileTest, LinkedSegmentsLandAtTheirPhysicalAddresses) {
  if (!ElfFilesRead()) GTEST_SKIP() << "this build reads no ELF files";
  const TempFolder folder("elf");
  const Bytes data = Pattern(1000, 3);
  for (const char* format : {"elf32-i386", "elf64-x86-64"}) {
    SCOPED_TRACE(format);
    const std::filesystem::path elf = folder / (std::string(format) + ".elf");
    if (!LinkElf(LOADER_LD, folder.Path, data, 0x1008, 0x3000, 0x2010, elf, format)) {
      GTEST_SKIP() << "ld cannot link here";
    }
    const ElfRecords read = ReadElfRecords(ReadAll(elf));
    ASSERT_TRUE(read.Records) << read.Error;
    std::map<uint64_t, uint8_t> expected = At(0x1008, data);
    expected.merge(At(0x2010, {1, 2, 3}));
    EXPECT_EQ(Placed(*read.Records), expected);
    EXPECT_EQ(read.Records->Result, hrLoaded);
    EXPECT_TRUE(read.Records->EndRecord);
    // Records of a HEX file's size that never cross a 16-byte boundary: a region's edge cuts
    // none of them.
    for (const HexRecords::Record& record : read.Records->Records) {
      EXPECT_LE(record.ByteCount, 16u);
      EXPECT_EQ(record.Address / 16, (record.Address + record.ByteCount - 1) / 16);
    }
  }
}

TEST(ElfFileTest, SegmentsWithoutBytesInTheFileAreLeftOut) {
  if (!ElfFilesRead()) GTEST_SKIP() << "this build reads no ELF files";
  ElfLayout layout;
  layout.Segments = {{1, 0x1000, 0, Pattern(20, 1)},
                     {4, 0x1800, 0, Pattern(8, 2)},  // a note, not loaded
                     {1, 0x4000, 0, {}},             // memory only (.bss)
                     {1, 0x2000, 0, Pattern(5, 3)}};
  const ElfRecords read = ReadElfRecords(ElfBytes(layout));
  ASSERT_TRUE(read.Records) << read.Error;
  std::map<uint64_t, uint8_t> expected = At(0x1000, Pattern(20, 1));
  expected.merge(At(0x2000, Pattern(5, 3)));
  EXPECT_EQ(Placed(*read.Records), expected);
}

// A hostile or broken file: refused with a reason, never a crash or a read past its end.
TEST(ElfFileTest, BrokenElfFilesAreRefusedInPlainWords) {
  const auto layoutOf = [](std::vector<ElfSegment> segments, bool wide = false) {
    ElfLayout layout;
    layout.SixtyFour = wide;
    layout.Segments = std::move(segments);
    return layout;
  };
  ElfLayout tableOutside = layoutOf({{1, 0x1000, 0, Pattern(16, 1)}});
  tableOutside.HeaderOffset = 0x100000;
  ElfLayout tooManyHeaders = layoutOf({{1, 0x1000, 0, Pattern(16, 1)}});
  tooManyHeaders.HeaderCount = 0xFFFF;
  const Bytes whole = ElfBytes(layoutOf({{1, 0x1000, 0, Pattern(64, 1)}}));
  const struct {
    const char* Name;
    Bytes File;
    std::string Error;
  } cases[] = {
      {"the magic alone", {0x7F, 'E', 'L', 'F'},
       "it is not an ELF file libelf can read (its header is cut short)"},
      {"a header cut short", Bytes(whole.begin(), whole.begin() + 30),
       "it is not an ELF file libelf can read"},
      {"a program header table past the end", ElfBytes(tableOutside),
       "its program header table cannot be read"},
      {"more program headers than the file holds", ElfBytes(tooManyHeaders), "cannot be read"},
      {"a segment past the file's end",
       ElfBytes(layoutOf({{1, 0x1000, 0, Pattern(16, 1), 0x7000}})),
       "its segment 0 runs past the file's end"},
      {"a segment larger than the file",
       ElfBytes(layoutOf({{1, 0x1000, 0, Pattern(16, 1), std::nullopt, 0xFFFFFFFF}})),
       "its segment 0 runs past the file's end"},
      {"a 64-bit size that wraps its offset",
       ElfBytes(layoutOf({{1, 0x1000, 0, Pattern(16, 1), std::nullopt, ~uint64_t{0} - 8}}, true)),
       "its segment 0 runs past the file's end"},
      {"a physical address beyond 32 bits",
       ElfBytes(layoutOf({{1, 0x100001000, 0, Pattern(16, 1)}}, true)),
       "its segment 0 reaches past 4 GiB of physical addresses (0x100001000, 16 bytes)"},
      {"a segment that runs over 4 GiB", ElfBytes(layoutOf({{1, 0xFFFFFFF8, 0, Pattern(16, 1)}})),
       "its segment 0 reaches past 4 GiB of physical addresses (0xFFFFFFF8, 16 bytes)"},
      {"overlapping segments",
       ElfBytes(layoutOf({{1, 0x2000, 0, Pattern(16, 1)},
                          {1, 0x1000, 0, Pattern(8, 2)},
                          {1, 0x200C, 0, Pattern(8, 3)}})),
       "its segments 0 and 2 both place HEX byte address 0x0000200C"},
      {"no loadable segment with bytes",
       ElfBytes(layoutOf({{4, 0x1000, 0, Pattern(8, 1)}, {1, 0x2000, 0, {}}})),
       "it has no loadable segment that holds bytes: nothing to load"},
      {"no program header at all (an object file)", ElfBytes({}),
       "it has no loadable segment that holds bytes: nothing to load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const ElfRecords read = ReadElfRecords(c.File);
    EXPECT_FALSE(read.Records);
    if (!ElfFilesRead()) {
      EXPECT_EQ(read.Error.rfind("ELF files are not read in this build", 0), 0u) << read.Error;
      continue;
    }
    EXPECT_NE(read.Error.find(c.Error), std::string::npos) << read.Error;
  }
  // The same file whole reads.
  EXPECT_EQ(ReadElfRecords(whole).Records.has_value(), ElfFilesRead());
}

}  // namespace
