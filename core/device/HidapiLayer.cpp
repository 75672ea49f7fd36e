#include "core/device/HidapiLayer.h"

#include <hidapi.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <system_error>

#include "core/device/HardwareId.h"
#ifndef _WIN32
#include "core/device/SysfsUsb.h"
#endif

namespace {

// hidapi's texts are wide; ours are plain. Its error texts are ASCII in practice.
std::string Narrow(const wchar_t* text) {
  std::string result;
  if (!text) return result;
  // wchar_t is signed 32-bit on Linux, unsigned 16-bit on Windows.
  for (; *text; ++text) {
    result += static_cast<uint32_t>(*text) < 0x80 ? static_cast<char>(*text) : '?';
  }
  return result;
}

class HidapiDevice : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* handle) : Handle(handle) {}
  ~HidapiDevice() override { hid_close(Handle); }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  // hidapi's own convention: the bytes written, -1 on failure (an unplugged device: ENODEV).
  int Write(std::span<const uint8_t, HidReportSize> report) override {
    return hid_write(Handle, report.data(), report.size()) < 0 ? -1 : static_cast<int>(report.size());
  }

  // hidapi hands over the report without the report-ID byte (on Windows it takes away the 0
  // that ReadFile puts first); the loader expects it first.
  int Read(std::span<uint8_t> buffer, int timeoutMs) override {
    if (buffer.empty()) return -1;
    int count = hid_read_timeout(Handle, buffer.data() + 1, buffer.size() - 1, timeoutMs);
    if (count < 0) return -1;
    if (count == 0) return 0;
    buffer[0] = 0;
    return count + 1;
  }

 private:
  hid_device* Handle;
};

#ifndef _WIN32
// 0 when the node opens.
int OpenErrno(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno;
}
#endif

}  // namespace

HidapiLayer::HidapiLayer() {
  hid_init();
}

HidapiLayer::~HidapiLayer() {
  hid_exit();
}

std::vector<HidInterface> HidapiLayer::Enumerate() {
#ifdef _WIN32
  std::vector<HidInterface> interfaces;
  hid_device_info* list = hid_enumerate(0, 0);
  // hid_enumerate starts hidapi again if it did not start: its error then says why.
  SearchFailure = list ? std::string() : DescribeSearchFailure(Narrow(hid_error(nullptr)));
  for (hid_device_info* info = list; info; info = info->next) {
    if (!info->path) continue;
    // hidapi reads the interface number from "&MI_xx" in the device's own hardware IDs, which
    // Windows gives only to an interface of a composite device. Windows names no USB port in a
    // HID path: the location stays unknown.
    const std::optional<int> composite =
        info->interface_number >= 0 ? std::optional<int>(info->interface_number) : std::nullopt;
    interfaces.push_back({info->path,
                          BuildHardwareId(info->vendor_id, info->product_id, info->release_number,
                                          composite),
                          {}, Narrow(info->serial_number)});
  }
  hid_free_enumeration(list);
#else
  // Not hid_enumerate: hidapi 0.13's reads a null pointer (strlen in libc) when a device goes
  // between its look at the hidraw class and its read of the device's uevent, which a station's
  // looks while boards are taken out come to.
  HidrawListing listing = ListHidrawInterfaces();
  SearchFailure = std::move(listing.Failure);
  std::vector<HidInterface> interfaces = std::move(listing.Interfaces);
#endif
  std::sort(interfaces.begin(), interfaces.end(),
            [](const HidInterface& a, const HidInterface& b) { return a.Path < b.Path; });
  return interfaces;
}

std::unique_ptr<HidDevice> HidapiLayer::Open(const std::string& path, HidAccess /*access*/) {
#ifndef _WIN32
  // Our own open learns errno, which hidapi's message may have lost by now.
  if (int error = OpenErrno(path)) {
    OpenError = DescribeOpenFailure(path, error, {});
    return nullptr;
  }
  // hidapi 0.13 crashes on a node that opens but has no HID device behind it.
  if (!IsHidrawNode(path)) {
    OpenError = DescribeOpenFailure(path, 0, "not a hidraw device.");
    return nullptr;
  }
#endif
  // hidapi opens read-write either way; the access only says which of the two handles this is.
  // On Windows its own text says why a path does not open ("open_device: (0x00000005) ...").
  hid_device* handle = hid_open_path(path.c_str());
  if (!handle) {
    std::string hidapiText = Narrow(hid_error(nullptr));
    OpenError = DescribeOpenFailure(path, 0, hidapiText.empty() ? "hidapi failed." : hidapiText);
    return nullptr;
  }
  OpenError.clear();
  return std::make_unique<HidapiDevice>(handle);
}

std::string DescribeSearchFailure(const std::string& hidapiText) {
  std::string why = hidapiText;
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) {
    why.pop_back();
  }
  // Both of hidapi's backends say these when the listing ran: no error, or simply no device.
  if (why.empty() || why == "Success" || why == "No HID devices found in the system.") return {};
  return "cannot list HID devices: " + why;
}

std::string DescribeOpenFailure(const std::string& path, int error, const std::string& detail) {
  std::string text = "Cannot open " + path + ": ";
  if (error == EACCES || error == EPERM) {
    return text + "permission denied. Install " + UdevRuleFileName +
           " into /etc/udev/rules.d, run 'udevadm control --reload' and replug the device.";
  }
  if (error != 0) return text + std::generic_category().message(error) + ".";
  return text + detail;
}
