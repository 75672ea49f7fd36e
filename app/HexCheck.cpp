#include "HexCheck.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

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

// The query reply of a device set up as `config`, without its faults or its timing.
Report QueryReplyOf(SimulatedDeviceConfig config) {
  config.EraseTime = {};
  config.ReportTime = {};
  config.VanishAfterReports.reset();
  config.SilentAfterReports.reset();
  config.ShortReplyBytes.reset();
  config.AppearAfter = {};
  config.PresentFor.reset();
  config.AbsentFor.reset();
  SimulatedDevice device(std::move(config));
  device.Write(CommandReport(bcQuery));
  Report reply{};
  device.Read(reply, 0);
  return reply;
}

bool IsBlank(uint8_t character) {
  return character <= ' ';
}

// The data bytes of the file's data records, fields read as the reader reads them.
uint64_t CountDataBytes(std::span<const uint8_t> fileBytes) {
  const std::string_view text(reinterpret_cast<const char*>(fileBytes.data()), fileBytes.size());
  const std::string_view all = text.substr(0, std::min(text.find('\0'), text.size()));
  uint64_t total = 0;
  size_t position = 0;
  while (position < all.size()) {
    size_t end = all.find_first_of("\r\n", position);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(position, end - position);
    position = end + 1;
    while (!line.empty() && IsBlank(static_cast<uint8_t>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.front() != ':') continue;
    const auto field = [line](size_t first, size_t count) {
      return first < line.size() ? HexToInt(line.substr(first, count)) : 0u;
    };
    if (field(7, 2) == 0x00) total += field(1, 2);
  }
  return total;
}

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

HexCheck CheckHexFile(const std::string& path, const SimulatedDeviceConfig& device) {
  const std::optional<std::vector<uint8_t>> bytes = ReadHexFileBytes(path);
  if (bytes) return CheckHexImage(*bytes, QueryReplyOf(device));
  // The map decides first, as in a download: the file is read after the query reply.
  HexCheck check = CheckHexImage({}, QueryReplyOf(device));
  if (check.Status == hcChecked) {
    check = HexCheck{};
    check.Status = hcHexError;
    check.HexResult = hrCannotOpen;
  }
  return check;
}

HexCheck CheckHexImage(std::span<const uint8_t> fileBytes, const Report& queryReply) {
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

  check.HexResult = LoadHexText(fileBytes, session);
  if (check.HexResult != hrLoaded) {
    check.Status = hcHexError;
    return check;
  }

  // A second image that starts as the first one's inverse: wherever the reader wrote, the two
  // agree afterwards, and nowhere else.
  MemoryMap inverse;
  inverse.Regions = session.Regions;
  inverse.RegionCount = session.RegionCount;
  inverse.BytesPerAddress = session.BytesPerAddress;
  inverse.BytesPerPacket = session.BytesPerPacket;
  if (!inverse.AllocateRegionBuffers()) {
    check.Status = hcAllocationFailed;
    return check;
  }
  for (uint8_t index = 0; index < session.RegionCount; ++index) {
    for (uint8_t& byte : inverse.GetRegionBuffer(index)) byte = static_cast<uint8_t>(~byte);
  }
  LoadHexText(fileBytes, inverse);
  for (uint8_t index = 0; index < session.RegionCount; ++index) {
    const std::span<const uint8_t> image = session.GetRegionBuffer(index);
    const std::span<const uint8_t> other = inverse.GetRegionBuffer(index);
    RegionCheck& region = check.Regions[index];
    region.Region = session.Regions[index];
    for (size_t at = 0; at < std::min(image.size(), other.size()); ++at) {
      if (image[at] == other[at]) ++region.BytesPlaced;
    }
  }
  inverse.ReleaseRegionBuffers();

  session.ProgramRegions();
  uint64_t placed = 0;
  for (uint8_t index = 0; index < session.RegionCount; ++index) {
    check.Regions[index].PacketsWithData = session.ProgramReports[index];
    placed += check.Regions[index].BytesPlaced;
  }
  // What the reader placed is measured, not predicted: the rest of the file's data found no
  // place. Bytes the loader sets itself (the head of a two-byte image) can make up for a few.
  check.FileDataBytes = CountDataBytes(fileBytes);
  check.BytesDropped = check.FileDataBytes > placed ? check.FileDataBytes - placed : 0;
  return check;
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
