/*
 * Switches the process between two ways of handling signals: counting them for a loop to read, or
 * removing registered files and then ending. The state is file-wide because a handler receives
 * nothing but the signal number.
 */
#include "cli/Interrupts.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// The signals a run hears, and how a run they stop ends. Windows has no SIGHUP or SIGQUIT.
struct CaughtSignal {
  int Signal;
  RunOutcome Outcome;
};
constexpr CaughtSignal CaughtSignals[] = {
    {SIGINT, roInterrupted},
    {SIGTERM, roTerminated},
#if !defined(_WIN32)
    {SIGHUP, roHungUp},
    {SIGQUIT, roQuit},
#endif
};

void Handle(void (*handler)(int)) {
  for (const CaughtSignal& caught : CaughtSignals) std::signal(caught.Signal, handler);
}

std::atomic<int> Interrupts{0};
std::atomic<bool> Counting{false};
std::atomic<int> LastSignal{0};

// Plain buffers: the handler may use nothing that allocates.
constexpr size_t MaxRemoved = 8;
constexpr size_t MaxPathLength = 4096;
std::array<std::array<char, MaxPathLength>, MaxRemoved> Removed{};
std::atomic<size_t> RemovedCount{0};

// The number is stored before the count rises, so a reader that sees the count go up also finds
// the signal behind it.
extern "C" void CountInterrupt(int signal) {
  LastSignal.store(signal);
  Interrupts.fetch_add(1);
}

extern "C" void RemoveAndEnd(int signal) {
  const size_t count = RemovedCount.load();
  for (size_t index = 0; index < count; ++index) {
#if defined(_WIN32)
    ::_unlink(Removed[index].data());
#else
    ::unlink(Removed[index].data());
#endif
  }
  // The default action must be back before the signal is raised again, or this handler would be
  // entered once more and the process would not end by the signal.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void IgnoreBrokenPipes() {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

const std::atomic<int>* CountInterrupts() {
  Handle(CountInterrupt);
  Counting.store(true);
  return &Interrupts;
}

int InterruptExitCode() {
  const int signal = LastSignal.load();
  return 128 + (signal != 0 ? signal : SIGINT);
}

RunOutcome InterruptOutcome() {
  return InterruptOutcomeOf(InterruptExitCode());
}

RunOutcome InterruptOutcomeOf(int code) {
  for (const CaughtSignal& caught : CaughtSignals) {
    if (ExitCodeOf(caught.Outcome) == code) return caught.Outcome;
  }
  return roInterrupted;
}

void RemoveOnInterrupt(const std::vector<std::string>& paths) {
  // With the count at 0, a removing handler left from an earlier call cannot use a half-copied
  // path; the new count is published after the last copy.
  RemovedCount.store(0);
  size_t count = 0;
  for (const std::string& path : paths) {
    // The buffer must also hold the closing NUL: 4095 bytes fit, 4096 are passed over, and a
    // later, shorter path can still take the slot.
    if (count == MaxRemoved || path.size() >= MaxPathLength) continue;
    std::memcpy(Removed[count].data(), path.c_str(), path.size() + 1);
    ++count;
  }
  RemovedCount.store(count);
  Handle(RemoveAndEnd);
}

void KeepOnInterrupt() {
  // Cleared before the handlers change, so a signal arriving in between no longer deletes the
  // finished files.
  RemovedCount.store(0);
  Handle(Counting.load() ? CountInterrupt : SIG_DFL);
}
