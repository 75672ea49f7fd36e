#pragma once
// Choosing one device among several: the selectors of --device and --list. A selector names a
// device by its path ("/dev/hidraw3"), by its USB location ("usb:1-1.4", the socket it is
// plugged into) or by the serial number it reports ("serial:A0001").

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/device/HidLayer.h"

enum DeviceSelectorKind { dsPath, dsLocation, dsSerial };

struct DeviceSelector {
  DeviceSelectorKind Kind = dsPath;
  std::string Value;

  // As it is written on the command line: "usb:1-1.4", "serial:A0001", the path.
  std::string Text() const;
  bool Matches(const HidInterface& candidate) const;
};

// Reads a selector; none, with `error` saying why, for "usb:" or "serial:" with nothing after
// it, or an empty text. Anything without one of those prefixes is a path.
std::optional<DeviceSelector> ParseDeviceSelector(const std::string& text, std::string& error);

// The selector that keeps naming this device: usb:LOCATION when the location is known (the
// socket keeps its name), else serial:TEXT when it reports one, else its path.
std::string StableSelector(const HidInterface& candidate);

// "usb:1-1 (/dev/hidraw0, serial A0001), usb:1-2 (/dev/hidraw1)", or "none" for no device.
std::string DescribeDevices(const std::vector<HidInterface>& devices);

// The bootloaders among `interfaces`, in their order.
std::vector<HidInterface> Bootloaders(const std::vector<HidInterface>& interfaces);

// A HID layer that shows only the interfaces `keep` accepts and passes everything else through:
// the form's search for the first bootloader then finds exactly the chosen device.
class SelectedHidLayer : public HidLayer {
 public:
  // `inner` must outlive this layer and every handle it opens.
  SelectedHidLayer(HidLayer& inner, std::function<bool(const HidInterface&)> keep)
      : Inner(inner), Keep(std::move(keep)) {}

  std::vector<HidInterface> Enumerate() override;
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override {
    return Inner.Open(path, access);
  }
  std::string LastOpenError() const override { return Inner.LastOpenError(); }
  std::string SearchError() const override { return Inner.SearchError(); }
  DeviceLockAttempt LockDevice(const std::string& path) override { return Inner.LockDevice(path); }

 private:
  HidLayer& Inner;
  std::function<bool(const HidInterface&)> Keep;
};
