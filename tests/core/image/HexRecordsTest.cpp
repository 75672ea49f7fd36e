// A file read once into a record list and placed into several maps gives each map what reading
// the file into it gives: the same bytes, the same result, the same account to an observer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"
#include "tests/support/HexWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct MapCase {
  const char* Name;
  uint8_t BytesPerAddress;
  std::vector<MemoryRegion> Regions;
};

const std::vector<MapCase> Maps{
    {"one byte per unit", 1, {{1, 0x1000, 0x7000}, {1, 0x20000, 0x100}, {3, 0x300000, 14}}},
    {"two bytes per unit", 2, {{1, 0, 0x100}, {1, 0x1400, 0x800}, {3, 0x7C0000, 0x18}}},
    {"no map", 1, {}},
};

// std::copy checks no bound, so a case may list no more regions than the map's array holds. The
// case without regions leaves a count of zero, and allocation is expected to succeed for it too.
MemoryMap MakeMap(const MapCase& map) {
  MemoryMap made;
  made.BytesPerAddress = map.BytesPerAddress;
  made.BytesPerPacket = 56;
  made.RegionCount = static_cast<uint8_t>(map.Regions.size());
  std::copy(map.Regions.begin(), map.Regions.end(), made.Regions.begin());
  // Comes after the unit size and the regions are set, because the buffer sizes follow from them.
  // A fatal ASSERT cannot stand here: it returns without a value, and this function returns a map.
  EXPECT_TRUE(made.AllocateRegionBuffers());
  return made;
}

std::vector<Bytes> RegionBuffers(const MemoryMap& map) {
  std::vector<Bytes> buffers;
  for (uint8_t index = 0; index < map.RegionCount; ++index) {
    const std::span<const uint8_t> buffer = map.GetRegionBuffer(index);
    buffers.emplace_back(buffer.begin(), buffer.end());
  }
  return buffers;
}

// What a load tells its observer, in order.
struct Account final : HexLoadObserver {
  // A write is stored as region, offset, count and a data record as -1, byte count, 0. No uint8_t
  // region can equal -1, so both kinds share one list and their relative order is compared too.
  std::vector<std::tuple<int, uint64_t, uint64_t>> Calls;
  void DataRecord(uint64_t byteCount) override { Calls.emplace_back(-1, byteCount, 0); }
  void BytesWritten(uint8_t region, uint64_t offset, uint64_t count) override {
    Calls.emplace_back(region, offset, count);
  }
};

// The texts: the fuzz seeds' HEX parts (each seed's first bytes set the fuzzer's map) and a few
// that take the reader's rarer paths.
std::vector<std::pair<std::string, std::string>> Texts() {
  // The short line declares 0x10 bytes but carries three. In the error text the bytes 04 00 00 00
  // 01 02 03 04 sum to 0x0E, which calls for checksum F2, yet the record ends in F1, and more
  // records follow it.
  std::vector<std::pair<std::string, std::string>> texts{
      {"short line", ":10100000010203\r\n:0410200011223344AA\r\n"},
      {"error after records", HexText(HexImage{{0x1000, Bytes(40, 7)}}) +
                                  ":0400000001020304F1\r\n" +
                                  HexText(HexImage{{0x2000, Bytes(8, 9)}})},
      {"line over 32 KiB", ":10100000" + std::string(40000, '1') + "\r\n"},
      {"upper address and head",
       HexText(
           HexImage{{0, Bytes(16, 0x33)}, {0x2800, Bytes(64, 0x44)}, {0x20010, Bytes(32, 0x55)}})},
  };
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(FUZZ_CORPUS_DIR) / "hex")) {
    // Binary mode keeps line ends and stray control bytes as they are in the seed.
    std::ifstream file(entry.path(), std::ios::binary);
    std::string seed{std::istreambuf_iterator<char>(file), {}};
    const size_t colon = seed.find(':');
    // A seed without a colon has no HEX record to offer, so it is left out.
    if (colon == std::string::npos) continue;
    texts.emplace_back(entry.path().filename().string(), seed.substr(colon));
  }
  return texts;
}

TEST(HexRecordsTest, PlacedRecordsGiveWhatReadingTheFileGives) {
  for (const auto& [name, text] : Texts()) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size());
    size_t seen = 0;
    const HexRecords records = ReadHexRecords(
        [remaining = bytes](std::span<uint8_t> room) mutable -> ptrdiff_t {
          const size_t count = std::min(room.size(), remaining.size());
          std::copy_n(remaining.begin(), count, room.begin());
          remaining = remaining.subspan(count);
          return static_cast<ptrdiff_t>(count);
        },
        [&seen](std::span<const uint8_t> read) { seen += read.size(); });
    EXPECT_EQ(records.FileSize, seen) << name;
    for (const MapCase& mapCase : Maps) {
      SCOPED_TRACE(name + " into " + mapCase.Name);
      MemoryMap read = MakeMap(mapCase);
      MemoryMap placed = MakeMap(mapCase);
      Account readAccount;
      Account placedAccount;
      EXPECT_EQ(PlaceHexRecords(records, placed, &placedAccount),
                LoadHexText(bytes, read, &readAccount));
      EXPECT_EQ(RegionBuffers(placed), RegionBuffers(read));
      EXPECT_EQ(placedAccount.Calls, readAccount.Calls);
      // In pieces (the page hands its thread back between them): the same in the end.
      for (const size_t piece : {size_t{1}, size_t{3}}) {
        MemoryMap pieces = MakeMap(mapCase);
        Account piecesAccount;
        HexRecordPlacer placer(records, pieces, &piecesAccount);
        size_t calls = 1;
        while (!placer.PlaceSome(piece)) ++calls;
        EXPECT_EQ(calls, std::max<size_t>(1, (records.Records.size() + piece - 1) / piece))
            << piece;
        EXPECT_EQ(placer.Result(), records.Result) << piece;
        EXPECT_EQ(RegionBuffers(pieces), RegionBuffers(read)) << piece;
        EXPECT_EQ(piecesAccount.Calls, readAccount.Calls) << piece;
      }
    }
  }
}

TEST(HexRecordsTest, AFileThatCannotBeOpenedHasNoRecords) {
  const HexRecords records = ReadHexFileRecords("/nonexistent/folder/image.hex");
  EXPECT_EQ(records.Result, hrCannotOpen);
  EXPECT_TRUE(records.Records.empty());
  EXPECT_EQ(records.FileSize, 0u);
}

}  // namespace
