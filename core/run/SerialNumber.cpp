/*
 * Turns serial numbers into the bytes and text of a chosen format, and reads formats and counts
 * from text. A format's largest number is the limit that the byte conversion tests first, so a
 * number too big yields no bytes instead of cut ones. For the text formats the bytes are simply
 * the characters of the display text, so what lands in the image and what a log shows cannot
 * differ. Nothing here keeps state between calls; parse failures come back as an empty optional.
 */
#include "core/run/SerialNumber.h"

#include <charconv>
#include <limits>

namespace {

constexpr uint64_t NoLimit = std::numeric_limits<uint64_t>::max();

// 10^width or 16^width, or none past 2^64.
uint64_t LargestOfDigits(unsigned base, unsigned width) {
  uint64_t limit = 1;
  for (unsigned digit = 0; digit < width; ++digit) {
    // Dividing first catches the overflow before the multiplication could wrap. In base 10, 19
    // digits still give 10^19 - 1, while a 20th digit would pass 2^64, so the 64-bit maximum is
    // the limit from there on.
    if (limit > NoLimit / base) return NoLimit;
    limit *= base;
  }
  return limit - 1;
}

std::optional<unsigned> ParseWidth(const std::string& text) {
  unsigned width = 0;
  const char* const end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, width);
  // Stopping short of the end means trailing characters, so "6x" is refused rather than read as 6.
  if (text.empty() || error != std::errc() || last != end) return std::nullopt;
  return width;
}

}  // namespace

std::string SerialFormat::Name() const {
  switch (Kind) {
    case sfLittleEndian:
      return "le" + std::to_string(Width * 8);
    case sfDecimal:
      return "dec:" + std::to_string(Width);
    case sfHexadecimal:
      return "hex:" + std::to_string(Width);
  }
  return {};
}

uint64_t SerialFormat::Largest() const {
  switch (Kind) {
    case sfLittleEndian:
      // Shifting a 64-bit value by 64 is undefined, so width 8 is answered apart. Width 2 gives
      // 2^16 - 1 = 65535.
      return Width >= 8 ? NoLimit : (uint64_t{1} << (Width * 8)) - 1;
    case sfDecimal:
      return LargestOfDigits(10, Width);
    case sfHexadecimal:
      return LargestOfDigits(16, Width);
  }
  return 0;
}

std::optional<SerialFormat> ParseSerialFormat(const std::string& text, std::string& error) {
  for (const unsigned bytes : {1U, 2U, 4U, 8U}) {
    if (text == "le" + std::to_string(bytes * 8)) return SerialFormat{sfLittleEndian, bytes};
  }
  const size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  // Without a colon, `kind` is the whole text, so a bare "dec" must be kept out here; it gets the
  // general message below, not the one about widths.
  if (colon != std::string::npos && (kind == "dec" || kind == "hex")) {
    const std::optional<unsigned> width = ParseWidth(text.substr(colon + 1));
    if (width && *width >= 1 && *width <= MaxSerialTextWidth) {
      return SerialFormat{kind == "dec" ? sfDecimal : sfHexadecimal, *width};
    }
    error = "the width of " + kind + ":WIDTH is a number of characters from 1 to " +
            std::to_string(MaxSerialTextWidth) + ", not '" + text.substr(colon + 1) + "'";
    return std::nullopt;
  }
  error = "the format is le8, le16, le32, le64, dec:WIDTH or hex:WIDTH, not '" + text + "'";
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> SerialBytes(const SerialFormat& format, uint64_t value) {
  // In le8, 300 stops here; the casts below would otherwise store it as 44.
  if (value > format.Largest()) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (format.Kind == sfLittleEndian) {
    for (unsigned index = 0; index < format.Width; ++index) {
      // Lowest byte first: 0x1234 in le16 becomes 34 12.
      bytes.push_back(static_cast<uint8_t>(value >> (8 * index)));
    }
    return bytes;
  }
  const std::string text = SerialText(format, value);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string SerialText(const SerialFormat& format, uint64_t value) {
  if (format.Kind == sfLittleEndian) return std::to_string(value);
  static constexpr char Digits[] = "0123456789ABCDEF";
  const uint64_t base = format.Kind == sfDecimal ? 10 : 16;
  std::string text;
  // The body runs once even for 0, which gives "0" and not an empty text. In hex, 42 gives 'A' and
  // then '2' in front of it: "2A".
  do {
    text.insert(text.begin(), Digits[value % base]);
    value /= base;
  } while (value != 0);
  // The test keeps the unsigned subtraction from wrapping. A number longer than the width is shown
  // in full, so this text alone does not prove that it fits.
  if (text.size() < format.Width) text.insert(0, format.Width - text.size(), '0');
  return text;
}

std::string SerialTooLargeText(const SerialFormat& format, uint64_t value) {
  return "serial number " + std::to_string(value) + " does not fit " + format.Name() +
         " (at most " + std::to_string(format.Largest()) + ")";
}

std::optional<uint64_t> ParseSerialCount(const std::string& text) {
  uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: a trailing newline is refused too, and 2^64 or more fails as
  // out of range.
  if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() ||
      last != end) {
    return std::nullopt;
  }
  return value;
}

std::string BoardSerialText(const BoardSerial& serial) {
  std::string named = "serial " + serial.Text;
  switch (serial.Use) {
    case snTaken:
    case snUsed:
      return named;
    case snGivenBack:
      return named + " not used, given back";
    case snWithheld:
      return named + " not used, not given back: the board may hold it (its program phase had "
                     "begun)";
    case snSkipped:
      // An empty GiveBackError means the counter had moved on; otherwise its text is the reason
      // shown.
      return named + " not used, skipped: " +
             (serial.GiveBackError.empty() ? "a later number was taken meanwhile"
                                           : serial.GiveBackError);
  }
  return named;
}
