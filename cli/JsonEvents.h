#pragma once
// --json: what the loader does, as JSON Lines on standard output for the programs that wrap it.
// One object per event, each with "v", "event" and "time"; the device's "location", "serial"
// and "path" when one is known. The field list is in docs/json-events.md; fields may be added,
// none is renamed or removed without a new "v".

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/HidLayer.h"
#include "core/form/DownloadEvents.h"
#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"
#include "core/protocol/Reports.h"
#include "core/run/DownloadRecord.h"
#include "core/run/SerialNumber.h"

// The version of the events' fields.
constexpr int JsonEventsVersion = 1;

// Writes events to one stream. Several threads (the devices of --all) may write at once: each
// line is written whole and flushed before the next.
class JsonEventWriter {
 public:
  using Json = nlohmann::ordered_json;

  explicit JsonEventWriter(std::ostream& out) : Out(out) {}

  // {"v": 1, "event": NAME, "time": ...} and, with a device, its location, serial and path.
  static Json Event(const char* name, const HidInterface* device = nullptr);
  // Writes `event` as one line.
  void Write(const Json& event);
  // Whether any line has been written.
  bool Written() const;
  // Why the stream stopped taking lines (a full disk, a closed pipe); empty while it takes them.
  // The first failure is kept: later lines are lost too.
  std::string WriteError() const;
  // The device of the last "device" event, if any.
  std::optional<HidInterface> LastDevice() const;

  // "files": the files a run places, read and accepted, before any device is looked for: path,
  // size and SHA-256 of each, in order.
  void Files(const std::vector<HexFileFacts>& files);
  // "device": found and opened, with its hardware ID.
  void Device(const HidInterface& device);
  // "map": the query's reply as --info shows it.
  void Map(const HidInterface* device, const Report& reply);
  // "result": how a run on `device` (none: no device) ended; with --serial, the board's number.
  void Result(const HidInterface* device, int code, const std::string& outcome,
              const std::string& text, double seconds,
              const std::optional<VerifyDifference>& difference = std::nullopt,
              const std::optional<BoardSerial>& serial = std::nullopt);

 private:
  std::ostream& Out;
  mutable std::mutex Lock;
  bool Any = false;
  std::string Failure;
  std::optional<HidInterface> Last;
};

// The events of one download: its device once opened, the phases, progress at most about ten
// times a second, and the result. Progress counts reports: program reports in the program phase,
// read-back replies in the verify phase, of the totals the file and the map give; the erase,
// which has no reports, counts the steps of its bar (of 100). Used from the download's own thread.
class DownloadEventStream {
 public:
  explicit DownloadEventStream(JsonEventWriter& writer) : Writer(writer) {}

  void DeviceOpened(const HidInterface& device);
  void MapReceived(const Report& reply);
  // The reports the program and verify phases will send.
  void ImagePlaced(const PlacedImage& image);
  // A report went to the device.
  void ReportWritten(uint8_t command);
  void PhaseStarted(TDownloadPhase phase);
  // The form's bar for `phase` moved to `percent`.
  void PhaseProgress(TDownloadPhase phase, int percent);
  // The phase's last progress (done = total), then its end.
  void PhaseEnded(TDownloadPhase phase);
  void Result(int code, const std::string& outcome, const std::string& text, double seconds,
              const std::optional<VerifyDifference>& difference = std::nullopt,
              const std::optional<BoardSerial>& serial = std::nullopt) {
    Writer.Result(DeviceOrNull(), code, outcome, text, seconds, difference, serial);
  }

 private:
  const HidInterface* DeviceOrNull() const { return Opened ? &*Opened : nullptr; }
  // `done` of `total`; the first and the last of a phase are always written.
  void Progress(TDownloadPhase phase, uint64_t done, uint64_t total);
  // Done and total of `phase` now.
  std::pair<uint64_t, uint64_t> Count(TDownloadPhase phase, int percent) const;

  JsonEventWriter& Writer;
  std::optional<HidInterface> Opened;
  std::chrono::steady_clock::time_point LastProgress{};
  int64_t LastDone = -1;
  std::optional<TDownloadPhase> Phase;
  uint64_t ProgramTotal = 0;
  uint64_t VerifyTotal = 0;
  uint64_t ProgramSent = 0;
  uint64_t ReadBacksSent = 0;
};

struct HexCheck;
// "check": what --check found, region by region.
JsonEventWriter::Json HexCheckEvent(const HexCheck& check);
