/*
 * Builds JSON events and writes each as one line. JsonEventWriter starts an object with the common
 * fields, lets the caller add its own and sends it through Write, where a lock guards the stream
 * and the failure text. DownloadEventStream turns a download's callbacks into such events:
 * ReportWritten raises counters, and the progress calls turn them into done and total. ImagePlaced
 * has to come before the program and verify phases, since until then their total merely follows
 * what is done.
 */
#include "cli/JsonEvents.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ostream>

#include "cli/DownloadLog.h"
#include "cli/HexCheck.h"

namespace {

// About ten progress lines a second per device are plenty for a display and cheap to parse.
constexpr std::chrono::milliseconds ProgressInterval{100};

// An unknown value is written as null, so the key is present either way.
JsonEventWriter::Json TextOrNull(const std::string& text) {
  return text.empty() ? JsonEventWriter::Json(nullptr) : JsonEventWriter::Json(text);
}

}  // namespace

// The ordered JSON type keeps keys as inserted, so "v", "event" and "time" lead the line and a
// caller's own fields follow the device's.
JsonEventWriter::Json JsonEventWriter::Event(const char* name, const HidInterface* device) {
  Json event = Json::object();
  event["v"] = JsonEventsVersion;
  event["event"] = name;
  event["time"] = UtcTimeText(std::chrono::system_clock::now());
  if (device != nullptr) {
    event["location"] = TextOrNull(device->Location);
    event["serial"] = TextOrNull(device->Serial);
    event["path"] = device->Path;
  }
  return event;
}

void JsonEventWriter::Write(const Json& event) {
  // Bytes that are no UTF-8 (a path in another encoding) become U+FFFD rather than an exception.
  const std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
  // Taken only after the text is built, so threads wait for one another's output and not for the
  // formatting.
  const std::lock_guard<std::mutex> guard(Lock);
  // Cleared first, because a value left by some earlier call would otherwise be reported as the
  // reason for this failure. If the stream fails without setting it, EIO stands in.
  errno = 0;
  Out << line << std::flush;
  Any = true;
  // The stream says only that it failed; the system's reason is in errno, when it set one.
  if (!Out && Failure.empty()) Failure = std::strerror(errno != 0 ? errno : EIO);
}

bool JsonEventWriter::Written() const {
  const std::lock_guard<std::mutex> guard(Lock);
  return Any;
}

std::string JsonEventWriter::WriteError() const {
  const std::lock_guard<std::mutex> guard(Lock);
  return Failure;
}

void JsonEventWriter::Files(const std::vector<HexFileFacts>& files) {
  Json event = Event("files");
  Json named = Json::array();
  for (const HexFileFacts& file : files) {
    named.push_back({{"path", file.Path}, {"size", file.Size}, {"sha256", file.Sha256}});
  }
  event["files"] = named;
  Write(event);
}

std::optional<HidInterface> JsonEventWriter::LastDevice() const {
  const std::lock_guard<std::mutex> guard(Lock);
  return Last;
}

void JsonEventWriter::Device(const HidInterface& device) {
  Json event = Event("device", &device);
  event["hardwareId"] = TextOrNull(device.HardwareId);
  {
    // The inner block releases the lock before Write takes the same mutex; holding it across that
    // call would deadlock, as std::mutex is not recursive.
    const std::lock_guard<std::mutex> guard(Lock);
    Last = device;
  }
  Write(event);
}

void JsonEventWriter::Map(const HidInterface* device, const Report& reply) {
  const QueryReply map = DecodeQueryReply(reply);
  Json event = Event("map", device);
  event["bytesPerPacket"] = map.BytesPerPacket;
  event["bytesPerAddress"] = map.BytesPerAddress;
  Json regions = Json::array();
  for (uint8_t index = 0; index < map.RegionCount; ++index) {
    const MemoryRegion& region = map.Regions[index];
    // The byte size is multiplied in 64 bits: 0x80000000 units of 2 bytes give 4294967296, which
    // 32 bits cannot hold.
    regions.push_back({{"type", region.RegionType},
                       {"start", region.StartAddress},
                       {"length", region.Length},
                       {"bytes", uint64_t{region.Length} * map.BytesPerAddress},
                       {"programmed", region.RegionType != ExcludedRegionType}});
  }
  event["regions"] = regions;
  // An unusable map is still written with its regions; this flag is what tells a reader not to
  // rely on them.
  event["usable"] = IsUsableMemoryMap(map);
  Write(event);
}

void JsonEventWriter::Result(const HidInterface* device, int code, const std::string& outcome,
                             const std::string& text, double seconds,
                             const std::optional<VerifyDifference>& difference,
                             const std::optional<BoardSerial>& serial) {
  Json event = Event("result", device);
  event["code"] = code;
  event["outcome"] = outcome;
  event["text"] = text;
  // Rounded to milliseconds: 12.34567 becomes 12.346.
  event["seconds"] = std::round(seconds * 1000) / 1000;
  if (difference) {
    Json first = Json::object();
    first["address"] = difference->Address;
    first["byteInUnit"] = difference->ByteInUnit;
    // Either side of the difference can be absent; it is then null, and both keys remain.
    first["expected"] = difference->Expected ? Json(*difference->Expected) : Json(nullptr);
    first["read"] = difference->Read ? Json(*difference->Read) : Json(nullptr);
    event["firstDifference"] = first;
  }
  if (serial) event["boardSerial"] = BoardSerialJson(*serial);
  Write(event);
}

