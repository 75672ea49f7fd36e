#pragma once
// --log FILE: one JSON object per download, one line each (JSON Lines, built by the core's
// DownloadLogLine), so that a bench knows afterwards which image went into which board. Each line
// reaches the disk whole or not at all before the next download is told, and lines of loaders
// appending to the same file at the same time never mix.

#include <string>

#include "core/run/DownloadRecord.h"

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
