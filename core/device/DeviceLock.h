#pragma once
// One loader per device: a download takes an exclusive lock on its device before the first
// report and keeps it until it lets the device go, so that a second loader, window or command
// line, leaves the device alone instead of writing into the first one's download. On Linux the
// lock is an advisory flock on the hidraw node, which every process of ours respects; a Windows
// build puts a named mutex keyed by the device path behind the same call.

#include <memory>
#include <string>

enum DeviceLockOutcome {
  dlHeld,         // the lock is ours until the DeviceLock object goes
  dlInUse,        // another loader holds it
  dlUnavailable,  // the node cannot be locked at all (cannot be opened, say): no one holds it
};

// A held lock; destroying it lets the device go.
class DeviceLock {
 public:
  virtual ~DeviceLock() = default;
};

struct DeviceLockAttempt {
  DeviceLockOutcome Outcome = dlUnavailable;
  std::unique_ptr<DeviceLock> Lock;  // with dlHeld; may be null where nothing needs holding
  std::string Error;                 // with dlUnavailable: why
};

// Takes the lock on the device node at `path` without waiting: dlInUse when any other open of
// the node holds it, in another process or in this one (a lock is per open, not per process).
DeviceLockAttempt LockDeviceNode(const std::string& path);
