#pragma once
// --info, --verify and --read of application-loader-cli: what a device holds, without erasing
// or programming it. The core's device conversation (DeviceConversation) finds, opens and reads
// the device; this side prints progress, errors and exit codes as a download does.

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/ConsoleOutput.h"
#include "cli/OutputPaths.h"
#include "core/run/RunOutcome.h"
#include "core/device/HidLayer.h"
#include "core/device/TracingHidLayer.h"
#include "core/form/DownloadEvents.h"
#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"
#include "core/run/RunKind.h"
#include "core/run/RunSettings.h"

class JsonEventWriter;

struct ContentsSettings : DeviceRunSettings {
  // rkInfo, rkVerify or rkRead.
  RunKind Mode = rkInfo;
  // rkVerify: the HEX file to compare with. rkRead: the HEX file to write ("-": standard
  // output). None for rkInfo.
  std::optional<std::string> HexPath;
  // rkRead to a file: where OUT.hex goes, resolved (ResolveReadTarget); none for "-".
  std::optional<ReadTarget> ReadTo;
  // rkRead: keep the records that hold only blank bytes.
  bool ReadAll = false;
  // rkVerify: the files compared with (--verify's own and those after it), combined as a
  // download places them; HexPath then names them all.
  std::vector<std::string> ImagePaths;
  // rkVerify: --json's events; none without.
  JsonEventWriter* Events = nullptr;
  // rkVerify: the file read and accepted (RefuseUnreadableHex); without it the run is refused.
  std::shared_ptr<const HexRecords> Records;
  // Hears the device once it is open.
  std::function<void(const HidInterface&)> Opened;
  // Hears the query's reply (--json's "map").
  std::function<void(const HidInterface&, const Report&)> MapReceived;
};

// Runs one contents on the first bootloader that `hid` presents. --info prints to `out`,
// everything else goes to `output`. Returns the exit code: ecVerified when it worked (--verify:
// the device holds the image), ecUsage when OUT.hex cannot be written, ecDeviceNotFound,
// ecHexFile for a HEX file --verify cannot read, ecVerifyFail, ecDeviceLost (gone, no reply in
// time, or a reply that does not answer the request), ecInvalidMemoryMap.
int ReadDeviceContents(HidLayer& hid, const ContentsSettings& settings, std::ostream& out,
                       ConsoleOutput& output);

// The memory map part of --info: the map's sizes, then one line per region.
std::string MemoryMapSummary(uint8_t bytesPerPacket, uint8_t bytesPerAddress,
                             std::span<const MemoryRegion> regions);
