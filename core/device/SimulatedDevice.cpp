/*
 * Plays a HID bootloader in memory and offers it through the HID layer interface. A handle from
 * Open passes its reports to the shared device together with the session number it was opened in.
 * Write carries out the command at once and queues a reply if there is one, and Read waits for
 * that reply to fall due. One mutex guards the device's state, and the private helpers rely on
 * their caller holding it. Presence changes through the time schedule, unplugging or a counted
 * fault, so the link calls bring the schedule up to date before they look at it.
 */
#include "core/device/SimulatedDevice.h"

#include <algorithm>
#include <thread>
#include <utility>

// Reports arrive as spans of HidReportSize and are copied into Report arrays, so a difference in
// size would overrun or part-fill them.
static_assert(HidReportSize == ReportSize);

namespace {

constexpr uint64_t PageSize = 4096;
constexpr int CatchUpSlots = 10;

// Held while it lives.
class SimulatedLock final : public DeviceLock {
 public:
  // Takes over a lock already won with TryLock and does not lock by itself. The shared pointer
  // keeps the device alive until the destructor has released it.
  explicit SimulatedLock(std::shared_ptr<SimulatedDevice> device) : Device(std::move(device)) {}
  ~SimulatedLock() override { Device->Unlock(); }
  SimulatedLock(const SimulatedLock&) = delete;
  SimulatedLock& operator=(const SimulatedLock&) = delete;

 private:
  std::shared_ptr<SimulatedDevice> Device;
};

// Region indexes both Configuration.Regions and Memory, which have the same length.
struct Location {
  size_t Region;
  uint64_t Offset;  // bytes from the region's start
};

// Where byte `index` of a run from address unit `address` lies. Regions that overlap in a
// nonsense config resolve to the first.
std::optional<Location> Locate(const SimulatedDeviceConfig& config, uint64_t address,
                               size_t index) {
  const uint8_t bytesPerAddress = config.BytesPerAddress;
  if (bytesPerAddress == 0) return std::nullopt;
  // Worked out in 64 bits, so a run past the top 32-bit address leaves the regions instead of
  // wrapping to 0. With 2 bytes per address, byte 5 of a run from 0x1000 is in unit 0x1002, at
  // offset 5 of a region that starts at 0x1000.
  const uint64_t unit = address + index / bytesPerAddress;
  for (size_t region = 0; region < config.Regions.size(); ++region) {
    const MemoryRegion& entry = config.Regions[region];
    if (unit >= entry.StartAddress && unit < RegionEnd(entry)) {
      return Location{region,
                      (unit - entry.StartAddress) * bytesPerAddress + index % bytesPerAddress};
    }
  }
  return std::nullopt;
}

// A handle on a simulated device, bound to the session it was opened in.
class SimulatedHandle final : public HidDevice {
 public:
  SimulatedHandle(std::shared_ptr<SimulatedDevice> device, uint64_t session, HidAccess access)
      : Device(std::move(device)), Session(session), Access(access) {}

  int Write(std::span<const uint8_t, HidReportSize> report) override {
    // The wrong kind of handle fails here, before the device sees the report, so the attempt does
    // not count towards a fault.
    return Access == haWrite ? Device->Write(Session, report) : -1;
  }
  int Read(std::span<uint8_t> buffer, int timeoutMs) override {
    return Access == haRead ? Device->Read(Session, buffer, timeoutMs) : -1;
  }

 private:
  std::shared_ptr<SimulatedDevice> Device;
  uint64_t Session;
  HidAccess Access;
};

// A handle on some other HID interface: it takes what is written and never sends anything.
class StandInHandle final : public HidDevice {
 public:
  explicit StandInHandle(HidAccess access) : Access(access) {}

  int Write(std::span<const uint8_t, HidReportSize>) override {
    return Access == haWrite ? static_cast<int>(HidReportSize) : -1;
  }
  int Read(std::span<uint8_t>, int timeoutMs) override {
    if (Access != haRead) return -1;
    using std::chrono::milliseconds;
    // A negative time-out means no limit; since no report ever comes, a year's sleep stands for
    // it.
    std::this_thread::sleep_for(
        timeoutMs < 0 ? std::chrono::duration_cast<milliseconds>(std::chrono::hours(24 * 365))
                      : milliseconds(timeoutMs));
    return 0;
  }

