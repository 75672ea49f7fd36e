// The one comparison of a read-back block with the image, and the plan of which blocks a sweep reads.

#include "core/protocol/ReadBackCompare.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ReadBackCompareTest, FindsTheFirstDifferenceAndPassesThePadByte) {
  const struct {
    const char* Name;
    uint8_t BytesPerAddress;
    Bytes Image;
    Bytes Read;
    std::optional<VerifyDifference> First;
  } cases[] = {
      {"equal", 1, {1, 2, 3, 4}, {1, 2, 3, 4}, std::nullopt},
      {"one byte per unit", 1, {1, 2, 3, 4}, {1, 2, 9, 8}, VerifyDifference{0x102, 0, 3, 9}},
      {"second byte of a unit", 2, {1, 2, 3, 4}, {1, 7, 3, 4}, VerifyDifference{0x100, 1, 2, 7}},
      // The pad byte of the odd unit holds nothing; the next difference counts.
      {"pad byte", 2, {1, 2, 3, 0, 5, 6}, {1, 2, 3, 0xAA, 5, 9}, VerifyDifference{0x102, 1, 6, 9}},
      {"pad byte only", 2, {1, 2, 3, 0}, {1, 2, 3, 0xAA}, std::nullopt},
      {"four bytes per unit keep every byte", 4, {1, 2, 3, 0}, {1, 2, 3, 5},
       VerifyDifference{0x100, 3, 0, 5}},
      // Only what both hold is compared.
      {"image shorter", 1, {1, 2}, {1, 2, 3, 4}, std::nullopt},
      {"reply shorter", 1, {1, 2, 3, 4}, {1}, std::nullopt},
      {"no bytes per address", 0, {1}, {2}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<VerifyDifference> first =
        FirstBlockDifference(0x100, c.Read, c.Image, c.BytesPerAddress);
    ASSERT_EQ(first.has_value(), c.First.has_value()) << c.Name;
    if (!first) continue;
    EXPECT_EQ(first->Address, c.First->Address) << c.Name;
    EXPECT_EQ(first->ByteInUnit, c.First->ByteInUnit) << c.Name;
    EXPECT_EQ(first->Expected, c.First->Expected) << c.Name;
    EXPECT_EQ(first->Read, c.First->Read) << c.Name;
  }
}

}  // namespace
