#include "core/device/SysfsUsb.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The sysfs folder of the USB device above `hidrawPath`: the first folder up the device tree
// that carries bNumInterfaces.
std::optional<fs::path> UsbDeviceFolder(std::string_view hidrawPath, const fs::path& sysRoot) {
  std::string nodeName = fs::path(hidrawPath).filename().string();
  if (!nodeName.starts_with("hidraw")) return std::nullopt;

  std::error_code error;
  // The class entry leads to the node in the device tree; above it are the HID device, the USB
  // interface, then the USB device, which alone carries bNumInterfaces. Not the node's "device"
  // link: the kernel makes it after the class entry and removes it before, and hidapi lists the
  // node in between (a station would take the board for one at another socket).
  fs::path dir = fs::canonical(sysRoot / "class" / "hidraw" / nodeName, error);
  if (error) return std::nullopt;
  fs::path devicesRoot = fs::canonical(sysRoot / "devices", error);
  if (error) return std::nullopt;
  // Never look above the device tree: a stray file there says nothing about this device.
  if (std::mismatch(devicesRoot.begin(), devicesRoot.end(), dir.begin(), dir.end()).first !=
      devicesRoot.end()) {
    return std::nullopt;
  }

  for (; dir != devicesRoot && dir != dir.parent_path(); dir = dir.parent_path()) {
    if (!fs::exists(dir / "bNumInterfaces", error)) continue;
    // A HID device is never a root hub ("usb1"): reaching one means the device's own folder
    // is half made or half gone (a board being put in or taken out).
    if (dir.filename().string().starts_with("usb")) return std::nullopt;
    return dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> UsbInterfaceCount(std::string_view hidrawPath, const fs::path& sysRoot) {
  const std::optional<fs::path> dir = UsbDeviceFolder(hidrawPath, sysRoot);
  if (!dir) return std::nullopt;
  std::ifstream file(*dir / "bNumInterfaces");
  int count = 0;
  if (file >> count) return count;
  return std::nullopt;
}

std::optional<std::string> UsbLocation(std::string_view hidrawPath, const fs::path& sysRoot) {
  const std::optional<fs::path> dir = UsbDeviceFolder(hidrawPath, sysRoot);
  if (!dir) return std::nullopt;
  return dir->filename().string();
}

bool IsHidrawNode(const std::string& path, const fs::path& sysRoot) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  std::string number =
      std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
  std::error_code error;
  fs::path subsystem = fs::canonical(sysRoot / "dev" / "char" / number / "subsystem", error);
  return !error && subsystem.filename() == "hidraw";
}
