#pragma once
// Waiting for the device (--wait), the same for a download and for every look inside one: the
// notes while waiting are worded here, once each, and handed to the front end to show.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "core/device/BootloaderSearch.h"
#include "core/device/HidLayer.h"

// What one try to open the device found.
struct DeviceAttempt {
  SearchStatus Status = ssNotFound;
  // ssNotOpenable: the device's path and why it did not open (empty when not known).
  std::string Path;
  std::string Reason;
  // The wait was ended by a signal: nothing was tried after it.
  bool Interrupted = false;
};

// Tries `attempt` until the device opens, another loader is found holding it, the layer cannot
// search at all, or the wait is over; without `waitSeconds`, tries once. While nothing is present
// it only looks (no try); it notes "Waiting for the device..." (or "Waiting up to N s ...") once,
// and once that a present device cannot be opened yet, through `note`. `attempt(last)`: `last` is
// true for the try whose failure ends the wait. Returns what the last try found; its error lines
// are the caller's to write. An interruption counted in `interrupts` (none: not heard) ends the
// wait within a poll's time, before the next try.
DeviceAttempt WaitForDevice(HidLayer& hid, std::optional<double> waitSeconds,
                            const std::function<void(const std::string&)>& note,
                            const std::function<DeviceAttempt(bool last)>& attempt,
                            const std::atomic<int>* interrupts = nullptr);

// "A bootloader is present at PATH but cannot be opened: REASON", the line after "Cannot find
// MIRELTA" for a device that is there but would not open.
std::string NotOpenableText(const DeviceAttempt& attempt);