 private:
  HidAccess Access;
};

}  // namespace

SimulatedDevice::SimulatedDevice(SimulatedDeviceConfig config)
    : Configuration(std::move(config)), Memory(Configuration.Regions.size()) {
  // Store needs Memory sized to the regions, which the initializer list has done by now.
  for (const SimulatedMemoryRun& run : Configuration.Contents) Store(run.Address, run.Bytes);
  // Matches SchedulePhase 0: a device that must wait to appear starts absent, and its first
  // appearance then opens session 2.
  Present = Configuration.AppearAfter.count() <= 0;
}

uint64_t SimulatedDevice::Session() {
  std::lock_guard lock(Mutex);
  FollowSchedule();
  return CurrentSession;
}

int SimulatedDevice::Write(uint64_t session, std::span<const uint8_t, HidReportSize> report) {
  std::optional<Clock::time_point> slotEnd;
  {
    std::lock_guard lock(Mutex);
    FollowSchedule();
    // A refused report is neither kept nor counted, so it brings no fault closer.
    if (!Present || session != CurrentSession || report[0] != 0 || WritesFail) return -1;
    KeepReport(report);
    ++WriteCount;
    HandleReport(report);
    // Counted only after it was handled, so the report that triggers a fault still takes effect.
    // With VanishAfterReports at 1, a first query returns 65, but its reply is thrown away with
    // the session.
    CountReport();
    if (Configuration.ReportTime.count() > 0) slotEnd = ReserveSlot();
  }
  // Wakes readers for a new reply and also for a session that a fault has just ended.
  ReplyReady.notify_all();
  // Sleeps without the mutex, so that a reader can go on while this report occupies the link.
  if (slotEnd) std::this_thread::sleep_until(*slotEnd);
  return static_cast<int>(HidReportSize);
}

int SimulatedDevice::Read(uint64_t session, std::span<uint8_t> buffer, int timeoutMs) {
  std::unique_lock lock(Mutex);
  std::optional<Clock::time_point> deadline;
  // Fixed once before the loop, so that early or unrelated wake-ups do not stretch the time-out.
  if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Nobody signals ReplyReady when the schedule moves on, so each round applies it and must also
    // wake at its next change.
    const Clock::time_point scheduleChange = FollowSchedule();
    if (!Present || session != CurrentSession) return -1;
    const auto now = Clock::now();
    // Tested before the deadline, so a reply that is due is delivered even with a time-out of 0.
    if (!Replies.empty() && Replies.front().ReadyAt <= now) break;
    if (deadline && now >= *deadline) return 0;
    auto wakeAt = deadline;
    if (scheduleChange != Clock::time_point::max() && (!wakeAt || scheduleChange < *wakeAt)) {
      wakeAt = scheduleChange;
    }
    // The wait ends at the earliest of three times. With the time-out at 1000 ms, a schedule
    // change at 500 ms and the front reply due at 300 ms, wakeAt goes from 1000 to 500 to 300.
    if (!Replies.empty() && (!wakeAt || Replies.front().ReadyAt < *wakeAt)) {
      wakeAt = Replies.front().ReadyAt;
    }
    if (wakeAt) {
      ReplyReady.wait_until(lock, *wakeAt);
    } else {
      ReplyReady.wait(lock);
    }
  }

  // Copied out first: CountReport may clear the queue when this very read triggers a fault.
  const Report reply = Replies.front().Bytes;
  Replies.pop_front();
  ++ReadCount;
  CountReport();
  std::optional<Clock::time_point> slotEnd;
  if (Configuration.ReportTime.count() > 0) slotEnd = ReserveSlot();
  lock.unlock();
  ReplyReady.notify_all();  // a vanish must wake the other readers

  // The smallest limit wins: a 65-byte buffer with ShortReplyBytes at 10 gets 10 bytes. The rest
  // of the reply is lost, as it has already left the queue.
  const size_t count =
      std::min({buffer.size(), reply.size(), Configuration.ShortReplyBytes.value_or(reply.size())});
  std::copy_n(reply.begin(), count, buffer.begin());
  if (slotEnd) std::this_thread::sleep_until(*slotEnd);
  return static_cast<int>(count);
}

