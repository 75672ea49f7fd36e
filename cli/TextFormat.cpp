/*
 * Formats numbers and words into short message texts; each function builds a new string and keeps
 * no state between calls.
 */
#include "cli/TextFormat.h"

#include <array>
#include <cstdio>
#include <sstream>

std::string TenthsText(double seconds) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", seconds);
  return text.data();
}

std::string Hex(uint64_t value) {
  std::ostringstream text;
  // No padding, unlike HexByte: 10 gives "0xa", 0 gives "0x0".
  text << "0x" << std::hex << value;
  return text.str();
}

std::string HexByte(uint8_t value) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "0x%02X", value);
  return text.data();
}

std::string Plural(uint64_t count, const char* one, const char* many) {
  // Only exactly 1 takes the singular, so 0 gives "0 bytes".
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Capitalized(const std::string& text) {
  std::string sentence = text;
  // Only ASCII a to z changes, whatever the locale; empty text or one starting with a digit comes
  // back as it was.
  if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') {
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
  }
  return sentence;
}
