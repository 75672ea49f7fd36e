#include "web/SimulatedLink.h"

#include <algorithm>

namespace {
// As the device's own schedule: a pump a few slots late catches up rather than losing them.
constexpr int CatchUpSlots = 10;
// While a reply is held back by an erase, how often to look again.
constexpr double BusyPollMs = 5;
}  // namespace

SimulatedDeviceConfig WithoutLinkTime(SimulatedDeviceConfig config) {
  config.ReportTime = std::chrono::microseconds{0};
  return config;
}

SimulatedLink::SimulatedLink(const SimulatedDeviceConfig& config)
    : ReportTime(config.ReportTime),
      Simulated(std::make_shared<SimulatedDevice>(WithoutLinkTime(config))),
      Session(Simulated->Session()) {}

void SimulatedLink::Write(std::span<const uint8_t, HidReportSize> report) {
  Outgoing.emplace_back();
  std::copy(report.begin(), report.end(), Outgoing.back().begin());
}

SimulatedLink::Clock::time_point SimulatedLink::ReserveSlot(Clock::time_point now) {
  if (NextSlot + CatchUpSlots * ReportTime < now) NextSlot = now;
  NextSlot += ReportTime;
  return NextSlot;
}

int SimulatedLink::Pump(std::span<uint8_t, HidReportSize> reply) {
  if (Lost) return -1;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // One report at a time on the link, writes and replies alike, as on a real pipe.
    if (NextSlot > now) return 0;
    if (!Outgoing.empty()) {
      const Report report = Outgoing.front();
      Outgoing.pop_front();
      if (Simulated->Write(Session, report) < 0) {
        Lost = true;
        return -1;
      }
      ReserveSlot(now);
      continue;
    }
    const int count = Simulated->Read(Session, reply, 0);
    if (count < 0) {
      Lost = true;
      return -1;
    }
    // A reply queued but not out yet: the device is still erasing.
    ReplyHeld = count == 0 && Simulated->PendingReplies() > 0;
    if (count == 0) return 0;
    ReserveSlot(now);
    return count;
  }
}

double SimulatedLink::NextDelayMs() const {
  if (Lost) return -1;
  if (Outgoing.empty() && Simulated->PendingReplies() == 0) return -1;
  const double untilSlot =
      std::chrono::duration<double, std::milli>(NextSlot - Clock::now()).count();
  if (!Outgoing.empty()) return std::max(0.0, untilSlot);
  // A reply is queued: at once, unless an erase still holds it back.
  return std::max(untilSlot, ReplyHeld ? BusyPollMs : 0.0);
}