bool SimulatedDevice::IsPresent() {
  std::lock_guard lock(Mutex);
  FollowSchedule();
  return Present;
}

void SimulatedDevice::Unplug() {
  {
    std::lock_guard lock(Mutex);
    // Applies a phase that is already due before unplugging; otherwise the next call would apply
    // it and could plug the device straight back in.
    FollowSchedule();
    EndSession();
  }
  ReplyReady.notify_all();
}

void SimulatedDevice::PlugIn() {
  std::lock_guard lock(Mutex);
  StartSession();
}

// Ownership is a flag and not a held mutex, so it can last across many calls and be released from
// another thread. Unplugging does not release it.
bool SimulatedDevice::TryLock() {
  std::lock_guard lock(Mutex);
  if (Locked) return false;
  Locked = true;
  return true;
}

void SimulatedDevice::Unlock() {
  std::lock_guard lock(Mutex);
  Locked = false;
}

void SimulatedDevice::StartSession() {
  if (Present) return;
  Present = true;
  // The new number is what makes handles from an earlier session fail although the device is
  // present again. The report counts carry on.
  ++CurrentSession;
  Silent = false;
  WritesFail = false;
  BusyUntil = {};
  Replies.clear();
}

// Works out the phase from the time since creation and acts only when it differs from the last one
// applied. A manual Unplug or PlugIn therefore holds until the schedule reaches another phase.
SimulatedDevice::Clock::time_point SimulatedDevice::FollowSchedule() {
  const SimulatedDeviceConfig& config = Configuration;
  if (config.AppearAfter.count() <= 0 && !config.PresentFor) return Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  const Clock::duration elapsed = now - Created;
  // Phase 0 is the wait for the first appearance; odd phases are present, even ones absent.
  uint64_t phase = 0;
  Clock::time_point next = Created + config.AppearAfter;
  if (elapsed >= config.AppearAfter) {
    const Clock::duration since = elapsed - config.AppearAfter;
    const Clock::time_point appeared = Created + config.AppearAfter;
    if (!config.PresentFor) {
      phase = 1;
      next = Clock::time_point::max();
    } else if (!config.AbsentFor || since < *config.PresentFor) {
      // Still in the first presence, or past it with no AbsentFor: phase 2 then lasts for good.
      phase = since < *config.PresentFor ? 1 : 2;
      next = phase == 1 ? appeared + *config.PresentFor : Clock::time_point::max();
    } else {
      // Both at least a microsecond: the profile refuses zero.
      const Clock::duration cycle = *config.PresentFor + *config.AbsentFor;
      // With AppearAfter 1 s, PresentFor 3 s and AbsentFor 2 s, 10 s after creation gives since 9
      // s, one full cycle of 5 s and 4 s within the next. That cycle began at 6 s, so the device
      // is absent, the phase is 4 and the next change comes at 11 s.
      const Clock::rep cycles = since / cycle;
      const Clock::duration within = since % cycle;
      const Clock::time_point cycleStart = appeared + cycles * cycle;
      const bool present = within < *config.PresentFor;
      phase = 1 + 2 * static_cast<uint64_t>(cycles) + (present ? 0 : 1);
      next = present ? cycleStart + *config.PresentFor : cycleStart + cycle;
    }
  }
  if (phase != SchedulePhase) {
    SchedulePhase = phase;
    if (phase % 2 == 1) {
      StartSession();
    } else {
      EndSession();
    }
  }
  return next;
}

std::vector<uint8_t> SimulatedDevice::ReadMemory(uint32_t address, size_t units) const {
  std::lock_guard lock(Mutex);
  std::vector<uint8_t> bytes(units * Configuration.BytesPerAddress);
  for (size_t index = 0; index < bytes.size(); ++index) bytes[index] = Load(address, index);
  return bytes;
}

void SimulatedDevice::WriteMemory(uint32_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(Mutex);
  Store(address, bytes);
}

