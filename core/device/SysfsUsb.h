#pragma once
// What sysfs tells about a hidraw node and the USB device behind it. hidapi doesn't say whether
// a device is composite, yet Windows names an interface of one differently ("&MI_xx"); and on
// Linux the HID devices are listed from sysfs alone (see ListHidrawInterfaces).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/HidLayer.h"

// The bNumInterfaces of the USB device above `hidrawPath` ("/dev/hidrawN"), read under
// `sysRoot`. Empty when the path names no hidraw node or no USB device is found above it
// (a Bluetooth or I2C device, say).
std::optional<int> UsbInterfaceCount(std::string_view hidrawPath,
                                     const std::filesystem::path& sysRoot = "/sys");

// The kernel's name of the USB device above `hidrawPath`: bus and port chain, "1-1.4". The same
// socket keeps its name whatever is plugged into it. Empty as for UsbInterfaceCount.
std::optional<std::string> UsbLocation(std::string_view hidrawPath,
                                       const std::filesystem::path& sysRoot = "/sys");

// True when `path` is a character device that sysfs files under the hidraw class.
bool IsHidrawNode(const std::string& path, const std::filesystem::path& sysRoot = "/sys");

// The hidraw nodes sysfs shows under `sysRoot`, as the HID layer lists them: "/dev/hidrawN", the
// hardware ID (vendor and product from the HID device, the USB device's release, the interface
// number for a composite device), the USB location and the serial the device reports. Only USB,
// Bluetooth, I2C and SPI devices. A node whose files are half made or already gone (a board
// being put in or taken out) is left out: the next look sees it whole, or not at all. Not
// hidapi's listing: hidapi 0.13 reads a null pointer when a device goes during its look.
struct HidrawListing {
  std::vector<HidInterface> Interfaces;  // in sysfs's order
  // Why sysfs could not be looked at ("cannot list HID devices: ..."); empty when it was.
  std::string Failure;
};
HidrawListing ListHidrawInterfaces(const std::filesystem::path& sysRoot = "/sys");
