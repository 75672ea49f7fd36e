#pragma once
// Where a run's serial numbers come from: the run itself (start, start + step, ...), or a counter
// file that holds the next number as decimal text and that every loader naming it shares, the
// sockets of --all, two loaders, two stations.
//
// The rule: a number is reserved when a board takes it, and the counter moves past it at once,
// under an exclusive lock, so nobody else is given it while the board is programmed (holding
// the lock through a download would make every other socket wait for it). A board that does not
// verify gives its number back under the lock when the counter still stands just past it (no
// later number was taken): the next board gets it, and no number goes missing. When a later one
// was taken meanwhile, the number stays unused, and the board's log line records it as skipped.
// A number given twice, or skipped without a record, is what this rule rules out.
//
// The file is replaced whole (a temporary file beside it, synced, renamed over it, the folder
// synced), so a power cut leaves the old number or the new one, never half of one. The lock is
// on a file of its own beside it, FILE.lock, which is never replaced: a lock on the counter
// itself would be lost with each rename.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/run/SerialNumber.h"

// A number taken, or why none could be.
struct SerialTake {
  std::optional<uint64_t> Value;
  std::string Error;  // empty when Value is set
};

// What a number given back became.
enum TSerialReturn {
  srGivenBack,  // the counter stands at it again
  srSkipped,    // a later number had been taken: it stays a gap
  srFailed,     // the counter file could not be read or written (Error says why): a gap too
};

struct SerialReturn {
  TSerialReturn Result = srGivenBack;
  std::string Error;
};

class SerialCounter {
 public:
  // `path`: the counter file (made with `start` when missing); none: numbers in the run only.
  // `step` is at least 1.
  SerialCounter(uint64_t start, uint64_t step, std::optional<std::string> path);

  // The number the next board would take, changing nothing (the file is not made); or why the
  // counter cannot be used: a file that holds no number, one that cannot be read, a lock file
  // that cannot be made, a file that was there earlier in the run and is gone. The run asks this
  // before any device is touched.
  SerialTake Next() const;
  // Takes the next number and moves the counter past it, under the lock. Any thread.
  // `refuse`, when given, is asked under the lock: a value it refuses (its words, non-empty) is
  // not taken, and the counter stays as it is.
  SerialTake Take(const std::function<std::string(uint64_t)>& refuse = {});
  // `value`, taken by Take, was not used.
  SerialReturn GiveBack(uint64_t value);

  const std::optional<std::string>& Path() const { return FilePath; }

 private:
  // The number in the file (the start when it is missing), read under the lock.
  SerialTake ReadLocked() const;
  // Replaces the file with `value`, whole. Empty when it worked.
  std::string WriteLocked(uint64_t value) const;

  const uint64_t Start;
  const uint64_t Step;
  const std::optional<std::string> FilePath;
  // The run's own counter without a file.
  uint64_t InRun;
  // The file has been there during this run: once gone, it is no longer the start again (the
  // numbers from the start are on boards already).
  mutable bool FileSeen = false;
  // The threads of one run take their turn here; loaders, at the file's lock.
  mutable std::mutex Lock;
};

// The files beside the counter at `path` (its links followed): FILE.lock, which every loader
// locks, and FILE.tmp, the next number before it takes the counter's place. The run's file plan
// holds them to be files of their own, as the counter is.
std::string SerialCounterLockPath(const std::string& path);
std::string SerialCounterTemporaryPath(const std::string& path);

// The counter file as a user reads it: "holds 'abc', not a number".
std::string SerialCounterErrorText(const std::string& path, const std::string& why);

// --serial: the address, the format and the counter every board of the run takes its number
// from. Shared by the downloads of a bench; any thread.
class SerialNumbering {
 public:
  SerialNumbering(uint32_t address, SerialFormat format, uint64_t start, uint64_t step,
                  std::optional<std::string> counterPath)
      : DeviceAddress(address), Format(format), Counter(start, step, std::move(counterPath)) {}

  uint32_t Address() const { return DeviceAddress; }
  const SerialFormat& ValueFormat() const { return Format; }
  const SerialCounter& Numbers() const { return Counter; }

  // Before any device: the counter can be read and its next number fits the format. Empty
  // when both hold; otherwise why not.
  std::string Check() const;
  // The board's number, its text and bytes, reserved; none, with `error` saying why, when the
  // counter cannot give one or the number does not fit the format (given back then).
  std::optional<BoardSerial> Take(std::string& error);
  // The board's download has ended. A number no board can hold (sfNotWritten) is given back,
  // or recorded as skipped; one the failed board may hold is withheld. Sets serial.Use.
  void Settle(BoardSerial& serial, TSerialFate fate);

 private:
  const uint32_t DeviceAddress;
  const SerialFormat Format;
  SerialCounter Counter;
};