std::vector<Report> SimulatedDevice::ReceivedReports() const {
  std::lock_guard lock(Mutex);
  std::vector<Report> inOrder;
  inOrder.reserve(Received.size());
  // Until the ring is full ReceivedNext is 0 and the second insert adds nothing. With a limit of
  // 4, six reports lie as 5, 6, 3, 4 with ReceivedNext at 2, and come out as 3, 4, 5, 6.
  const auto oldest = Received.begin() + static_cast<std::ptrdiff_t>(ReceivedNext);
  inOrder.insert(inOrder.end(), oldest, Received.end());
  inOrder.insert(inOrder.end(), Received.begin(), oldest);
  return inOrder;
}

size_t SimulatedDevice::HeldBytes() const {
  std::lock_guard lock(Mutex);
  size_t bytes = Received.capacity() * sizeof(Report) + Replies.size() * sizeof(PendingReply);
  for (const RegionPages& pages : Memory) {
    for (const auto& [index, page] : pages) bytes += page.capacity() + sizeof(std::vector<uint8_t>) + sizeof(index);
  }
  return bytes;
}

void SimulatedDevice::KeepReport(std::span<const uint8_t, HidReportSize> report) {
  const size_t limit = Configuration.KeptReports;
  // Without this, a limit of 0 would index an empty vector and divide by zero below.
  if (limit == 0) return;
  Report* slot = nullptr;
  if (Received.size() < limit) {
    slot = &Received.emplace_back();
  } else {
    slot = &Received[ReceivedNext];
    ReceivedNext = (ReceivedNext + 1) % limit;
  }
  std::copy(report.begin(), report.end(), slot->begin());
}

uint64_t SimulatedDevice::ReportsWritten() const {
  std::lock_guard lock(Mutex);
  return WriteCount;
}

uint64_t SimulatedDevice::RepliesRead() const {
  std::lock_guard lock(Mutex);
  return ReadCount;
}

size_t SimulatedDevice::PendingReplies() const {
  std::lock_guard lock(Mutex);
  return Replies.size();
}

void SimulatedDevice::HandleReport(std::span<const uint8_t, HidReportSize> report) {
  switch (report[CommandByte]) {
    case bcQuery:
      QueueReply(QueryReply());
      break;
    case bcErase:
      Erase();
      // The memory is blank at once; only replies queued from now on are held back. With an
      // EraseTime of 500 ms, a query written 100 ms later is answered after another 400 ms.
      BusyUntil = Clock::now() + Configuration.EraseTime;
      break;
    case bcProgram: {
      // The data end at byte 64 whatever the count; the data field holds at most 58 of them.
      const size_t count = std::min<size_t>(report[CountByte], MaxBytesPerPacket);
      // Right-aligned by its own count: 56 bytes are taken from bytes 9 to 64 of the 65.
      Store(GetUInt32(report, AddressByte), report.last(count));
      break;
    }
    case bcReadBack:
      QueueReply(ReadBackReply(report));
      break;
    default:  // program-end and anything unknown: nothing to answer
      break;
  }
}

void SimulatedDevice::QueueReply(const Report& reply) {
  // Drops only the reply; the command itself has been or will be carried out.
  if (Silent) return;
  Replies.push_back({reply, std::max(Clock::now(), BusyUntil)});
}

Report SimulatedDevice::QueryReply() const {
  return QueryReplyOf(Configuration);
}

Report QueryReplyOf(const SimulatedDeviceConfig& config) {
  Report reply{};
  reply[CommandByte] = bcQuery;
  reply[2] = config.BytesPerPacket;
  reply[3] = config.BytesPerAddress;
  const size_t count = std::min(config.Regions.size(), ReplyRegionSlots);
  size_t at = 4;
  // Each region takes 9 bytes: type, 4 of start address, 4 of length. Two regions fill bytes 4 to
  // 21, and the end mark goes to byte 22.
  for (size_t index = 0; index < count; ++index, at += 9) {
    const MemoryRegion& region = config.Regions[index];
    reply[at] = region.RegionType;
    PutUInt32(reply, at + 1, region.StartAddress);
    PutUInt32(reply, at + 5, region.Length);
  }
  // A list that fills every slot has no end mark.
  if (count < ReplyRegionSlots) reply[at] = RegionListEnd;
  return reply;
}

