// The Intel HEX writer: the record layout, files that the reader places back byte for byte (the
// two-byte head rule inverted), objcopy reading what we write, and files that appear only whole.
#include "core/image/HexImageWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A map with blank buffers, as a query reply leaves it.
MemoryMap WriterMap(uint8_t bytesPerAddress, const std::vector<MemoryRegion>& regions) {
  MemoryMap map;
  map.BytesPerAddress = bytesPerAddress;
  map.BytesPerPacket = 56;
  map.RegionCount = static_cast<uint8_t>(regions.size());
  std::copy(regions.begin(), regions.end(), map.Regions.begin());
  EXPECT_TRUE(map.AllocateRegionBuffers());
  return map;
}

// The same map with blank buffers again.
MemoryMap BlankLike(const MemoryMap& map) {
  return WriterMap(
      map.BytesPerAddress,
      std::vector<MemoryRegion>(map.Regions.begin(), map.Regions.begin() + map.RegionCount));
}

// Region `index`'s own bytes, the spare unit left out.
Bytes RegionBytes(const MemoryMap& map, uint8_t index) {
  const std::span<const uint8_t> buffer = map.GetRegionBuffer(index);
  return {buffer.begin(), buffer.end() - map.BytesPerAddress};
}

std::string Written(const MemoryMap& map, bool keepBlank) {
  std::ostringstream out;
  WriteHexImage(map, HexWriteOptions{keepBlank}, out);
  return out.str();
}

// Reads `text` into a blank copy of `map`'s layout.
MemoryMap ReadBack(const MemoryMap& map, const std::string& text) {
  MemoryMap loaded = BlankLike(map);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(LoadHexText({bytes, text.size()}, loaded), hrLoaded);
  return loaded;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t position = 0;
  while (position < text.size()) {
    const size_t end = text.find("\r\n", position);
    lines.push_back(text.substr(position, end - position));
    position = end == std::string::npos ? text.size() : end + 2;
  }
  return lines;
}

TEST(HexImageWriterTest, WritesAlignedRecordsAndLeavesBlankOnesOut) {
  // 0x30 units from 0x1FFF8: a record up to the 64 KiB page, one after it, blanks, one byte.
  MemoryMap map = WriterMap(1, {{1, 0x1FFF8, 0x30}});
  const std::span<uint8_t> buffer = map.GetRegionBuffer(0);
  for (size_t index = 0; index < 0x18; ++index) buffer[index] = static_cast<uint8_t>(0xA0 + index);
  buffer[0x2F] = 0x5A;
  EXPECT_EQ(Written(map, false),
            ":020000040001F9\r\n"
            ":08FFF800A0A1A2A3A4A5A6A7E5\r\n"
            ":020000040002F8\r\n"
            ":10000000A8A9AAABACADAEAFB0B1B2B3B4B5B6B7F8\r\n"
            ":08002000FFFFFFFFFFFFFF5A85\r\n"
            ":00000001FF\r\n");
  // Kept, the blank record lies between them.
  const std::vector<std::string> all = Lines(Written(map, true));
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[4], ":10001000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0");
  // A blank image is the end record alone.
  EXPECT_EQ(Written(WriterMap(1, {{1, 0x1000, 0x100}}), false), ":00000001FF\r\n");
}

struct RoundTripCase {
  const char* Name;
  uint8_t BytesPerAddress;
  std::vector<MemoryRegion> Regions;
};

// Maps of every shape the writer must handle: several regions, unaligned starts, regions across
// 64 KiB pages, a type 3 region, and two-byte units with and without the head rule's regions.
const RoundTripCase RoundTripCases[] = {
    {"one byte per unit, several regions",
     1,
     {{1, 0x1000, 0x7000}, {1, 0x1FFF3, 0x123}, {3, 0x300000, 14}}},
    {"two bytes per unit, head at 0 and its copy at 0x1400",
     2,
     {{1, 0, 0x200}, {1, 0x1400, 0x9800}, {3, 0xF80000, 0x18}}},
    {"two bytes per unit, odd start, no region at 0", 2, {{1, 0x7FF3, 0x1801}}},
    {"two bytes per unit, region at 0 without a copy region", 2, {{1, 0, 0x40}, {1, 0x2000, 9}}},
    {"four bytes per unit", 4, {{1, 0x3FFC, 0x400}, {1, 0x10000, 0x21}}},
};

