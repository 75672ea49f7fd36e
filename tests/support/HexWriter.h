#pragma once
// Intel HEX files written by tests: data records of up to 16 bytes, type 0x04 records where the
// upper address changes.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// HEX byte address -> bytes stored from there.
using HexImage = std::map<uint32_t, std::vector<uint8_t>>;

inline std::string HexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  std::string line;
  char text[16];
  std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address,
                type);
  line += text;
  unsigned sum = data.size() + (address >> 8) + (address & 0xFF) + type;
  for (uint8_t value : data) {
    std::snprintf(text, sizeof text, "%02X", value);
    line += text;
    sum += value;
  }
  std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + text;
}

inline std::string HexText(const HexImage& image) {
  std::string text;
  int32_t upper = -1;
  for (const auto& [start, bytes] : image) {
    for (size_t at = 0; at < bytes.size(); at += 16) {
      const uint32_t address = start + static_cast<uint32_t>(at);
      if (static_cast<int32_t>(address >> 16) != upper) {
        upper = static_cast<int32_t>(address >> 16);
        text += HexRecord(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
        text += "\r\n";
      }
      const size_t count = std::min<size_t>(16, bytes.size() - at);
      // A record never crosses a 64 KiB boundary in our files.
      const size_t room = 0x10000 - (address & 0xFFFF);
      const size_t take = std::min(count, room);
      text += HexRecord(
          0x00, static_cast<uint16_t>(address),
          {bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + take)});
      text += "\r\n";
      at -= 16 - take;
    }
  }
  return text + ":00000001FF\r\n";
}

// A path in the temporary folder that no other test, in this process or another one running at
// the same time, is given.
inline std::string UniqueTempPath(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return (std::filesystem::temp_directory_path() / ("loader-test-" + std::to_string(getpid()) +
                                                    "-" + std::to_string(counter++) + "-" + name))
      .string();
}

// A HEX file in the test's temporary folder; removed with the object.
class TempHexFile {
 public:
  explicit TempHexFile(const std::string& text, const std::string& name = "image.hex")
      : Path(UniqueTempPath(name)) {
    std::ofstream(Path, std::ios::binary) << text;
  }
  explicit TempHexFile(const HexImage& image) : TempHexFile(HexText(image)) {}
  ~TempHexFile() { std::filesystem::remove(Path); }
  TempHexFile(const TempHexFile&) = delete;
  TempHexFile& operator=(const TempHexFile&) = delete;
  std::string Path;
};
