#include "core/run/ImageCheck.h"

#include <functional>

#include "core/protocol/BootloaderSession.h"
#include "core/protocol/ImagePlacement.h"

namespace {

// A session with no device: only counted, never written to.
class DetachedSession final : public BootloaderSession {
 protected:
  bool WriteReport(const Report& /*report*/) override { return true; }
};

// The check of what `load` reads into a map, against the map of `queryReply`.
HexCheck CheckHexLoad(const Report& queryReply,
                      const std::function<HexLoadResult(MemoryMap&, HexLoadObserver*)>& load,
                      std::span<const ImageAddition> additions = {}) {
  HexCheck check;
  DetachedSession session;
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
  uint64_t placed = 0;
  for (uint8_t index = 0; index < session.RegionCount; ++index) placed += placement.Placed(index);
  if (!additions.empty()) {
    check.Refusal = PlaceImageAdditions(session, placement, additions).Refusal;
    if (check.Refusal) {
      check.Status = hcAdditionRefused;
      return check;
    }
  }
  const std::array<uint64_t, RegionSlots> reports = session.CountProgramReports();
  for (uint8_t index = 0; index < session.RegionCount; ++index) {
    check.Regions[index] = {session.Regions[index], placement.Placed(index), reports[index]};
  }
  // What the reader placed is measured, not predicted: the rest of the file's data found no
  // place. Bytes the loader sets itself (the head of a two-byte image) can make up for a few.
  check.FileDataBytes = placement.DataBytes;
  check.BytesDropped = check.FileDataBytes > placed ? check.FileDataBytes - placed : 0;
  return check;
}

}  // namespace

HexCheck CheckHexFile(const std::string& path, const SimulatedDeviceConfig& device) {
  const AcceptedHexFile file = ReadAcceptedHexFile(path);
  if (file.Result != haAccepted) {
    HexCheck refused;
    refused.Status = hcHexError;
    refused.HexResult = hrCannotOpen;
    refused.Acceptance = file.Result;
    return refused;
  }
  return CheckHexRecords(ReadHexTextRecords(file.Bytes), QueryReplyOf(device));
}

HexCheck CheckHexRecords(const HexRecords& records, const Report& queryReply,
                         std::span<const ImageAddition> additions) {
  return CheckHexLoad(
      queryReply,
      [&records](MemoryMap& map, HexLoadObserver* observer) {
        return PlaceHexRecords(records, map, observer);
      },
      additions);
}