Report SimulatedDevice::ReadBackReply(std::span<const uint8_t, HidReportSize> request) const {
  Report reply{};
  reply[CommandByte] = bcReadBack;
  const uint32_t address = GetUInt32(request, AddressByte);
  PutUInt32(reply, AddressByte, address);
  const uint8_t bytesPerPacket = Configuration.BytesPerPacket;
  const uint8_t bytesPerAddress = Configuration.BytesPerAddress;
  // Never more than one packet's worth, whatever the request asks for.
  const uint8_t count = std::min(request[CountByte], bytesPerPacket);
  reply[CountByte] = count;
  for (size_t index = 0; index < count; ++index) {
    // Data placed as a full packet's: with more than 58 bytes per packet the first ones would
    // land on the header, and are left out.
    if (index + ReportSize < bytesPerPacket + DataFieldByte) continue;
    uint8_t value = Load(address, index);
    // The zero test must come first, as it guards both divisions. An unset CorruptReadBackAddress
    // equals no address, so nothing is inverted then.
    if (bytesPerAddress != 0 && index % bytesPerAddress == 0 &&
        Configuration.CorruptReadBackAddress == address + index / bytesPerAddress) {
      value ^= 0xFF;
    }
    // The start depends on the packet size, not on the count: with 56 bytes per packet, a request
    // for 10 fills bytes 9 to 18.
    reply[index + ReportSize - bytesPerPacket] = value;
  }
  return reply;
}

void SimulatedDevice::Store(uint64_t address, std::span<const uint8_t> bytes) {
  for (size_t index = 0; index < bytes.size(); ++index) {
    const auto at = Locate(Configuration, address, index);
    // Bytes outside every region are dropped without an error, and the rest of the run is still
    // stored.
    if (!at) continue;
    const uint64_t pageIndex = at->Offset / PageSize;
    // Makes a page only if there is none yet. Offset 5000 lies in page 1 at byte 904.
    auto [page, made] = Memory[at->Region].try_emplace(pageIndex, PageSize);
    if (made) {
      // Load stops asking BlankByte once a page exists, so the whole new page must be filled with
      // blank values or the neighbours of the stored byte would read as 0.
      for (uint64_t offset = 0; offset < PageSize; ++offset) {
        page->second[offset] =
            BlankByte(pageIndex * PageSize + offset, Configuration.BytesPerAddress);
      }
    }
    page->second[at->Offset % PageSize] = bytes[index];
  }
}

uint8_t SimulatedDevice::Load(uint64_t address, size_t index) const {
  const auto at = Locate(Configuration, address, index);
  if (!at) return 0x00;
  const RegionPages& pages = Memory[at->Region];
  const auto page = pages.find(at->Offset / PageSize);
  // Reading blank memory makes no page, so it costs no storage.
  if (page == pages.end()) return BlankByte(at->Offset, Configuration.BytesPerAddress);
  return page->second[at->Offset % PageSize];
}

void SimulatedDevice::Erase() {
  // Empties each region's pages but keeps the entries, since Memory must stay as long as the
  // region list.
  for (RegionPages& pages : Memory) pages.clear();
}

void SimulatedDevice::CountReport() {
  const uint64_t reports = WriteCount + ReadCount;
  // Equality makes each fault strike once: the sum only grows, so a device plugged in again is not
  // hit a second time. An unset limit never matches.
  if (Configuration.SilentAfterReports == reports) {
    Silent = true;
    Replies.clear();
  }
  if (Configuration.FailWritesAfterReports == reports) WritesFail = true;
  if (Configuration.VanishAfterReports == reports) EndSession();
}

void SimulatedDevice::EndSession() {
  // The session number stays as it is until StartSession; meanwhile Present alone makes the calls
  // fail.
  Present = false;
  Replies.clear();
}

SimulatedDevice::Clock::time_point SimulatedDevice::ReserveSlot() {
  const auto now = Clock::now();
  // A caller a few slots behind keeps the schedule and catches up, so that oversleeping on a
  // busy machine does not add up; after a real pause the link starts afresh.
  if (NextSlot + CatchUpSlots * Configuration.ReportTime < now) NextSlot = now;
  NextSlot += Configuration.ReportTime;
  return NextSlot;
}

