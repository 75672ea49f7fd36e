#pragma once
// The hardware-ID text by which the bootloader is recognised, built the way Windows shows a HID
// device's first hardware ID, and the rule that matches it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the bootloader's first hardware ID must contain, in any mix of case.
inline constexpr std::string_view BootloaderMatchText = "Vid_04d8&Pid_c7a9&rev_0001";

// "HID\VID_04D8&PID_C7A9&REV_0001": upper-case hex, 4 digits each. For an interface of a
// composite USB device, "&MI_xx" (the interface number, 2 hex digits) follows.
std::string BuildHardwareId(uint16_t vendorId, uint16_t productId, uint16_t release,
                            std::optional<int> compositeInterface);

// True when BootloaderMatchText occurs anywhere in `firstHardwareId`, ASCII case ignored.
bool MatchesBootloader(std::string_view firstHardwareId);
