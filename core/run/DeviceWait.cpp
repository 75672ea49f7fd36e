/*
 * Holds a run until a bootloader can be opened, or until the deadline, an interruption or a
 * failing search ends the wait. The loop looks by enumeration and calls the caller's try only when
 * a bootloader shows, or for the final try. What that try reports decides between returning and
 * polling again. The pause between polls is slept in short slices, so that a counted interruption
 * is heard early.
 */
#include "core/run/DeviceWait.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/device/HardwareId.h"
#include "core/run/Interruptions.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds DevicePollInterval{250};
// An interruption is heard within this, whatever the poll interval.
constexpr std::chrono::milliseconds InterruptSlice = InterruptCheckInterval;

bool BootloaderPresent(HidLayer& hid) {
  for (const HidInterface& candidate : hid.Enumerate()) {
    if (MatchesBootloader(candidate.HardwareId)) return true;
  }
  return false;
}

// "N s", as the command line's --wait was given.
std::string WaitSecondsText(double seconds) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", seconds);
  return std::string(text.data()) + " s";
}

}  // namespace

DeviceAttempt WaitForDevice(HidLayer& hid, std::optional<double> waitSeconds,
                            const std::function<void(const std::string&)>& note,
                            const std::function<DeviceAttempt(bool last)>& attempt,
                            const std::atomic<int>* interrupts) {
  const auto interrupted = [interrupts] { return interrupts != nullptr && interrupts->load() > 0; };
  const auto say = [&note](const std::string& text) {
    if (note) note(text);
  };
  if (interrupted()) return {ssNotFound, {}, {}, true};
  if (!waitSeconds) return attempt(true);
  // An infinite wait takes the largest time point, as infinity does not convert to a clock
  // duration. A wait of 0.6 s looks at about 0, 250 and 500 ms and makes its last try at about 600
  // ms, because each pause is cut to the time left.
  const Clock::time_point deadline =
      std::isinf(*waitSeconds) ? Clock::time_point::max()
                               : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*waitSeconds));
  bool waitNoted = false;
  bool unopenableNoted = false;
  for (;;) {
    // Past the deadline the try is made without looking first, so a wait of 0 still gets exactly
    // one try.
    const bool last = Clock::now() >= deadline;
    const bool present = !last && BootloaderPresent(hid);
    // A search that cannot run will not start to by waiting: that try is the last.
    const bool searchFailed = !last && !present && !hid.SearchError().empty();
    if (last || present || searchFailed) {
      DeviceAttempt found = attempt(last || searchFailed);
      if (last || searchFailed || found.Status == ssOpened || found.Status == ssInUse) {
        return found;
      }
      // Present but not openable: often the moment before udev grants access. Say why, once.
      if (found.Status == ssNotOpenable && !unopenableNoted) {
        say("The bootloader at " + found.Path + " cannot be opened yet" +
            (found.Reason.empty() ? "." : ": " + found.Reason) + " Still waiting.");
        unopenableNoted = true;
      }
    } else if (!waitNoted && !unopenableNoted) {
      say(std::isinf(*waitSeconds)
              ? "Waiting for the device..."
              : "Waiting up to " + WaitSecondsText(*waitSeconds) + " for the device...");
      waitNoted = true;
    }
    const Clock::time_point nextPoll =
        Clock::now() +
        std::min<Clock::duration>(DevicePollInterval,
                                  std::max(deadline - Clock::now(), Clock::duration::zero()));
    while (Clock::now() < nextPoll) {
      if (interrupted()) return {ssNotFound, {}, {}, true};
      std::this_thread::sleep_for(
          std::min<Clock::duration>(InterruptSlice, nextPoll - Clock::now()));
    }
    // Catches a signal counted during the last slice, so that no further try follows it.
    if (interrupted()) return {ssNotFound, {}, {}, true};
  }
}

std::string NotOpenableText(const DeviceAttempt& attempt) {
  return "A bootloader is present at " + attempt.Path + " but cannot be opened" +
         (attempt.Reason.empty() ? "." : ": " + attempt.Reason);
}
