#include "core/image/BoundedFile.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

BoundedFile ReadBoundedFile(const std::string& path, size_t limit) {
  BoundedFile read;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    read.Result = brFolder;
    return read;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    read.Result = brCannotOpen;
    read.OpenError = std::strerror(errno);
    return read;
  }
  std::array<char, 4096> chunk{};
  while (read.Text.size() <= limit && file.read(chunk.data(), chunk.size()).gcount() > 0) {
    read.Text.append(chunk.data(), static_cast<size_t>(file.gcount()));
  }
  if (read.Text.size() > limit) {
    read.Result = brTooLong;
    read.Text.clear();
  }
  return read;
}
