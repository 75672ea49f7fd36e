#pragma once
// The one reading of a device address, and of the numbers written the same way, for every option
// that takes one (--patch, --bin, --serial, --keep, ...): so that "0x7F00" means the same
// address to every option and none overflows.

#include <cstdint>
#include <optional>
#include <string_view>

// A number written as "0x" (or "0X") and hexadecimal digits, or as decimal digits, at most
// `max`. None when the text is empty, holds anything else (a sign, a space, "0x" alone), or its
// value exceeds `max`.
std::optional<uint64_t> ParseBoundedNumber(std::string_view text, uint64_t max);

// A device address, as the memory map counts them (a HEX byte address divided by bytes per
// address): ParseBoundedNumber up to the largest 32-bit address.
std::optional<uint32_t> ParseDeviceAddress(std::string_view text);
