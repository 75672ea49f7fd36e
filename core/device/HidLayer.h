#pragma once
// Our HID layer: what the loader needs of the platform's HID access, and nothing more. The
// hidapi backend and the simulated bootloader device both sit behind it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/device/DeviceLock.h"

constexpr size_t HidReportSize = 65;  // report-ID byte + 64-byte report

// One present HID interface: the path to open it by, and the first hardware-ID text of its
// device, as Windows would show it ("HID\VID_04D8&PID_C7A9&REV_0001..."). Where known, the USB
// location of its device (bus and port chain, "1-1.4", the kernel's name: the same socket keeps
// the same name) and the serial number the device reports.
struct HidInterface {
  std::string Path;
  std::string HardwareId;
  std::string Location = {};  // empty: not on USB, or not known
  std::string Serial = {};    // empty: the device reports none
};

enum HidAccess { haWrite, haRead };

// One open handle on a HID interface.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one report: byte 0 the report ID, then the 64 bytes of the report.
  // Returns the number of bytes written, or -1 when the report did not go out (the device failed
  // or is gone): a download then ends lost at once, in the phase that wrote it.
  virtual int Write(std::span<const uint8_t, HidReportSize> report) = 0;
  // Waits up to `timeoutMs` for one input report and copies it into `buffer`, report-ID byte
  // first (the layout a Windows ReadFile delivers). Returns the bytes copied, 0 when no report
  // came in time, -1 when the device failed or is gone.
  virtual int Read(std::span<uint8_t> buffer, int timeoutMs) = 0;
};

class HidLayer {
 public:
  virtual ~HidLayer() = default;
  // The HID interfaces present now, in a stable order.
  virtual std::vector<HidInterface> Enumerate() = 0;
  // Opens `path` for writing or for reading; null when it cannot be opened, with the reason
  // in LastOpenError().
  virtual std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) = 0;
  virtual std::string LastOpenError() const { return {}; }
  // Why the last Enumerate could not look at all ("cannot list HID devices: ..."), as opposed to
  // finding nothing; empty when it looked.
  virtual std::string SearchError() const { return {}; }
  // Takes the one-loader-per-device lock on `path` (see DeviceLock.h). A layer whose devices
  // need no lock holds nothing and says dlHeld.
  virtual DeviceLockAttempt LockDevice(const std::string& /*path*/) {
    return {dlHeld, nullptr, {}};
  }
};
