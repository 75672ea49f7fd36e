#pragma once
// What sysfs tells about a hidraw node and the USB device behind it. hidapi doesn't say whether
// a device is composite, yet Windows names an interface of one differently ("&MI_xx").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
