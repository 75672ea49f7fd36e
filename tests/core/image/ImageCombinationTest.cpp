// Several files combined into one record list: the lowest byte two files place is found
// wherever the files' records lie, a file's own records may overlap, and the combination places
// every file's bytes where the file alone would.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/image/ImageCombination.h"

namespace {

struct FilePiece {
  uint32_t Address;
  uint16_t ByteCount;
  uint16_t Held;  // bytes the line holds; fewer: the rest is placed as 0
};

std::shared_ptr<const HexRecords> File(const std::vector<FilePiece>& pieces, uint8_t fill = 1) {
  auto records = std::make_shared<HexRecords>();
  for (const FilePiece& piece : pieces) {
    records->Records.push_back({piece.Address, piece.ByteCount, piece.Held, records->Bytes.size()});
    records->Bytes.insert(records->Bytes.end(), piece.Held, fill);
  }
  records->EndRecord = true;
  records->FileSize = 10;
  return records;
}

TEST(ImageCombinationTest, TheLowestByteTwoFilesPlaceIsFound) {
  const struct {
    const char* Name;
    std::vector<std::vector<FilePiece>> Files;
    std::optional<ImageOverlap> Expected;
  } cases[] = {
      {"apart", {{{0x1000, 16, 16}}, {{0x2000, 16, 16}}}, std::nullopt},
      {"side by side: the end is not placed",
       {{{0x1000, 16, 16}}, {{0x1010, 16, 16}}},
       std::nullopt},
      {"one byte over", {{{0x1000, 16, 16}}, {{0x100F, 16, 16}}}, ImageOverlap{0, 1, 0x100F}},
      // A short line places its missing bytes as 0: they count.
      {"over a short line's zeros",
       {{{0x1000, 16, 2}}, {{0x100A, 1, 1}}},
       ImageOverlap{0, 1, 0x100A}},
      {"a file's own records over each other",
       {{{0x1000, 16, 16}, {0x1008, 16, 16}}, {{0x2000, 4, 4}}},
       std::nullopt},
      // The second file's span lies inside the first's merged spans, after a gap of the first.
      {"inside a file's merged records",
       {{{0x1000, 16, 16}, {0x1010, 16, 16}, {0x1020, 16, 16}}, {{0x3000, 1, 1}, {0x101F, 1, 1}}},
       ImageOverlap{0, 1, 0x101F}},
      // The third file runs into the first, far behind the second's span.
      {"three files, the lowest pair named",
       {{{0x1000, 0x100, 0}}, {{0x4000, 16, 16}, {0x1080, 4, 4}}, {{0x1040, 4, 4}}},
       ImageOverlap{0, 2, 0x1040}},
      {"no records at all", {{}, {}}, std::nullopt},
      {"at the top of the address space",
       {{{0xFFFFFFF0, 16, 16}}, {{0xFFFFFFFF, 1, 1}}},
       ImageOverlap{0, 1, 0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::shared_ptr<const HexRecords>> files;
    for (const std::vector<FilePiece>& pieces : c.Files) files.push_back(File(pieces));
    const std::optional<ImageOverlap> found = FindImageOverlap(files);
    ASSERT_EQ(found.has_value(), c.Expected.has_value());
    if (!found) continue;
    EXPECT_EQ(found->First, c.Expected->First);
    EXPECT_EQ(found->Second, c.Expected->Second);
    EXPECT_EQ(found->Address, c.Expected->Address);
    const CombinedImage combined = CombineImageFiles(files);
    EXPECT_FALSE(combined.Records);
  }
}

TEST(ImageCombinationTest, TheCombinationHoldsEveryFilesRecordsAndBytes) {
  const std::shared_ptr<const HexRecords> first = File({{0x1000, 4, 4}, {0x1010, 2, 2}}, 0xA1);
  const std::shared_ptr<const HexRecords> second = File({{0x2000, 3, 3}}, 0xB2);
  const std::shared_ptr<const HexRecords> files[] = {first, second};
  const CombinedImage combined = CombineImageFiles(files);
  ASSERT_TRUE(combined.Records);
  const HexRecords& records = *combined.Records;
  ASSERT_EQ(records.Records.size(), 3u);
  EXPECT_EQ(records.Records[2].Address, 0x2000u);
  // Each record's bytes are its own file's, wherever they now lie.
  for (const HexRecords::Record& record : records.Records) {
    const uint8_t fill = record.Address < 0x2000 ? 0xA1 : 0xB2;
    for (uint16_t index = 0; index < record.Held; ++index) {
      EXPECT_EQ(records.Bytes.at(record.Offset + index), fill);
    }
  }
  EXPECT_EQ(records.FileSize, 20u);
  EXPECT_TRUE(records.EndRecord);
  // One file is handed back as it is.
  const std::shared_ptr<const HexRecords> one[] = {first};
  EXPECT_EQ(CombineImageFiles(one).Records, first);
}

}  // namespace
