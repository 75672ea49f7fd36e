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
#include "core/run/RunOutcome.h"
#include "core/device/HidLayer.h"
#include "core/device/TracingHidLayer.h"
#include "core/form/DownloadEvents.h"
#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

enum ContentsKind {
  imInfo,    // print the memory map
  imVerify,  // compare every block with data of the programmed regions with a HEX file
  imRead,    // read every region into a HEX file
};

struct ContentsSettings {
  ContentsKind Mode = imInfo;
  // imVerify: the HEX file to compare with. imRead: the HEX file to write.
  std::string HexPath;
  // imRead: keep the records that hold only blank bytes.
  bool ReadAll = false;
  // Set: look for the device until it opens or this many seconds have passed (may be infinite).
  std::optional<double> WaitSeconds;
  double TimeoutSeconds = 30;
  ReportTraceFile* Trace = nullptr;
  // imVerify: the file already read (checked), or null to read it here.
  std::shared_ptr<const HexRecords> Records;
  // Hears the device once it is open.
  std::function<void(const HidInterface&)> Opened;
  // Hears the query's reply (--json's "map").
  std::function<void(const HidInterface&, const Report&)> MapReceived;
  // Ctrl-C and SIGTERM counted so far: the wait and every read hear them; none: not caught.
  const std::atomic<int>* Interrupts = nullptr;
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