void DownloadEventStream::DeviceOpened(const HidInterface& device) {
  // The copy lets later events name the device; those sent before this call carry no device
  // fields.
  Opened = device;
  Writer.Device(device);
}

void DownloadEventStream::MapReceived(const Report& reply) {
  Writer.Map(DeviceOrNull(), reply);
}

void DownloadEventStream::ImagePlaced(const PlacedImage& image) {
  ProgramTotal = image.ProgramReports;
  VerifyTotal = image.VerifyReadBacks;
}

void DownloadEventStream::ReportWritten(uint8_t command) {
  if (command == bcProgram) ++ProgramSent;
  if (command == bcReadBack) ++ReadBacksSent;
}

void DownloadEventStream::PhaseStarted(TDownloadPhase phase) {
  JsonEventWriter::Json event = JsonEventWriter::Event("phase", DeviceOrNull());
  event["phase"] = PhaseName(phase);
  event["state"] = "start";
  Writer.Write(event);
  Phase = phase;
  // -1 means no progress written yet in this phase, so Progress lets the first value through even
  // if it is 0 or comes right after the previous phase's last line.
  LastDone = -1;
  if (phase == dpProgram) ProgramSent = 0;
  if (phase == dpVerify) ReadBacksSent = 0;
}

// The program and verify phases ignore `percent` and use the report counters. The total is never
// below done: with ProgramTotal 100, 40 reports sent give 40 of 100, while with no totals set they
// give 40 of 40.
std::pair<uint64_t, uint64_t> DownloadEventStream::Count(TDownloadPhase phase, int percent) const {
  switch (phase) {
    case dpProgram:
      return {ProgramSent, std::max(ProgramTotal, ProgramSent)};
    case dpVerify: {
      // The request just written waits for its reply.
      const uint64_t done = ReadBacksSent > 0 ? ReadBacksSent - 1 : 0;
      return {done, std::max(VerifyTotal, done)};
    }
    case dpQuery:
    case dpErase:
      break;
  }
  // Clamped before the cast, since a negative percent would turn into a huge unsigned number: -1
  // gives 0 and 120 gives 100.
  return {static_cast<uint64_t>(std::clamp(percent, 0, 100)), 100};
}

void DownloadEventStream::PhaseProgress(TDownloadPhase phase, int percent) {
  const auto [done, total] = Count(phase, percent);
  Progress(phase, done, total);
}

void DownloadEventStream::PhaseEnded(TDownloadPhase phase) {
  // The query phase gets no closing progress line. For verify this line matters: after the last of
  // 100 requests Count still says 99, and only here does 100 of 100 go out. If the final value was
  // already written, Progress drops the repeat.
  if (phase != dpQuery) {
    const uint64_t total = Count(phase, 100).second;
    Progress(phase, total, total);
  }
  JsonEventWriter::Json event = JsonEventWriter::Event("phase", DeviceOrNull());
  event["phase"] = PhaseName(phase);
  event["state"] = "end";
  Writer.Write(event);
  Phase.reset();
}

void DownloadEventStream::Progress(TDownloadPhase phase, uint64_t done, uint64_t total) {
  if (static_cast<int64_t>(done) == LastDone) return;
  const auto now = std::chrono::steady_clock::now();
  // The first and final values skip the time limit. With updates at 0, 40 and 110 ms in mid-phase,
  // the first and third are written and the second is dropped; its count is contained in the next
  // one.
  const bool edge = LastDone < 0 || done >= total;
  if (!edge && now - LastProgress < ProgressInterval) return;
  LastProgress = now;
  LastDone = static_cast<int64_t>(done);
  JsonEventWriter::Json event = JsonEventWriter::Event("progress", DeviceOrNull());
  event["phase"] = PhaseName(phase);
  event["done"] = done;
  event["total"] = total;
  Writer.Write(event);
}

// Only builds the event; the caller has to pass it to Write. It carries no device fields.
JsonEventWriter::Json HexCheckEvent(const HexCheck& check) {
  JsonEventWriter::Json event = JsonEventWriter::Event("check");
  event["bytesPerPacket"] = check.BytesPerPacket;
  event["bytesPerAddress"] = check.BytesPerAddress;
  JsonEventWriter::Json regions = JsonEventWriter::Json::array();
  for (uint8_t index = 0; index < check.RegionCount; ++index) {
    const RegionCheck& region = check.Regions[index];
    regions.push_back({{"type", region.Region.RegionType},
                       {"start", region.Region.StartAddress},
                       {"length", region.Region.Length},
                       {"bytesPlaced", region.BytesPlaced},
                       {"packetsWithData", region.PacketsWithData}});
  }
  event["regions"] = regions;
  event["fileDataBytes"] = check.FileDataBytes;
  event["bytesDropped"] = check.BytesDropped;
  return event;
}
