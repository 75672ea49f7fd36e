/*
 * Formats numeric USB IDs as hardware-ID text and looks for the bootloader's text inside such an
 * ID, folding only A to Z so the locale has no say.
 */
#include "core/device/HardwareId.h"

#include <algorithm>
#include <cstdio>

namespace {

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool AsciiEqualIgnoringCase(char a, char b) {
  return AsciiLower(a) == AsciiLower(b);
}

}  // namespace

std::string BuildHardwareId(uint16_t vendorId, uint16_t productId, uint16_t release,
                            std::optional<int> compositeInterface) {
  // The longest result, with the interface suffix, is 36 characters plus the terminator.
  char text[64];
  int length = std::snprintf(text, sizeof text, "HID\\VID_%04X&PID_%04X&REV_%04X",
                             unsigned{vendorId}, unsigned{productId}, unsigned{release});
  // Writing at text + length overwrites the first terminator; interface 2 appends "&MI_02".
  if (compositeInterface) {
    // Interface numbers are one byte on USB; the mask keeps the text at two digits.
    std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "&MI_%02X",
                  static_cast<unsigned>(*compositeInterface) & 0xFFu);
  }
  return text;
}

bool MatchesBootloader(std::string_view firstHardwareId) {
  // A substring search, so a leading "HID\" or trailing "&MI_02" does not prevent a match; an
  // empty ID gives false.
  return std::search(firstHardwareId.begin(), firstHardwareId.end(), BootloaderMatchText.begin(),
                     BootloaderMatchText.end(), AsciiEqualIgnoringCase) != firstHardwareId.end();
}
