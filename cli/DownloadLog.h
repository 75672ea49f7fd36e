#pragma once
// --log FILE: one JSON object per download, one line each (JSON Lines), so that a bench knows
// afterwards which image went into which board. Each line reaches the disk whole or not at all
// before the next download is told, and lines of loaders appending to the same file at the
// same time never mix.

#include <cstdint>
#include <span>
#include <string>

#include "cli/ConsoleDownload.h"

// The HEX file as the log names it.
struct HexFileFacts {
  std::string Path;
  uint64_t Size = 0;
  std::string Sha256;  // 64 lower-case hex digits
};

HexFileFacts DescribeHexFile(const std::string& path, std::span<const uint8_t> bytes);

// SHA-256 of `bytes` in lower-case hex.
std::string Sha256Hex(std::span<const uint8_t> bytes);

// The log's line for `record` (no line end): times in UTC, ISO 8601 with milliseconds; the
// device's path, location, serial and hardware ID (null where not known); the HEX file; the
// bytes the file placed in each region of the device's map; program reports written; seconds
// per phase; the result text and the exit code.
std::string DownloadLogLine(const DownloadRecord& record, const HexFileFacts& hex);

// "2026-03-01T09:15:02.047Z".
std::string UtcTimeText(std::chrono::system_clock::time_point time);

class DownloadLog {
 public:
  // Opens `path` for appending, creating it if need be. IsOpen() tells whether that worked;
  // Error() says why not.
  explicit DownloadLog(const std::string& path);
  ~DownloadLog();
  DownloadLog(const DownloadLog&) = delete;
  DownloadLog& operator=(const DownloadLog&) = delete;

  bool IsOpen() const { return Fd >= 0; }
  const std::string& Path() const { return FilePath; }
  const std::string& Error() const { return LastError; }

  // Appends `line` and a line end in one write under an exclusive lock on the file, then syncs
  // it to the disk. False, with Error() set, when it could not: then nothing of the line is left
  // in the file.
  bool Append(const std::string& line);

 private:
  std::string FilePath;
  int Fd = -1;
  std::string LastError;
};
