#pragma once
// --check: a HEX file read against a memory map without a device, telling what lands where. The
// map comes from a device's query reply and the file goes through the download's placement and
// the download's own count of program reports (CountProgramReports), so the numbers are the
// download's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/device/SimulatedDevice.h"
#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"
#include "core/protocol/ImageAdditions.h"
#include "core/protocol/Reports.h"

struct RegionCheck {
  MemoryRegion Region;
  // Image bytes that the file set, the region's spare unit included.
  uint64_t BytesPlaced = 0;
  // Program reports the program phase sends for the region; 0 for a region of type 3.
  uint64_t PacketsWithData = 0;
};

// hcAdditionRefused: the file placed, but a --patch or --bin does not fit (Refusal says why).
enum HexCheckStatus { hcChecked, hcInvalidMap, hcAllocationFailed, hcHexError, hcAdditionRefused };

struct HexCheck {
  HexCheckStatus Status = hcChecked;
  HexLoadResult HexResult = hrLoaded;
  // hcHexError: how the file was taken in; other than haAccepted, it was refused before it was
  // read (HexAcceptanceText says why), as a download refuses it.
  HexAcceptance Acceptance = haAccepted;
  uint8_t BytesPerPacket = 0;
  uint8_t BytesPerAddress = 0;
  uint8_t RegionCount = 0;
  std::array<RegionCheck, RegionSlots> Regions{};
  // Data bytes of all data records in the file.
  uint64_t FileDataBytes = 0;
  // Data bytes of the file that found no place in any region: records that start outside
  // every region, parts of records that run past a region's end, bytes that a later record
  // wrote over.
  uint64_t BytesDropped = 0;
  std::optional<AdditionRefusal> Refusal{};
};

// Checks the HEX file at `path` against the memory map that a device set up as `device`
// reports. Status says how far it got: hcInvalidMap or hcAllocationFailed for a map a download
// would refuse, hcHexError (with HexResult and Acceptance) for a file a download would refuse.
// The file goes through ReadAcceptedHexFile first: its bound, and a file changed while it was read.
HexCheck CheckHexFile(const std::string& path, const SimulatedDeviceConfig& device);

// The same for a file already read into records, against the map of a device's query reply,
// with `additions` placed after it as a download places them (BytesPlaced counts them, the
// dropped bytes are the file's alone).
HexCheck CheckHexRecords(const HexRecords& records, const Report& queryReply,
                         std::span<const ImageAddition> additions = {});
