#pragma once
// Small texts the command-line loader's messages are made of.

#include <cstdint>
#include <string>

// "12.3": seconds with one decimal, for tables.
std::string TenthsText(double seconds);
// "0x1a00".
std::string Hex(uint64_t value);
// "0x0F".
std::string HexByte(uint8_t value);
// "1 byte", "2 bytes".
std::string Plural(uint64_t count, const char* one, const char* many);
// The text with its first letter in upper case: a message part that starts a sentence.
std::string Capitalized(const std::string& text);