void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.Name;
}

class HexImageRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// A device's memory with data, a gap inside a region and blank stretches, as the loader leaves
// it: the fixed head in the first three units when a region starts at 0 with two bytes per unit.
TEST_P(HexImageRoundTripTest, ReaderPlacesEveryByteWhereItCameFrom) {
  const RoundTripCase& c = GetParam();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  MemoryMap device = WriterMap(c.BytesPerAddress, c.Regions);
  for (uint8_t index = 0; index < device.RegionCount; ++index) {
    const std::span<uint8_t> buffer = device.GetRegionBuffer(index);
    const size_t size = buffer.size() - c.BytesPerAddress;
    // Data in the first third and the last sixth, with a single byte in the gap.
    for (size_t at = 0; at < size; ++at) {
      if (at < size / 3 || at >= size - size / 6) buffer[at] = static_cast<uint8_t>(byte(random));
    }
    if (size > 0) buffer[size / 2] = 0x42;
    if (c.BytesPerAddress == 2 && device.Regions[index].StartAddress == 0) {
      std::copy_n(Bytes{0x00, 0x04, 0x04, 0x00, 0x00, 0x00}.begin(), 6, buffer.begin());
    }
  }
  for (const bool keepBlank : {false, true}) {
    SCOPED_TRACE(keepBlank ? "blank records kept" : "blank records left out");
    const std::string text = Written(device, keepBlank);
    const MemoryMap loaded = ReadBack(device, text);
    for (uint8_t index = 0; index < device.RegionCount; ++index) {
      EXPECT_EQ(RegionBytes(loaded, index), RegionBytes(device, index)) << "region " << int{index};
    }
    // Every line a well-formed record in upper case; data records of at most 16 bytes.
    const std::regex record(":([0-9A-F]{2})([0-9A-F]{4})(0[014])([0-9A-F]*)");
    const std::vector<std::string> lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), ":00000001FF");
    for (const std::string& line : lines) {
      std::smatch fields;
      ASSERT_TRUE(std::regex_match(line, fields, record)) << line;
      EXPECT_LE(std::stoul(fields[1], nullptr, 16), 16u) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, HexImageRoundTripTest, testing::ValuesIn(RoundTripCases),
                         [](const testing::TestParamInfo<RoundTripCase>& param) {
                           std::string name = param.param.Name;
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(c); },
                               '_');
                           return name;
                         });

