#pragma once
// The one way to the device, for the download and for every look inside one: the first present
// HID interface whose hardware ID matches the bootloader's, its one-loader-per-device lock, and
// two handles on it (one written, one read).

#include <memory>
#include <string>

#include "core/device/HidLayer.h"

enum SearchStatus {
  ssOpened,       // locked and open twice
  ssNotFound,     // no bootloader present
  ssInUse,        // another loader holds the lock: nothing was opened, not a report sent
  ssNotOpenable,  // present, but an open failed (Reason says why, when the layer knows)
  ssSearchFailed,  // the layer could not look for devices at all (Reason says why)
};

struct BootloaderSearch {
  SearchStatus Status = ssNotFound;
  // The bootloader found (all but ssNotFound and ssSearchFailed).
  HidInterface Device;
  std::shared_ptr<HidDevice> Writer;
  std::shared_ptr<HidDevice> Reader;
  // ssOpened: held for as long as the handles are (null where the layer needs no lock).
  std::unique_ptr<DeviceLock> Lock;
  std::string Reason;
};

// Looks for the first bootloader `hid` shows. Only the first match is tried: if it cannot be
// locked or opened, no other is.
BootloaderSearch SearchBootloader(HidLayer& hid);
