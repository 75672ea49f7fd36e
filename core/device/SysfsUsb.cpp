#include "core/device/SysfsUsb.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/device/HardwareId.h"

namespace fs = std::filesystem;

namespace {

// The buses of the kernel's HID_ID (linux/input.h) that a bootloader could be on.
constexpr uint32_t BusUsb = 0x03;
constexpr uint32_t BusBluetooth = 0x05;
constexpr uint32_t BusI2c = 0x18;
constexpr uint32_t BusSpi = 0x1C;

// Where a hidraw node lies in the device tree: its own folder, and the tree's root, above which
// nothing is the device's.
struct NodePlace {
  fs::path Node;
  fs::path DevicesRoot;
};

std::optional<NodePlace> FindNode(const std::string& nodeName, const fs::path& sysRoot) {
  if (!nodeName.starts_with("hidraw")) return std::nullopt;
  std::error_code error;
  // The class entry leads to the node in the device tree; above it are the HID device, the USB
  // interface, then the USB device, which alone carries bNumInterfaces. Not the node's "device"
  // link: the kernel makes it after the class entry and removes it before, and a listing may
  // see the node in between (a station would take the board for one at another socket).
  NodePlace place;
  place.Node = fs::canonical(sysRoot / "class" / "hidraw" / nodeName, error);
  if (error) return std::nullopt;
  place.DevicesRoot = fs::canonical(sysRoot / "devices", error);
  if (error) return std::nullopt;
  // Never look above the device tree: a stray file there says nothing about this device.
  if (std::mismatch(place.DevicesRoot.begin(), place.DevicesRoot.end(), place.Node.begin(),
                    place.Node.end())
          .first != place.DevicesRoot.end()) {
    return std::nullopt;
  }
  return place;
}

// What lies above a node on USB.
struct UsbAbove {
  bool OnUsb = false;                 // a USB device, or a root hub, is above the node
  std::optional<fs::path> Device;     // the USB device's folder: never a root hub
  std::optional<fs::path> Interface;  // the USB interface's folder, below the device
};

UsbAbove LookAbove(const NodePlace& place) {
  UsbAbove above;
  std::error_code error;
  for (fs::path dir = place.Node; dir != place.DevicesRoot && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (!above.Interface && fs::exists(dir / "bInterfaceNumber", error)) above.Interface = dir;
    if (!fs::exists(dir / "bNumInterfaces", error)) continue;
    above.OnUsb = true;
    // A HID device is never a root hub ("usb1"): reaching one means the device's own folder
    // is half made or half gone (a board being put in or taken out).
    if (!dir.filename().string().starts_with("usb")) above.Device = dir;
    return above;
  }
  return above;
}

// The sysfs folder of the USB device above `hidrawPath`.
std::optional<fs::path> UsbDeviceFolder(std::string_view hidrawPath, const fs::path& sysRoot) {
  const std::optional<NodePlace> place =
      FindNode(fs::path(hidrawPath).filename().string(), sysRoot);
  if (!place) return std::nullopt;
  return LookAbove(*place).Device;
}

// A sysfs attribute's text; empty when it cannot be read (the device went, say).
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::optional<uint32_t> HexNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<int> DecimalNumber(std::string_view text) {
  std::istringstream stream{std::string(text)};
  int value = 0;
  if (stream >> value) return value;
  return std::nullopt;
}

// The kernel's texts are UTF-8; ours are plain: a character beyond ASCII reads '?'.
std::string Plain(std::string_view utf8) {
  std::string result;
  for (const char code : utf8) {
    const auto byte = static_cast<unsigned char>(code);
    if (byte < 0x80) {
      result += code;
    } else if (byte >= 0xC0) {
      result += '?';  // a sequence's first byte; the ones that follow it are left out
    }
  }
  return result;
}

// What a HID device's uevent says of it ("HID_ID=0003:000004D8:0000C7A9", "HID_UNIQ=...").
struct HidUevent {
  uint32_t Bus = 0;
  uint16_t Vendor = 0;
  uint16_t Product = 0;
  std::string Serial;
};

std::optional<HidUevent> ParseHidUevent(std::string_view text) {
  std::optional<HidUevent> parsed;
  std::string serial;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.starts_with("HID_UNIQ=")) serial = Plain(line.substr(9));
    if (!line.starts_with("HID_ID=")) continue;
    const std::string_view id = line.substr(7);
    const size_t first = id.find(':');
    const size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::optional<uint32_t> bus = HexNumber(id.substr(0, first));
    const std::optional<uint32_t> vendor = HexNumber(id.substr(first + 1, second - first - 1));
    const std::optional<uint32_t> product = HexNumber(id.substr(second + 1));
    if (!bus || !vendor || !product || *vendor > 0xFFFF || *product > 0xFFFF) continue;
    parsed = HidUevent{*bus, static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*product), {}};
  }
  if (parsed) parsed->Serial = serial;
  return parsed;
}

