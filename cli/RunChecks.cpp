#include "cli/RunChecks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli/HexCheck.h"
#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

namespace {

#if defined(_WIN32)
constexpr int ReadFlags = _O_RDONLY | _O_BINARY;
#else
constexpr int ReadFlags = O_RDONLY | O_CLOEXEC;
#endif

ptrdiff_t ReadSome(int file, std::span<uint8_t> room) {
  const auto size = static_cast<unsigned>(std::min<size_t>(room.size(), 1u << 20));
  while (true) {
    const auto got = ::read(file, room.data(), size);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

HexRecords ReadBoundedHexRecords(const std::string& path, uint64_t limit, bool& tooLong,
                                 const std::function<void(std::span<const uint8_t>)>& onBytes) {
  tooLong = false;
  const int file = ::open(path.c_str(), ReadFlags);
  if (file < 0) return {hrCannotOpen, {}, {}, 0};
  uint64_t taken = 0;
  const HexByteSource read = [&](std::span<uint8_t> room) -> ptrdiff_t {
    if (taken >= limit) {
      // One byte more tells a file of exactly `limit` bytes from a longer one.
      uint8_t probe = 0;
      tooLong = ReadSome(file, std::span(&probe, 1)) > 0;
      return 0;
    }
    const ptrdiff_t got = ReadSome(
        file, room.first(static_cast<size_t>(std::min<uint64_t>(room.size(), limit - taken))));
    if (got > 0) taken += static_cast<uint64_t>(got);
    return got;
  };
  HexRecords records = ReadHexRecords(read, onBytes);
  ::close(file);
  return records;
}

std::string HexTooLongText(const std::string& hexPath, size_t limit) {
  return EscapedText(hexPath) + " goes on past " + std::to_string(limit >> 20) +
         " MiB of text, more than any device's memory map takes: not loaded.";
}

std::string EscapedText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped += c;
      continue;
    }
    std::array<char, 8> code{};
    std::snprintf(code.data(), code.size(), "\\x%02X", byte);
    escaped += code.data();
  }
  return escaped;
}

std::string OpenFailureReason(const std::string& path) {
#if defined(_WIN32)
  const int file = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
  if (file < 0) return std::strerror(errno);
  ::_close(file);
#else
  const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return std::strerror(errno);
  struct stat status {};
  const bool folder = ::fstat(file, &status) == 0 && S_ISDIR(status.st_mode);
  ::close(file);
  if (folder) return std::strerror(EISDIR);
#endif
  return {};
}

uint64_t ProgrammedBytesPlaced(const HexRecords& records, const Report& queryReply) {
  const HexCheck check = CheckHexRecords(records, queryReply);
  // A map too large to hold twice: no refusal on a guess, the download goes on.
  if (check.Status != hcChecked) return UINT64_MAX;
  uint64_t placed = 0;
  for (uint8_t index = 0; index < check.RegionCount; ++index) {
    const RegionCheck& region = check.Regions[index];
    if (region.Region.RegionType != ExcludedRegionType) placed += region.BytesPlaced;
  }
  return placed;
}

std::string NothingToLoadText(const std::string& hexPath) {
  return EscapedText(hexPath) +
         " places no byte in a region that a download programs: nothing to load, nothing "
         "erased. --erase erases the device.";
}

std::string NothingToVerifyText(const std::string& hexPath) {
  return EscapedText(hexPath) +
         " places no byte in a region that a download programs: nothing to verify.";
}

std::string WriteFailureText(const std::string& path, const std::string& reason) {
  return "could not write " + EscapedText(path) + ": " + reason;
}
