// A HEX file is taken in whole, once, as one version: a save caught while it is read is read
// again, one that keeps changing is refused, and the bound holds for files, pipes and devices.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/image/HexFile.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> BytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// Writes `text` over the file in place, as an editor that saves into the same file does, and
// dates it a second later than it was: a save seen by the clock even when it falls in one tick.
void SaveInPlace(const std::string& path, const std::string& text) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  const int file = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const timespec later{status.st_mtim.tv_sec + 1, status.st_mtim.tv_nsec};
  const std::array<timespec, 2> times{later, later};
  ::futimens(file, times.data());
  ::close(file);
}

// Saves as most editors do: a new file renamed over the name.
void SaveByRename(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  std::ofstream(fresh, std::ios::binary) << text;
  fs::rename(fresh, path);
}

const std::string First = ":0400000001020304F2\n:00000001FF\n";
const std::string Second = ":0400000005060708E2\n:00000001FF\n";
const std::string Longer = ":0400000005060708E2\n:0400040005060708DE\n:00000001FF\n";

struct AcceptanceCase {
  std::string Title;
  // What happens to the file between the read and the second look, on attempt 0 and 1.
  std::function<void(const std::string& path, int attempt)> Meanwhile;
  HexAcceptance Result;
  std::string Bytes;  // what is taken in when accepted
};

std::ostream& operator<<(std::ostream& out, const AcceptanceCase& acceptance) {
  return out << acceptance.Title;
}

class HexAcceptanceTest : public testing::TestWithParam<AcceptanceCase> {};

TEST_P(HexAcceptanceTest, TakesOneVersionOrRefuses) {
  const AcceptanceCase& acceptance = GetParam();
  const TempFolder folder("accept");
  folder.Write("image.hex", First);
  const std::string path = folder / "image.hex";
  int calls = 0;
  const AcceptedHexFile file = ReadAcceptedHexFile(path, MaxHexTextBytes, [&](int attempt) {
    EXPECT_EQ(attempt, calls++);
    if (acceptance.Meanwhile) acceptance.Meanwhile(path, attempt);
  });
  EXPECT_EQ(file.Result, acceptance.Result);
  EXPECT_EQ(file.Bytes, BytesOf(acceptance.Bytes));
  EXPECT_EQ(HexAcceptanceText(file.Result, "image.hex").empty(), file.Result == haAccepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexAcceptanceTest,
    testing::Values(
        AcceptanceCase{"Unchanged", {}, haAccepted, First},
        AcceptanceCase{"SavedInPlaceOnce",
                       [](const std::string& path, int attempt) {
                         if (attempt == 0) SaveInPlace(path, Second);
                       },
                       haAccepted, Second},
        AcceptanceCase{"SavedByRenameOnce",
                       [](const std::string& path, int attempt) {
                         if (attempt == 0) SaveByRename(path, Longer);
                       },
                       haAccepted, Longer},
        AcceptanceCase{"SavedInPlaceEveryTime",
                       [](const std::string& path, int attempt) {
                         SaveInPlace(path, attempt == 0 ? Second : First);
                       },
                       haChanged, ""},
        AcceptanceCase{"GrowingEveryTime",
                       [](const std::string& path, int attempt) {
                         std::ofstream(path, std::ios::binary | std::ios::app)
                             << std::string(static_cast<size_t>(attempt) + 1, '\n');
                       },
                       haChanged, ""},
        AcceptanceCase{"RenamedOverEveryTime",
                       [](const std::string& path, int attempt) {
                         SaveByRename(path, attempt == 0 ? Second : First);
                       },
                       haChanged, ""},
        AcceptanceCase{"RemovedEveryTime",
                       [](const std::string& path, int attempt) {
                         fs::remove(path);
                         if (attempt == 0) std::ofstream(path, std::ios::binary) << Second;
                       },
                       haChanged, ""}),
    [](const testing::TestParamInfo<AcceptanceCase>& row) { return row.param.Title; });

TEST(HexAcceptanceTest, TheBoundCountsBytesOfFilesPipesAndDevices) {
  const TempFolder folder("accept");
  folder.Write("image.hex", First);
  const std::string path = folder / "image.hex";
  EXPECT_EQ(ReadAcceptedHexFile(path, First.size()).Result, haAccepted);
  EXPECT_EQ(ReadAcceptedHexFile(path, First.size() - 1).Result, haTooLong);
  EXPECT_EQ(ReadAcceptedHexFile(folder / "missing.hex").Result, haCannotOpen);
  // An endless device ends at its first NUL, as the reader would.
  const AcceptedHexFile zero = ReadAcceptedHexFile("/dev/zero");
  EXPECT_EQ(zero.Result, haAccepted);
  EXPECT_TRUE(zero.Bytes.empty());
  // A pipe that goes on past the bound; its writer is left with a closed pipe.
  const auto savedPipeAction = std::signal(SIGPIPE, SIG_IGN);
  const std::string pipe = folder / "pipe.hex";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::thread writer([&pipe] {
    const int file = ::open(pipe.c_str(), O_WRONLY);
    const std::string line(4096, '\n');
    for (int written = 0; written < 64 && file >= 0; ++written) {
      if (::write(file, line.data(), line.size()) < 0) break;
    }
    if (file >= 0) ::close(file);
  });
  const AcceptedHexFile longPipe = ReadAcceptedHexFile(pipe, uint64_t{4096} * 8);
  writer.join();
  std::signal(SIGPIPE, savedPipeAction);
  EXPECT_EQ(longPipe.Result, haTooLong);
  EXPECT_EQ(HexAcceptanceText(haTooLong, "x.hex"),
            "x.hex goes on past 64 MiB of text, more than any device's memory map takes: not "
            "loaded.");
}

}  // namespace
