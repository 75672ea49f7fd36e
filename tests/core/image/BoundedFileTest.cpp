#include "core/image/BoundedFile.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempFolder.h"

namespace {

// The bound is on the bytes: a file of exactly `limit` bytes is read whole, one more is refused
// (its text not kept); a read chunk is 4096 bytes, so the bounds straddle one.
TEST(BoundedFileTest, AFileUpToTheBoundIsReadWholeAndOnePastIsRefused) {
  const TempFolder folder;
  const struct {
    size_t Size;
    size_t Limit;
    BoundedReadResult Expected;
  } cases[] = {
      {0, 0, brRead},       {0, 10, brRead},         {10, 10, brRead},     {11, 10, brTooLong},
      {4096, 4096, brRead}, {4097, 4096, brTooLong}, {4095, 4096, brRead}, {9000, 8192, brTooLong},
  };
  for (const auto& c : cases) {
    std::string text(c.Size, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    folder.Write("file", text);
    const BoundedFile read = ReadBoundedFile(folder / "file", c.Limit);
    EXPECT_EQ(read.Result, c.Expected) << c.Size << " bytes, bound " << c.Limit;
    EXPECT_EQ(read.Text, c.Expected == brRead ? text : "") << c.Size << " bytes, bound " << c.Limit;
  }
}

TEST(BoundedFileTest, NamesThatHoldNoFileAreToldApart) {
  const TempFolder folder;
  EXPECT_EQ(ReadBoundedFile(folder.Path, 100).Result, brFolder);
  const BoundedFile missing = ReadBoundedFile(folder / "none", 100);
  EXPECT_EQ(missing.Result, brCannotOpen);
  EXPECT_EQ(missing.OpenError, "No such file or directory");
#ifndef _WIN32
  // A stream that never ends stops at the bound.
  EXPECT_EQ(ReadBoundedFile("/dev/zero", 1 << 16).Result, brTooLong);
#endif
}

}  // namespace