// With ranges, the file places exactly their bytes, blank ones and pad bytes too, and no other:
// read into a blank map beside another file, it puts them back and touches nothing else.
TEST(HexImageWriterTest, RangesPlaceExactlyTheirBytes) {
  const struct {
    const char* Name;
    uint8_t BytesPerAddress;
    std::vector<MemoryRegion> Regions;
    std::vector<AddressRange> Ranges;
  } cases[] = {
      // Unaligned, across a record boundary, a 64 KiB page and into an adjacent region.
      {"one byte per unit",
       1,
       {{1, 0x1000, 0x7000}, {1, 0x8000, 0x10000}},
       {{0x1003, 0x1015}, {0x7FFA, 0x8007}, {0xFFFE, 0x10003}}},
      {"two bytes per unit", 2, {{1, 0x1400, 0x9800}}, {{0x1809, 0x180C}, {0x2000, 0x2011}}},
  };
  for (const auto& c : cases) {
    MemoryMap device = WriterMap(c.BytesPerAddress, c.Regions);
    for (uint8_t index = 0; index < device.RegionCount; ++index) {
      const std::span<uint8_t> buffer = device.GetRegionBuffer(index);
      for (size_t at = 0; at < buffer.size(); ++at) buffer[at] = static_cast<uint8_t>(at * 13 + 1);
    }
    // One kept byte is blank: it is written all the same.
    device.GetRegionBuffer(0)[(c.Ranges[0].Start + 1 - device.Regions[0].StartAddress) *
                              c.BytesPerAddress] = 0xFF;
    std::ostringstream out;
    HexWriteOptions options;
    options.Ranges = c.Ranges;
    const HexWriteSummary summary = WriteHexImage(device, options, out);
    MemoryMap loaded = BlankLike(device);
    const std::string text = out.str();
    EXPECT_EQ(LoadHexText({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, loaded),
              hrLoaded)
        << c.Name;
    uint64_t kept = 0;
    for (uint8_t index = 0; index < device.RegionCount; ++index) {
      const MemoryRegion& region = device.Regions[index];
      const Bytes want = RegionBytes(device, index);
      const Bytes got = RegionBytes(loaded, index);
      const Bytes blank = RegionBytes(BlankLike(device), index);
      for (size_t at = 0; at < want.size(); ++at) {
        const uint64_t address = region.StartAddress + at / c.BytesPerAddress;
        const bool inRange = std::any_of(
            c.Ranges.begin(), c.Ranges.end(),
            [&](const AddressRange& r) { return address >= r.Start && address < r.End; });
        kept += inRange ? 1 : 0;
        ASSERT_EQ(got[at], inRange ? want[at] : blank[at])
            << c.Name << " at unit " << std::hex << address;
      }
    }
    EXPECT_EQ(summary.DataBytes, kept) << c.Name;
  }
}

// Every record lies inside one region: with a region right behind another, none runs from the
// first into the second, where the reader would drop its bytes.
TEST(HexImageWriterTest, RecordsStayInsideTheirRegion) {
  MemoryMap map = WriterMap(1, {{1, 0x1000, 0x13}, {1, 0x1013, 0x20}});
  for (uint8_t index = 0; index < 2; ++index) {
    for (uint8_t& value : map.GetRegionBuffer(index)) value = static_cast<uint8_t>(0x10 + index);
  }
  const std::vector<std::string> lines = Lines(Written(map, false));
  const std::vector<std::string> starts{":020000040000FA", ":10100000", ":03101000",  ":0D101300",
                                        ":10102000",       ":03103000", ":00000001FF"};
  ASSERT_EQ(lines.size(), starts.size());
  for (size_t index = 0; index < lines.size(); ++index) {
    EXPECT_EQ(lines[index].rfind(starts[index], 0), 0u) << lines[index];
  }
}

TEST(HexImageWriterTest, TwoByteHeadIsInvertedOnWriting) {
  const Bytes head{0x00, 0x04, 0x04, 0x00, 0x00, 0x00};
  const Bytes application{0x11, 0x22, 0x33, 0x00, 0x44, 0x55};
  const struct {
    const char* Name;
    Bytes First;  // the first six bytes of the region at 0
    Bytes Copy;   // the first six bytes of the region at 0x1400
    std::string FirstRecord;
    Bytes LoadedFirst;  // what reading the file back leaves at the start of the region at 0
  } cases[] = {
      // As the loader leaves a device: the application's own first bytes come back to 0 to 5.
      {"programmed", head, application, ":06000000112233004455FB", head},
      // An erased device: no record for 0 to 5, or loading would write the head.
      {"erased", Bytes{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF},
       Bytes{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}, ":00000001FF",
       Bytes{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}},
      // First units that do not hold the head cannot come back: loading writes the head.
      {"other first units", Bytes{0x12, 0x34, 0x56, 0x00, 0x78, 0x9A}, application,
       ":06000000112233004455FB", head},
  };
  for (const auto& c : cases) {
    MemoryMap map = WriterMap(2, {{1, 0, 3}, {1, 0x1400, 3}});
    std::copy(c.First.begin(), c.First.end(), map.GetRegionBuffer(0).begin());
    std::copy(c.Copy.begin(), c.Copy.end(), map.GetRegionBuffer(1).begin());
    const std::string text = Written(map, false);
    EXPECT_EQ(Lines(text)[Lines(text).size() > 1 ? 1 : 0], c.FirstRecord) << c.Name;
    const MemoryMap loaded = ReadBack(map, text);
    EXPECT_EQ(RegionBytes(loaded, 0), c.LoadedFirst) << c.Name;
    EXPECT_EQ(RegionBytes(loaded, 1), c.Copy) << c.Name;
  }
}

// objcopy, a reader of its own, gets the same bytes at the same addresses from what we write.
TEST(HexImageWriterTest, ObjcopyReadsTheSameBytes) {
  if (!std::filesystem::exists(LOADER_OBJCOPY)) GTEST_SKIP() << "objcopy not found";
  MemoryMap map = WriterMap(1, {{1, 0x1FF00, 0x300}});
  const std::span<uint8_t> buffer = map.GetRegionBuffer(0);
  for (size_t at = 0; at < 0x300; ++at) buffer[at] = static_cast<uint8_t>(at * 7 + at / 256);
  std::fill_n(buffer.begin() + 0x120, 0x40, uint8_t{0xFF});  // a gap the file leaves out
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("hexwriter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path hex = folder / "image.hex";
  const std::filesystem::path binary = folder / "image.bin";
  std::ofstream(hex, std::ios::binary) << Written(map, false);
  const std::string command = std::string(LOADER_OBJCOPY) + " -I ihex -O binary --gap-fill 0xff '" +
                              hex.string() + "' '" + binary.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(binary, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(bytes, RegionBytes(map, 0));
  std::filesystem::remove_all(folder);
}

class HexImageSaveTest : public testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() /
             ("hexsave-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  std::filesystem::path Folder;
};

// Any legal name, up to the longest a file system takes (255 bytes): the temporary file beside
// it needs no room in the name.
TEST_F(HexImageSaveTest, ReplacesTheFileOnlyWithAWholeOne) {
  MemoryMap map = WriterMap(1, {{1, 0x1000, 0x40}});
  map.GetRegionBuffer(0)[0] = 0x12;
  std::vector<std::string> names{"out.hex"};
#if !defined(_WIN32)
  // Windows limits the whole path to 260 characters.
  names.push_back(std::string(251, 'n') + ".hex");
#endif
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::string path = (Folder / name).string();
    std::ofstream(path) << "an older file";
    EXPECT_EQ(CheckHexImageWritable(path), "");
    // In the same folder, so that the rename is one step.
    EXPECT_EQ(std::filesystem::path(PartialHexImagePath(path, 0)).parent_path(), Folder);
    const HexSaveResult saved = SaveHexImage(path, map, {});
    ASSERT_TRUE(saved.Saved) << saved.Error;
    EXPECT_EQ(saved.Summary.DataRecords, 1u);
    EXPECT_EQ(saved.Summary.DataBytes, 16u);
    EXPECT_EQ(Contents(path), Written(map, false));
    // Nothing else is left beside it.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{name});
    std::filesystem::remove(path);
  }
}

TEST_F(HexImageSaveTest, PlacesThatCannotBeWrittenSayWhyAndLeaveNothing) {
  MemoryMap map = WriterMap(1, {{1, 0x1000, 0x40}});
  std::filesystem::create_directories(Folder / "a-folder");
  const struct {
    std::string Path;
    std::string Error;
  } cases[] = {
      {(Folder / "missing" / "out.hex").string(),
       "cannot write " + (Folder / "missing" / "out.hex").string() + ": No such file or directory"},
      {(Folder / "a-folder").string(),
       "cannot write " + (Folder / "a-folder").string() + ": it is a folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckHexImageWritable(c.Path), c.Error);
    const HexSaveResult saved = SaveHexImage(c.Path, map, {});
    EXPECT_FALSE(saved.Saved);
    EXPECT_EQ(saved.Error, c.Error);
  }
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"a-folder"});
  EXPECT_TRUE(std::filesystem::is_empty(Folder / "a-folder"));
}

}  // namespace
