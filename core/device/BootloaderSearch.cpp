/*
 * Walks the enumerated interfaces in the layer's order and settles on the first match, taking its
 * lock before opening it for writing, then for reading.
 */
#include "core/device/BootloaderSearch.h"

#include "core/device/HardwareId.h"

BootloaderSearch SearchBootloader(HidLayer& hid) {
  BootloaderSearch search;
  for (const HidInterface& candidate : hid.Enumerate()) {
    if (!MatchesBootloader(candidate.HardwareId)) continue;
    search.Device = candidate;
    DeviceLockAttempt lock = hid.LockDevice(candidate.Path);
    if (lock.Outcome == dlInUse) {
      search.Status = ssInUse;
      return search;
    }
    // dlUnavailable: no one can hold it; the open says what is wrong, if anything.
    search.Writer = hid.Open(candidate.Path, haWrite);
    // Fetched before the next open, because a later success may clear the layer's text; a write
    // failure also takes precedence over a read failure.
    if (!search.Writer) search.Reason = hid.LastOpenError();
    search.Reader = hid.Open(candidate.Path, haRead);
    if (!search.Reader && search.Reason.empty()) search.Reason = hid.LastOpenError();
    if (search.Writer && search.Reader) {
      search.Status = ssOpened;
      // On a failed open the lock stays in the local attempt and is released on return.
      search.Lock = std::move(lock.Lock);
    } else {
      search.Status = ssNotOpenable;
    }
    return search;
  }
  // Reached only when nothing matched; an empty reason leaves the default ssNotFound.
  search.Reason = hid.SearchError();
  if (!search.Reason.empty()) search.Status = ssSearchFailed;
  return search;
}