// One node as the listing shows it; empty when it is no HID device of ours to list, or when any
// of its files is missing: it is being put in or taken out.
std::optional<HidInterface> ReadNode(const std::string& nodeName, const fs::path& sysRoot) {
  const std::optional<NodePlace> place = FindNode(nodeName, sysRoot);
  if (!place) return std::nullopt;
  // The node's folder is the HID device's "hidraw/hidrawN".
  const std::optional<std::string> uevent =
      ReadAttribute(place->Node.parent_path().parent_path() / "uevent");
  if (!uevent) return std::nullopt;
  const std::optional<HidUevent> hid = ParseHidUevent(*uevent);
  if (!hid) return std::nullopt;
  if (hid->Bus != BusUsb && hid->Bus != BusBluetooth && hid->Bus != BusI2c && hid->Bus != BusSpi) {
    return std::nullopt;
  }
  HidInterface interface;
  interface.Path = "/dev/" + nodeName;
  interface.Serial = hid->Serial;
  uint16_t release = 0;
  std::optional<int> compositeInterface;
  const UsbAbove usb = hid->Bus == BusUsb ? LookAbove(*place) : UsbAbove{};
  // A USB HID device made in software (uhid) has no USB device above it to ask.
  if (usb.OnUsb) {
    if (!usb.Device) return std::nullopt;
    const std::optional<std::string> releaseText = ReadAttribute(*usb.Device / "bcdDevice");
    const std::optional<std::string> countText = ReadAttribute(*usb.Device / "bNumInterfaces");
    // Plain values, not optionals: GCC 12 at -O3 warns falsely that a checked optional is read
    // uninitialized. A number that is missing or unreadable is out of range.
    const uint32_t releaseNumber =
        releaseText ? HexNumber(*releaseText).value_or(0x10000) : 0x10000;
    const int interfaceCount = countText ? DecimalNumber(*countText).value_or(-1) : -1;
    if (releaseNumber > 0xFFFF || interfaceCount < 0) return std::nullopt;
    release = static_cast<uint16_t>(releaseNumber);
    // Only an interface of a composite device has its number in the hardware ID.
    if (interfaceCount > 1) {
      if (!usb.Interface) return std::nullopt;
      const std::optional<std::string> numberText =
          ReadAttribute(*usb.Interface / "bInterfaceNumber");
      const std::optional<uint32_t> number = numberText ? HexNumber(*numberText) : std::nullopt;
      if (!number) return std::nullopt;
      compositeInterface = static_cast<int>(*number);
    }
    interface.Location = usb.Device->filename().string();
  }
  interface.HardwareId = BuildHardwareId(hid->Vendor, hid->Product, release, compositeInterface);
  return interface;
}

}  // namespace

std::optional<int> UsbInterfaceCount(std::string_view hidrawPath, const fs::path& sysRoot) {
  const std::optional<fs::path> dir = UsbDeviceFolder(hidrawPath, sysRoot);
  if (!dir) return std::nullopt;
  const std::optional<std::string> text = ReadAttribute(*dir / "bNumInterfaces");
  return text ? DecimalNumber(*text) : std::nullopt;
}

std::optional<std::string> UsbLocation(std::string_view hidrawPath, const fs::path& sysRoot) {
  const std::optional<fs::path> dir = UsbDeviceFolder(hidrawPath, sysRoot);
  if (!dir) return std::nullopt;
  return dir->filename().string();
}

HidrawListing ListHidrawInterfaces(const fs::path& sysRoot) {
  HidrawListing listing;
  const fs::path classDir = sysRoot / "class" / "hidraw";
  std::error_code error;
  fs::directory_iterator entry(classDir, error);
  // No hidraw class at all: no HID device has come since the boot.
  if (error == std::errc::no_such_file_or_directory) return listing;
  if (error) {
    listing.Failure = "cannot list HID devices: " + classDir.string() + ": " + error.message();
    return listing;
  }
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    if (std::optional<HidInterface> node = ReadNode(entry->path().filename().string(), sysRoot)) {
      listing.Interfaces.push_back(std::move(*node));
    }
  }
  return listing;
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
