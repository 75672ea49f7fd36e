#pragma once
// What one download did, whatever front end ran it: a row of a bench's table and a line of its
// log. The log's line is built here; writing it to a file is the front end's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/HidLayer.h"
#include "core/form/DownloadEvents.h"
#include "core/protocol/Reports.h"
#include "core/run/SerialNumber.h"

// The firmware manifest a download was checked against (--manifest), as the log names it.
struct ManifestFacts {
  std::string Path;
  std::string Product;
  std::string Version;
};

struct DownloadRecord {
  std::chrono::system_clock::time_point Start{};
  std::chrono::system_clock::time_point End{};
  // The device it opened; none when it found none.
  std::optional<HidInterface> Device;
  // The device's reply to the query: its memory map.
  std::optional<Report> QueryReply;
  // What the file placed in that map.
  std::optional<PlacedImage> Placed;
  uint64_t ProgramReports = 0;
  // --serial: the number the board took when its map came, and what became of it.
  std::optional<BoardSerial> Serial;
  // Seconds per phase reached, in order: "query", "erase", "program", "verify".
  std::vector<std::pair<std::string, double>> PhaseSeconds;
  // How it ended, its text ("Verify Complete", or the first error's), and its exit code (0: a
  // download that did what was asked).
  TDownloadOutcome Outcome = doNotFound;
  std::string Result;
  int ExitCode = 0;
  // Stopped by a signal: the phase it was in ("" before the device was open).
  std::optional<std::string> InterruptedIn;
  // --keep: the backup the kept data was written to, once written; none without.
  std::optional<std::string> Backup;
  // --manifest: the manifest whose file this is; none without.
  std::optional<ManifestFacts> Manifest;

  double Seconds() const { return std::chrono::duration<double>(End - Start).count(); }
};

// A file placed besides the HEX file (--bin) as the log names it.
struct AddedFileFacts {
  std::string Path;
  uint32_t DeviceAddress = 0;
  uint64_t Size = 0;
  std::string Sha256;
};

// A file placed (FILE.hex, or one after it) as the log names it.
struct HexFileFacts {
  std::string Path;
  uint64_t Size = 0;
  std::string Sha256;  // 64 lower-case hex digits
};

// What the log names of the files a download placed: FILE.hex and the files after it, in order,
// and the files placed besides them (--bin).
struct LoggedFiles {
  std::vector<HexFileFacts> Files;
  std::vector<AddedFileFacts> AddedFiles;
};

HexFileFacts DescribeHexFile(const std::string& path, std::span<const uint8_t> bytes);

// SHA-256 of `bytes` in lower-case hex.
std::string Sha256Hex(std::span<const uint8_t> bytes);

// A board's serial number as its log line and its --json result give it: {"value": 42, "text":
// "000042", "used": true}; a number not used also says whether it was given back, and why it
// could not be ("error").
nlohmann::ordered_json BoardSerialJson(const BoardSerial& serial);

// The log's line for `record` (no line end): one JSON object with the times in UTC, ISO 8601
// with milliseconds; the device's path, location, serial and hardware ID (null where not
// known); the files placed ("files": path, size and SHA-256 of each, in order; with exactly one
// file also "hexFile", "hexSize" and "hexSha256", as lines have named it from the start), and
// each --bin file (binFiles: name, address, size, SHA-256) when there are any; the bytes the
// file placed in each region of the device's map; program
// reports written; the board's serial number (with --serial); seconds per phase; the result text, the phase a signal stopped it in, and the
// exit code; with --manifest, the manifest's name, product and version. Bytes that are no UTF-8
// become U+FFFD.
std::string DownloadLogLine(const DownloadRecord& record, const LoggedFiles& logged);

// "2026-03-01T09:15:02.047Z".
std::string UtcTimeText(std::chrono::system_clock::time_point time);
