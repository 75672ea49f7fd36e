#include "cli/DownloadLog.h"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
// bcrypt.h needs the types windows.h declares.
#include <windows.h>

#include <bcrypt.h>
#include <io.h>
#else
#include <nettle/sha2.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

Json TextOrNull(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

#if defined(_WIN32)
std::string ErrnoText(int error) {
  std::array<char, 128> text{};
  ::strerror_s(text.data(), text.size(), error);
  return text.data();
}

constexpr int LogOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_BINARY;

int SyncFile(int fd) {
  return ::_commit(fd);
}

int TruncateFile(int fd, long long size) {
  return ::_chsize_s(fd, size) == 0 ? 0 : -1;
}

void UtcParts(std::time_t seconds, std::tm& parts) {
  ::gmtime_s(&parts, &seconds);
}

// A lock on the whole file that goes with the scope: every loader appending takes it.
class FileLock {
 public:
  // The C runtime hands the file's handle out as an integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  explicit FileLock(int fd) : File(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) {
    OVERLAPPED whole{};
    ::LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  }
  ~FileLock() {
    OVERLAPPED whole{};
    ::UnlockFileEx(File, 0, MAXDWORD, MAXDWORD, &whole);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  HANDLE File;
};
#else
std::string ErrnoText(int error) {
  std::array<char, 128> text{};
  // The GNU strerror_r returns the text, which need not be in our buffer.
  return strerror_r(error, text.data(), text.size());
}

constexpr int LogOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

int SyncFile(int fd) {
  return ::fsync(fd);
}

int TruncateFile(int fd, long long size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}

void UtcParts(std::time_t seconds, std::tm& parts) {
  gmtime_r(&seconds, &parts);
}

// A flock that goes with the scope.
class FileLock {
 public:
  explicit FileLock(int fd) : Fd(fd) {
    while (::flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(Fd, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int Fd;
};
#endif

// The SHA-256 digest of `bytes`: nettle on Linux, the system's own on Windows.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
#if defined(_WIN32)
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    if (BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
      // BCryptHashData takes a non-const pointer; it does not write through it.
      ::BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0);
      ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
      ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
#else
  sha256_ctx context{};
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  sha256_digest(&context, digest.size(), digest.data());
#endif
  return digest;
}

}  // namespace

std::string Sha256Hex(std::span<const uint8_t> bytes) {
  const std::array<uint8_t, 32> digest = Sha256(bytes);
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t value : digest) {
    text += Digits[value >> 4];
    text += Digits[value & 0x0F];
  }
  return text;
}

HexFileFacts DescribeHexFile(const std::string& path, std::span<const uint8_t> bytes) {
  return {path, bytes.size(), Sha256Hex(bytes)};
}

std::string UtcTimeText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto milliseconds = duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const std::time_t seconds =
      static_cast<std::time_t>(floor<std::chrono::seconds>(milliseconds).count());
  std::tm parts{};
  UtcParts(seconds, parts);
  std::array<char, 96> text{};  // room for any int, as the compiler counts
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec,
                static_cast<int>(milliseconds.count() -
                                 floor<std::chrono::seconds>(milliseconds).count() * 1000));
  return text.data();
}

std::string DownloadLogLine(const DownloadRecord& record, const HexFileFacts& hex) {
  Json line = Json::object();
  line["start"] = UtcTimeText(record.Start);
  line["end"] = UtcTimeText(record.End);
  const HidInterface device = record.Device.value_or(HidInterface{});
  line["path"] = TextOrNull(device.Path);
  line["location"] = TextOrNull(device.Location);
  line["serial"] = TextOrNull(device.Serial);
  line["hardwareId"] = TextOrNull(device.HardwareId);
  line["hexFile"] = hex.Path;
  line["hexSize"] = hex.Size;
  line["hexSha256"] = hex.Sha256;
  // Per region of the map the device reported: what the file placed there. Empty before the
  // device answered the query.
  Json regions = Json::array();
  if (record.Placed) {
    for (const PlacedImage::Region& region : record.Placed->Regions) {
      regions.push_back({{"type", region.Map.RegionType},
                         {"start", region.Map.StartAddress},
                         {"length", region.Map.Length},
                         {"bytesPlaced", region.BytesPlaced}});
    }
  }
  line["regions"] = regions;
  line["programReports"] = record.ProgramReports;
  Json phases = Json::object();
  for (const auto& [name, seconds] : record.PhaseSeconds) {
    // Milliseconds are plenty, and keep the line short.
    phases[name] = std::round(seconds * 1000) / 1000;
  }
  line["phaseSeconds"] = phases;
  line["result"] = record.Result;
  if (record.InterruptedIn) line["interruptedIn"] = TextOrNull(*record.InterruptedIn);
  line["exitCode"] = record.ExitCode;
  // Bytes that are no UTF-8 (a path in another encoding) become U+FFFD rather than an exception.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

DownloadLog::DownloadLog(const std::string& path) : FilePath(path) {
  Fd = ::open(path.c_str(), LogOpenFlags, 0644);
  if (Fd < 0) {
    LastError = ErrnoText(errno);
    return;
  }
  struct stat status {};
  if (::fstat(Fd, &status) == 0 && !S_ISREG(status.st_mode)) {
    LastError = "not a regular file";
    ::close(Fd);
    Fd = -1;
  }
}

DownloadLog::~DownloadLog() {
  if (Fd >= 0) ::close(Fd);
}

bool DownloadLog::Append(const std::string& line) {
  if (Fd < 0) return false;
  const std::string whole = line + '\n';
  // O_APPEND puts each write at the end, and one write is one line; the lock also keeps a
  // loader that must take back a short write from cutting into another's line.
  const FileLock lock(Fd);
  struct stat before {};
  if (::fstat(Fd, &before) != 0) {
    LastError = ErrnoText(errno);
    return false;
  }
  ssize_t written = -1;
  do {
    written = ::write(Fd, whole.data(), whole.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(whole.size())) {
    LastError = written < 0 ? ErrnoText(errno) : "the disk took only part of the line";
    // Half a line would spoil the file for every reader: take it back.
    if (written > 0 && TruncateFile(Fd, before.st_size) != 0) {
      LastError += "; " + ErrnoText(errno);
    }
    return false;
  }
  if (SyncFile(Fd) != 0) {
    LastError = ErrnoText(errno);
    return false;
  }
  return true;
}