SimulatedHidLayer::SimulatedHidLayer(std::shared_ptr<SimulatedDevice> device) {
  AddDevice(BootloaderPath, std::move(device));
}

void SimulatedHidLayer::AddDevice(std::string path, std::shared_ptr<SimulatedDevice> device) {
  std::lock_guard lock(Mutex);
  // Copied before the move below leaves the device pointer empty.
  std::string hardwareId = device->Config().HardwareId;
  Interfaces.push_back({std::move(path), std::move(hardwareId), std::move(device)});
}

void SimulatedHidLayer::AddInterface(std::string path, std::string hardwareId) {
  std::lock_guard lock(Mutex);
  Interfaces.push_back({std::move(path), std::move(hardwareId), nullptr});
}

void SimulatedHidLayer::FailOpen(std::string path, HidAccess access, std::string error) {
  std::lock_guard lock(Mutex);
  OpenFailures.push_back({std::move(path), access, std::move(error)});
}

void SimulatedHidLayer::ClearOpenFailures() {
  std::lock_guard lock(Mutex);
  OpenFailures.clear();
}

std::vector<HidOpenRequest> SimulatedHidLayer::OpenRequests() const {
  std::lock_guard lock(Mutex);
  return {Requests.begin(), Requests.end()};
}

std::vector<HidInterface> SimulatedHidLayer::Enumerate() {
  std::lock_guard lock(Mutex);
  std::vector<HidInterface> present;
  for (const Interface& entry : Interfaces) {
    // Takes the device's mutex while holding the layer's. The device never calls into the layer,
    // so the order cannot be reversed.
    if (entry.Device && !entry.Device->IsPresent()) continue;
    present.push_back({entry.Path, entry.HardwareId,
                       entry.Device ? entry.Device->Config().Location.value_or("") : std::string(),
                       entry.Device ? entry.Device->Config().Serial.value_or("") : std::string()});
  }
  return present;
}

std::unique_ptr<HidDevice> SimulatedHidLayer::Open(const std::string& path, HidAccess access) {
  std::lock_guard lock(Mutex);
  // Recorded before any check, so that failed attempts are listed too.
  Requests.push_back({path, access});
  if (Requests.size() > KeptOpenRequests) Requests.pop_front();
  // A set failure wins over a device that is present at the path.
  for (const OpenFailure& failure : OpenFailures) {
    if (failure.Path == path && failure.Access == access) {
      OpenError = failure.Error;
      return nullptr;
    }
  }
  // Skips an absent device, so another interface added under the same path can still be opened.
  const auto entry = std::find_if(Interfaces.begin(), Interfaces.end(), [&](const Interface& e) {
    return e.Path == path && (!e.Device || e.Device->IsPresent());
  });
  if (entry == Interfaces.end()) {
    OpenError = NotFoundError;
    return nullptr;
  }
  OpenError.clear();
  if (!entry->Device) return std::make_unique<StandInHandle>(access);
  // The handle is bound to the session current at this moment. If the device goes after the check
  // above, the handle is still returned and its calls fail with -1.
  return std::make_unique<SimulatedHandle>(entry->Device, entry->Device->Session(), access);
}

std::string SimulatedHidLayer::LastOpenError() const {
  std::lock_guard lock(Mutex);
  return OpenError;
}

DeviceLockAttempt SimulatedHidLayer::LockDevice(const std::string& path) {
  std::shared_ptr<SimulatedDevice> device;
  {
    std::lock_guard lock(Mutex);
    const auto entry = std::find_if(Interfaces.begin(), Interfaces.end(),
                                    [&](const Interface& e) { return e.Path == path; });
    if (entry != Interfaces.end()) device = entry->Device;
  }
  if (!device) return {dlHeld, nullptr, {}};
  if (!device->TryLock()) return {dlInUse, nullptr, {}};
  // Made only after TryLock has succeeded, because destroying it releases the device's lock.
  return {dlHeld, std::make_unique<SimulatedLock>(device), {}};
}
