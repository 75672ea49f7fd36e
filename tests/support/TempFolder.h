#pragma once
// A folder of the test's own in the temporary folder, removed with everything in it, and the
// files a test writes there and reads back.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/HexWriter.h"

// The whole file's bytes; empty when it cannot be read.
inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class TempFolder {
 public:
  explicit TempFolder(const std::string& name = "folder") : Path(UniqueTempPath(name)) {
    std::filesystem::create_directories(Path);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The path of `name` in the folder.
  std::string operator/(const std::string& name) const {
    return (std::filesystem::path(Path) / name).string();
  }
  // Writes `text` as the whole of file `name`.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(std::filesystem::path(Path) / name, std::ios::binary) << text;
  }
  // The names of what the folder holds, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Path;
};
