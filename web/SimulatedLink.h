#pragma once
// The simulated bootloader as the page reaches it: reports go in, replies come out, and the page
// pumps it from its own timers. The device itself never sleeps here (a page has no thread to
// block); the time on the link, one report slot each way, is kept by this link instead, with the
// same schedule as the device keeps for a program that may block.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "core/device/SimulatedDevice.h"

class SimulatedLink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SimulatedLink(const SimulatedDeviceConfig& config);

  // Queues one output report, report-ID byte first, to reach the device in its slot.
  void Write(std::span<const uint8_t, HidReportSize> report);
  // Moves the link on to now. Returns the bytes of one reply copied into `reply` (report-ID byte
  // first) when one is due, 0 when none is, -1 once the device has dropped off the bus.
  int Pump(std::span<uint8_t, HidReportSize> reply);
  // Milliseconds until Pump has something to do; 0 when it has now, -1 when it waits for a write.
  double NextDelayMs() const;

  SimulatedDevice& Device() { return *Simulated; }

 private:
  Clock::time_point ReserveSlot(Clock::time_point now);

  const std::chrono::microseconds ReportTime;
  std::shared_ptr<SimulatedDevice> Simulated;
  uint64_t Session;
  std::deque<Report> Outgoing;
  Clock::time_point NextSlot{};
  bool Lost = false;
  bool ReplyHeld = false;
};

// The device's config without its own link time: the link above keeps that.
SimulatedDeviceConfig WithoutLinkTime(SimulatedDeviceConfig config);
