#pragma once
// A bootloader device in software, behind our HID layer: the loader, its tests and its benchmarks
// run against it without hardware. Plain C++, no Qt.
//
//   auto device = std::make_shared<SimulatedDevice>(config);
//   SimulatedHidLayer hid(device);  // "sim:bootloader", plus whatever the test adds

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/device/HidLayer.h"
#include "core/image/MemoryMap.h"
#include "core/protocol/Reports.h"

// Bytes the device's memory holds from address unit `Address` on, BytesPerAddress per unit.
struct SimulatedMemoryRun {
  uint32_t Address = 0;
  std::vector<uint8_t> Bytes;
};

struct SimulatedDeviceConfig {
  // Reported as they are, nonsense included (0 bytes per packet, say): the loader must cope.
  uint8_t BytesPerPacket = 56;
  uint8_t BytesPerAddress = 1;
  // Every region holds memory; a query reply has room for the first four only.
  std::vector<MemoryRegion> Regions{{1, 0x1000, 0x7000}, {3, 0x300000, 14}};
  // How long an erase keeps the device busy: replies queued meanwhile come out when it is over.
  std::chrono::microseconds EraseTime{0};
  // Time on the link per report written or read; 0 for none. 1 ms is a full-speed interrupt pipe.
  std::chrono::microseconds ReportTime{0};
  std::string HardwareId = "HID\\VID_04D8&PID_C7A9&REV_0001";
  // What the memory holds at start, as if an earlier download had put it there; the rest is
  // blank. An erase clears it like anything else.
  std::vector<SimulatedMemoryRun> Contents{};
  // The file Contents came from (a profile's "contents"); none without. A run reads it: no
  // output may be written onto it.
  std::optional<std::string> ContentsPath{};
  // Where the device sits and the serial number it reports (an empty one: none): what the
  // selectors usb:LOCATION and serial:TEXT find it by. Unset: the programs give each simulated
  // device one of its own, in order.
  std::optional<std::string> Location{};
  std::optional<std::string> Serial{};

  // When the device is attached, counted from its creation: absent until AppearAfter, then
  // present for PresentFor (for good when none), then absent for AbsentFor and present again,
  // over and over (gone for good when none): a socket of a bench where boards come and go.
  std::chrono::microseconds AppearAfter{0};
  std::optional<std::chrono::microseconds> PresentFor{};
  std::optional<std::chrono::microseconds> AbsentFor{};

  // Faults. They count reports: reports written to the device plus replies read from it. A fault
  // of N strikes right after the N-th report has gone through.
  // The device drops off the bus: every Write and Read fails with -1, it is no longer enumerated.
  std::optional<uint64_t> VanishAfterReports{};
  // The device still takes reports (and programs them) but sends no reply any more, not even one
  // already queued.
  std::optional<uint64_t> SilentAfterReports{};
  // Every Write fails with -1 and its report is lost (a stalled or cut output pipe); the device
  // stays on the bus, and replies to what it took before still come. A power cycle mends it.
  std::optional<uint64_t> FailWritesAfterReports{};
  // Each read delivers only the first ShortReplyBytes bytes of its reply.
  std::optional<size_t> ShortReplyBytes{};
  // A read-back reply that covers this address unit carries its first byte inverted; the memory
  // itself keeps the right value.
  std::optional<uint32_t> CorruptReadBackAddress{};

  // How many of the last reports written ReceivedReports keeps: a device of a long station run
  // takes thousands of downloads, and its memory must not grow with them. The default holds a
  // few whole downloads of a test's image.
  size_t KeptReports = 4096;
};

// The bootloader's logic. One thread may write while another reads.
// The reply a device set up by `config` gives to the query: its memory map, without a device.
Report QueryReplyOf(const SimulatedDeviceConfig& config);

class SimulatedDevice {
 public:
  explicit SimulatedDevice(SimulatedDeviceConfig config = {});

  const SimulatedDeviceConfig& Config() const { return Configuration; }

  // The link, as a HID handle sees it. A session is one plug-in of the device: a handle keeps the
  // session it was opened in and fails once that ends, even if the device is plugged in again.
  uint64_t Session();
  // Takes one output report, report-ID byte first. Returns 65, or -1 when the session has ended
  // or the report ID is not 0 (the device has no numbered reports).
  int Write(uint64_t session, std::span<const uint8_t, HidReportSize> report);
  // Waits up to `timeoutMs` (negative: without limit) for the next reply and copies it, report-ID
  // byte 0 first, into `buffer`. Returns the bytes copied, 0 on time-out, -1 when the session has
  // ended (also while waiting).
  int Read(uint64_t session, std::span<uint8_t> buffer, int timeoutMs);
  // The same in the current session.
  int Write(std::span<const uint8_t, HidReportSize> report) { return Write(Session(), report); }
  int Read(std::span<uint8_t> buffer, int timeoutMs) { return Read(Session(), buffer, timeoutMs); }

  // Unplug ends the session, as a vanish does. PlugIn starts a new one, as a power cycle would:
  // unread replies are gone, a silent device answers again, the memory is kept. Both do nothing
  // when the device is already in that state.
  bool IsPresent();
  void Unplug();
  void PlugIn();

