#include "cli/HexCheck.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <vector>

#include "cli/TextFormat.h"
#include "core/protocol/ImagePlacement.h"

namespace {

// A session whose reports go nowhere: it counts the program reports of each region.
class CountingSession final : public BootloaderSession {
 public:
  std::array<uint64_t, RegionSlots> ProgramReports{};

 protected:
  bool WriteReport(const Report& report) override {
    if (report[CommandByte] == bcProgram && CurrentRegion < RegionSlots) {
      ++ProgramReports[CurrentRegion];
    }
    return true;
  }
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

  ImagePlacement placement(session);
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
