#pragma once
// The HID layer on hidapi: its hidraw backend on Linux, its own Windows backend on Windows. On
// Linux the devices are listed from sysfs (SysfsUsb.h), not by hidapi.

#include <string>

#include "core/device/HidLayer.h"

// Keep one per program: hidapi's start-up and clean-up are process-wide.
class HidapiLayer : public HidLayer {
 public:
  HidapiLayer();
  ~HidapiLayer() override;
  HidapiLayer(const HidapiLayer&) = delete;
  HidapiLayer& operator=(const HidapiLayer&) = delete;

  // Every HID interface, sorted by path, with a Windows-style first hardware ID built from its
  // vendor ID, product ID and release number (see HardwareId.h), its USB location (Linux only)
  // and the serial number the device reports. Empty when none is present; a device being put in
  // or taken out is left out until it is whole.
  std::vector<HidInterface> Enumerate() override;
  // Each call opens its own handle; a path may be open twice, once per access. Null on failure.
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override;
  // One line on why the last Open failed; names the udev rule when access was denied.
  std::string LastOpenError() const override { return OpenError; }
  std::string SearchError() const override { return SearchFailure; }
  // An advisory flock on the hidraw node.
  DeviceLockAttempt LockDevice(const std::string& path) override { return LockDeviceNode(path); }

 private:
  std::string OpenError;
  std::string SearchFailure;
};

// "cannot list HID devices: <why>" for hidapi's error text after a listing that returned nothing,
// or empty when that text says the listing ran and found nothing.
std::string DescribeSearchFailure(const std::string& hidapiText);

// The one-line reason for LastOpenError(): `error` is the errno of opening `path`; when it is 0
// (the node itself opens, and always on Windows), `detail` says what failed instead.
std::string DescribeOpenFailure(const std::string& path, int error, const std::string& detail);

// The udev rule file that gives the user at the seat access to the bootloader.
inline constexpr const char* UdevRuleFileName = "70-mirelta-bootloader.rules";
