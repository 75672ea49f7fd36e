/*
 * Reads a number from text in one pass and refuses what does not fit instead of clamping it.
 * DigitValue judges one character, ParseBoundedNumber adds up the digits under a limit, and
 * ParseDeviceAddress sets that limit to 32 bits.
 */
#include "core/run/DeviceAddress.h"

#include <limits>

namespace {

std::optional<unsigned> DigitValue(char c, unsigned base) {
  // Starting at `base` lets a character that is no digit fail the same check as "a" in a decimal
  // number.
  unsigned value = base;
  if (c >= '0' && c <= '9') {
    value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    value = static_cast<unsigned>(c - 'a') + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = static_cast<unsigned>(c - 'A') + 10;
  }
  if (value >= base) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> ParseBoundedNumber(std::string_view text, uint64_t max) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const std::optional<unsigned> digit = DigitValue(c, base);
    // A digit above `max` must go first, or `max - *digit` below would wrap.
    if (!digit || *digit > max) return std::nullopt;
    // Checked before it happens: no wrap-around, whatever the number of digits.
    if (value > (max - *digit) / base) return std::nullopt;
    value = value * base + *digit;
  }
  return value;
}

std::optional<uint32_t> ParseDeviceAddress(std::string_view text) {
  const std::optional<uint64_t> value =
      ParseBoundedNumber(text, std::numeric_limits<uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}
