// HEX files that objcopy writes from random data, read back and compared with that data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

namespace {

using Bytes = std::vector<uint8_t>;

// At 1 MiB and above objcopy writes upper-address (type 0x04) records only.
constexpr uint32_t ImageBase = 0x100000;
// The image runs from 0x100000 up to, not including, 0x160000. Both constants divide by 1, 2 and
// 4, so each unit size in the test gets an exact region start and length.
constexpr uint32_t ImageSpan = 6 * 0x10000;

struct Piece {
  uint32_t Address;
  Bytes Data;
};

// Runs of random data with gaps between them, crossing 64 KiB boundaries at odd addresses.
std::vector<Piece> RandomPieces(std::mt19937& random) {
  // A gap of 0 puts two pieces directly against each other. The first gap is at most 0x3000, so
  // the first piece starts well inside the span.
  std::vector<Piece> pieces;
  std::uniform_int_distribution<uint32_t> gap(0, 0x3000);
  std::uniform_int_distribution<uint32_t> length(1, 0x14000);
  std::uniform_int_distribution<int> byte(0, 255);
  uint32_t address = ImageBase + gap(random);
  while (true) {
    // Clips the last piece at the end of the image: from 0x15F000 at most 0x1000 bytes are left.
    // The address is below the end on every pass, so the subtraction cannot wrap and a piece holds
    // at least one byte.
    const uint32_t size = std::min(length(random), ImageBase + ImageSpan - address);
    Piece piece{address, Bytes(size)};
    for (uint8_t& value : piece.Data) value = static_cast<uint8_t>(byte(random));
    pieces.push_back(std::move(piece));
    address += size + gap(random);
    if (address >= ImageBase + ImageSpan) return pieces;
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class HexObjcopyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(LOADER_OBJCOPY)) GTEST_SKIP() << "objcopy not found";
    Folder = std::filesystem::temp_directory_path() /
             ("hexobjcopytest-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when Folder is still empty.
    if (!Folder.empty()) std::filesystem::remove_all(Folder);
  }

  // The pieces as HEX, one objcopy run each, one file after the other (an end record after
  // each: reading goes on past it).
  std::string ObjcopyHex(const std::vector<Piece>& pieces) const {
    std::string hex;
    for (size_t index = 0; index < pieces.size(); ++index) {
      const std::filesystem::path binary = Folder / ("piece" + std::to_string(index) + ".bin");
      const std::filesystem::path text = Folder / ("piece" + std::to_string(index) + ".hex");
      // The temporary stream closes at the end of this statement, so the data is on file before
      // objcopy opens it.
      std::ofstream(binary, std::ios::binary)
          .write(reinterpret_cast<const char*>(pieces[index].Data.data()),
                 static_cast<std::streamsize>(pieces[index].Data.size()));
      std::ostringstream command;
      command << LOADER_OBJCOPY << " -I binary -O ihex --change-addresses 0x" << std::hex
              << pieces[index].Address << " '" << binary.string() << "' '" << text.string() << "'";
      // ASSERT macros need a void function, so a failure is recorded here and the empty result
      // stops the test at its own check.
      if (std::system(command.str().c_str()) != 0) {
        ADD_FAILURE() << "failed: " << command.str();
        return {};
      }
      hex += ReadFile(text);
    }
    return hex;
  }

  std::filesystem::path Folder;
};

// Lower-case digits and CR LF line ends (whatever objcopy wrote); `lineDecoration` adds blanks and
// characters after the checksum, so that every line takes the general way through the reader.
std::string Rewrite(const std::string& hex, bool lineDecoration) {
  std::string result;
  std::istringstream lines(hex);
  std::string line;
  while (std::getline(lines, line)) {
    // getline removes only the LF; a CR left in place would end up doubled, or in front of the
    // decoration.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char character) { return std::tolower(character); });
    // Decorated, ":00000001FF" becomes a tab, ":00000001ff", a blank, "x" and CR LF.
    result += lineDecoration ? "\t" + line + " x\r\n" : line + "\r\n";
  }
  return result;
}

TEST_F(HexObjcopyTest, RandomImagesReadBackAsWritten) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    // Fixed seeds give the same pieces on each run with the same standard library.
    std::mt19937 random(seed);
    const std::vector<Piece> pieces = RandomPieces(random);
    const std::string hex = ObjcopyHex(pieces);
    ASSERT_FALSE(hex.empty());
    ASSERT_EQ(hex.find(":02000002"), std::string::npos) << "segment records: base too low";

    for (const bool lineDecoration : {false, true}) {
      const std::filesystem::path path = Folder / "image.hex";
      const std::string text = Rewrite(hex, lineDecoration);
      std::ofstream(path, std::ios::binary) << text;

      for (const uint8_t bytesPerAddress : {1, 2, 4}) {
        MemoryMap map;
        map.BytesPerAddress = bytesPerAddress;
        map.RegionCount = 1;
        // Region addresses and lengths count units, not bytes: with four bytes per address the
        // region starts at 0x40000 and has 0x18000 units, still 0x60000 bytes.
        map.Regions[0] = {0, ImageBase / bytesPerAddress, ImageSpan / bytesPerAddress};
        ASSERT_TRUE(map.AllocateRegionBuffers());
        const std::span<uint8_t> buffer = map.GetRegionBuffer(0);
        // Copied before loading, so the gaps and the spare unit keep their blank values here, and
        // a stray write into them shows up as a difference.
        Bytes expected(buffer.begin(), buffer.end());
        for (const Piece& piece : pieces) {
          // Offsets are in bytes for every unit size: a piece at 0x112345 goes to 0x12345.
          std::copy(piece.Data.begin(), piece.Data.end(),
                    expected.begin() + (piece.Address - ImageBase));
        }

        EXPECT_EQ(LoadHexImage(path.string(), map), hrLoaded);
        const Bytes loaded(buffer.begin(), buffer.end());
        // Reports just the first differing offset; comparing the vectors with EXPECT_EQ could
        // print large parts of both. The span was taken before loading, so this relies on the
        // loader filling the buffer in place.
        const auto mismatch = std::mismatch(loaded.begin(), loaded.end(), expected.begin());
        EXPECT_TRUE(mismatch.first == loaded.end())
            << "seed " << seed << ", " << int{bytesPerAddress} << " bytes per address"
            << (lineDecoration ? ", decorated lines" : "") << ": first difference at offset 0x"
            << std::hex << (mismatch.first - loaded.begin());
      }
    }
  }
}

}  // namespace
