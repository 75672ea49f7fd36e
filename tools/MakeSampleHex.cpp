// Writes the sample application image that the demo loads: Intel HEX for the simulated device's
// default map (one byte per address unit, program memory from 0x1000).
//
//   make-sample-hex OUTPUT.hex

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

void WriteRecord(std::ostream& out, uint8_t type, uint16_t address, const uint8_t* data,
                 size_t count) {
  auto sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
  char text[16];
  std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(count), address, type);
  out << text;
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "%02X", data[i]);
    out << text;
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  std::snprintf(text, sizeof text, "%02X", static_cast<uint8_t>(-sum) & 0xFF);
  out << text << "\r\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: make-sample-hex OUTPUT.hex\n";
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  // 20 KiB of code-like bytes from 0x1000, then a blank stretch and a small table at 0x7000.
  std::vector<uint8_t> image(size_t{20} * 1024);
  uint32_t state = 0x4D49524C;
  for (uint8_t& byte : image) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<uint8_t>(state >> 24);
  }
  const uint8_t zero[2] = {0, 0};
  WriteRecord(out, 0x04, 0, zero, 2);
  for (size_t at = 0; at < image.size(); at += 16) {
    WriteRecord(out, 0x00, static_cast<uint16_t>(0x1000 + at), &image[at], 16);
  }
  const uint8_t table[] = {'M', 'I', 'R', 'E', 'L', 'T', 'A', 0, 1, 0, 0, 0};
  WriteRecord(out, 0x00, 0x7000, table, sizeof table);
  WriteRecord(out, 0x01, 0, nullptr, 0);
  return out ? 0 : 1;
}
