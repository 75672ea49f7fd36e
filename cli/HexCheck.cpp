#include "cli/HexCheck.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <sstream>
#include <vector>

#include "cli/TextFormat.h"

namespace {

// A session whose reports go nowhere: it counts the program reports of each region.
class CountingSession final : public BootloaderSession {
 public:
  std::array<uint64_t, RegionSlots> ProgramReports{};

 protected:
  void WriteReport(const Report& report) override {
    if (report[CommandByte] == bcProgram && CurrentRegion < RegionSlots) {
      ++ProgramReports[CurrentRegion];
    }
  }
};

// Counts, during the one read of the file, its data bytes and the image bytes it sets.
class PlacementCount final : public HexLoadObserver {
 public:
  explicit PlacementCount(const MemoryMap& map) {
    for (uint8_t index = 0; index < RegionSlots; ++index) {
      Written[index].assign((map.GetRegionBuffer(index).size() + 63) / 64, 0);
    }
  }

  void DataRecord(uint64_t byteCount) override { DataBytes += byteCount; }

  void BytesWritten(uint8_t region, uint64_t offset, uint64_t count) override {
    std::vector<uint64_t>& bits = Written[region];
    for (uint64_t at = offset; at < offset + count;) {
      const uint64_t bit = at % 64;
      const uint64_t run = std::min<uint64_t>(64 - bit, offset + count - at);
      const uint64_t mask = run == 64 ? ~uint64_t{0} : ((uint64_t{1} << run) - 1) << bit;
      bits[static_cast<size_t>(at / 64)] |= mask;
      at += run;
    }
  }

  // Bytes of region `region`'s buffer set at least once.
  uint64_t Placed(uint8_t region) const {
    uint64_t count = 0;
    for (const uint64_t word : Written[region]) count += static_cast<uint64_t>(std::popcount(word));
    return count;
  }

  uint64_t DataBytes = 0;

 private:
  // One bit per buffer byte.
  std::array<std::vector<uint64_t>, RegionSlots> Written;
};

// The check of what `load` reads into a map, against the map of `queryReply`.
HexCheck CheckHexLoad(const Report& queryReply,
                      const std::function<HexLoadResult(MemoryMap&, HexLoadObserver*)>& load) {
  HexCheck check;
  CountingSession session;
  switch (session.ApplyQueryReply(queryReply)) {
    case mrInvalid:
      check.Status = hcInvalidMap;
      return check;
    case mrAllocationFailed:
      check.Status = hcAllocationFailed;
      return check;
    case mrReady:
      break;
  }
  check.BytesPerPacket = session.BytesPerPacket;
  check.BytesPerAddress = session.BytesPerAddress;
  check.RegionCount = session.RegionCount;

  PlacementCount placement(session);
  check.HexResult = load(session, &placement);
  if (check.HexResult != hrLoaded) {
    check.Status = hcHexError;
    return check;
  }
  for (uint8_t index = 0; index < session.RegionCount; ++index) {
    check.Regions[index].Region = session.Regions[index];
    check.Regions[index].BytesPlaced = placement.Placed(index);
  }

  session.ProgramRegions();
  uint64_t placed = 0;
  for (uint8_t index = 0; index < session.RegionCount; ++index) {
    check.Regions[index].PacketsWithData = session.ProgramReports[index];
    placed += check.Regions[index].BytesPlaced;
  }
  // What the reader placed is measured, not predicted: the rest of the file's data found no
  // place. Bytes the loader sets itself (the head of a two-byte image) can make up for a few.
  check.FileDataBytes = placement.DataBytes;
  check.BytesDropped = check.FileDataBytes > placed ? check.FileDataBytes - placed : 0;
  return check;
}

}  // namespace

HexCheck CheckHexFile(const std::string& path, const SimulatedDeviceConfig& device) {
  return CheckHexLoad(QueryReplyOf(device), [&path](MemoryMap& map, HexLoadObserver* observer) {
    return LoadHexImage(path, map, observer);
  });
}

HexCheck CheckHexImage(std::span<const uint8_t> fileBytes, const Report& queryReply) {
  return CheckHexLoad(queryReply, [fileBytes](MemoryMap& map, HexLoadObserver* observer) {
    return LoadHexText(fileBytes, map, observer);
  });
}

HexCheck CheckHexRecords(const HexRecords& records, const Report& queryReply) {
  return CheckHexLoad(queryReply, [&records](MemoryMap& map, HexLoadObserver* observer) {
    return PlaceHexRecords(records, map, observer);
  });
}

std::string HexCheckSummary(const HexCheck& check) {
  std::ostringstream text;
  text << "Memory map: " << Plural(check.BytesPerPacket, "byte", "bytes") << " per packet, "
       << Plural(check.BytesPerAddress, "byte", "bytes") << " per address unit, "
       << Plural(check.RegionCount, "region", "regions") << "\n";
  for (uint8_t index = 0; index < check.RegionCount; ++index) {
    const RegionCheck& region = check.Regions[index];
    text << "Region " << int{index} << ": type " << int{region.Region.RegionType} << ", start "
         << Hex(region.Region.StartAddress) << ", " << Hex(region.Region.Length)
         << " units: " << Plural(region.BytesPlaced, "byte", "bytes") << " placed, ";
    if (region.Region.RegionType == ExcludedRegionType) {
      text << "not programmed (type 3)";
    } else {
      text << Plural(region.PacketsWithData, "packet holds", "packets hold") << " data";
    }
    text << "\n";
  }
  text << "Data bytes in the file: " << check.FileDataBytes << "\n";
  text << "Dropped (outside the map or written over): "
       << Plural(check.BytesDropped, "byte", "bytes") << "\n";
  return text.str();
}