  // The one-loader-per-device lock, within this process: false when it is held already.
  bool TryLock();
  void Unlock();

  // For tests.
  // `units` address units from `address`, BytesPerAddress bytes each; outside every region 0x00.
  std::vector<uint8_t> ReadMemory(uint32_t address, size_t units) const;
  // Stores `bytes` as a program report would, without one: an old application to erase, say.
  void WriteMemory(uint32_t address, std::span<const uint8_t> bytes);
  // The last Config().KeptReports reports the device has taken (all of them while there are no
  // more), in order, report-ID byte first. ReportsWritten counts every one.
  std::vector<Report> ReceivedReports() const;
  // The bytes the device holds on the heap beyond its own object: its memory's pages, the
  // replies not yet read and the reports kept. What its benchmark watches.
  size_t HeldBytes() const;
  uint64_t ReportsWritten() const;
  uint64_t RepliesRead() const;
  size_t PendingReplies() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct PendingReply {
    Report Bytes;
    Clock::time_point ReadyAt;
  };
  // A region's memory in pages made on first write; a missing page reads blank, so an erase
  // clears the pages and a nonsense region of gigabytes costs nothing.
  using RegionPages = std::map<uint64_t, std::vector<uint8_t>>;

  void HandleReport(std::span<const uint8_t, HidReportSize> report);
  void KeepReport(std::span<const uint8_t, HidReportSize> report);
  void QueueReply(const Report& reply);
  Report QueryReply() const;
  Report ReadBackReply(std::span<const uint8_t, HidReportSize> request) const;
  void Store(uint64_t address, std::span<const uint8_t> bytes);
  // Byte `index` of a run starting at address unit `address`.
  uint8_t Load(uint64_t address, size_t index) const;
  void Erase();
  void CountReport();
  void EndSession();
  void StartSession();
  // Plugs in or unplugs as the config's schedule says for now; returns when it next changes.
  Clock::time_point FollowSchedule();
  Clock::time_point ReserveSlot();

  const SimulatedDeviceConfig Configuration;

  mutable std::mutex Mutex;
  std::condition_variable ReplyReady;
  std::vector<RegionPages> Memory;
  std::deque<PendingReply> Replies;
  // The last KeptReports reports, the oldest at Received[ReceivedNext] once it is full.
  std::vector<Report> Received;
  size_t ReceivedNext = 0;
  uint64_t WriteCount = 0;
  uint64_t ReadCount = 0;
  uint64_t CurrentSession = 1;
  bool Present = true;
  bool Locked = false;
  const Clock::time_point Created = Clock::now();
  // The phase of the schedule last applied: 0 before the first appearance, odd while present.
  uint64_t SchedulePhase = 0;
  bool Silent = false;
  bool WritesFail = false;
  Clock::time_point BusyUntil{};
  Clock::time_point NextSlot{};
};

// One open attempt, as the loader made it.
struct HidOpenRequest {
  std::string Path;
  HidAccess Access = haWrite;
};

// Our HID layer over simulated devices and stand-ins for other HID interfaces. Interfaces are
// enumerated in the order they were added; a device is left out while it is not present.
class SimulatedHidLayer : public HidLayer {
 public:
  static constexpr const char* BootloaderPath = "sim:bootloader";
  // Windows' text for a path that is not there.
  static constexpr const char* NotFoundError = "The system cannot find the file specified.";

  SimulatedHidLayer() = default;
  // Presents `device` at BootloaderPath.
  explicit SimulatedHidLayer(std::shared_ptr<SimulatedDevice> device);

  // A simulated device at `path`, with the hardware ID, location and serial of its config: a
  // second bootloader, say.
  void AddDevice(std::string path, std::shared_ptr<SimulatedDevice> device);
  // Any other HID interface ("HID\\VID_046D&PID_C31C&REV_6400&MI_00", a keyboard). It opens; its
  // handles take writes and never deliver a report (reads time out).
  void AddInterface(std::string path, std::string hardwareId);
  // From now on, opening `path` for `access` fails with `error` in LastOpenError().
  void FailOpen(std::string path, HidAccess access, std::string error);
  void ClearOpenFailures();
  // The last KeptOpenRequests Open calls, failed ones included, in order.
  std::vector<HidOpenRequest> OpenRequests() const;
  static constexpr size_t KeptOpenRequests = 1024;

  std::vector<HidInterface> Enumerate() override;
  // A write handle's Read and a read handle's Write fail with -1, as on Windows.
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override;
  // The reason the last failed Open failed; empty after a successful one.
  std::string LastOpenError() const override;
  // A device's own lock (SimulatedDevice::TryLock): every layer over the same device respects
  // it. Stand-ins need none.
  DeviceLockAttempt LockDevice(const std::string& path) override;

 private:
  struct Interface {
    std::string Path;
    std::string HardwareId;
    std::shared_ptr<SimulatedDevice> Device;  // null for a stand-in
  };
  struct OpenFailure {
    std::string Path;
    HidAccess Access;
    std::string Error;
  };

  mutable std::mutex Mutex;
  std::vector<Interface> Interfaces;
  std::vector<OpenFailure> OpenFailures;
  std::deque<HidOpenRequest> Requests;
  std::string OpenError;
};
