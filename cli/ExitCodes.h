#pragma once
// The exit codes of application-loader-cli. Stable: none is ever renumbered or reused.

#include "core/form/DownloadEvents.h"

enum ConsoleExitCode : int {
  ecVerified = 0,
  ecUsage = 1,
  ecDeviceNotFound = 2,  // also: the device is in use by another loader
  ecHexFile = 3,
  ecVerifyFail = 4,
  ecDeviceLost = 5,         // also: no reply within --timeout, a short reply
  ecInvalidMemoryMap = 6,   // also: the image buffers could not be allocated
  ecSomeFailed = 7,         // several devices (--all, --station): one or more did not verify
  ecWriteFailed = 8,        // a trace or a log line could not be written in full
  ecInterrupted = 128 + 2,  // SIGINT, Ctrl-C
  ecTerminated = 128 + 15,  // SIGTERM
};

// How a run, or one device's download, ended. Its --json word and its exit code come from the
// one table in RunOutcomeRowOf, and from nowhere else.
enum RunOutcome {
  roVerified,
  roUnchanged,
  roDone,  // --list, --check, --info, --read did what they were asked
  roErased,
  roNotFound,
  roInUse,
  roHexError,
  roVerifyFail,
  roLost,
  roTimeout,
  roShortReply,
  roInvalidMap,
  roBuffersUnavailable,
  roSomeFailed,
  roWriteFailed,    // a trace or a log line was lost
  roOutputRefused,  // --read's OUT.hex cannot be written
  roInterrupted,    // SIGINT
  roTerminated,     // SIGTERM
};

struct RunOutcomeRow {
  RunOutcome Outcome;
  const char* Name;
  ConsoleExitCode Code;
};

constexpr RunOutcomeRow RunOutcomeRowOf(RunOutcome outcome) {
  constexpr RunOutcomeRow Rows[] = {
      {roVerified, "verified", ecVerified},
      {roUnchanged, "unchanged", ecVerified},
      {roDone, "done", ecVerified},
      {roErased, "erased", ecVerified},
      {roNotFound, "not_found", ecDeviceNotFound},
      {roInUse, "in_use", ecDeviceNotFound},
      {roHexError, "hex_error", ecHexFile},
      {roVerifyFail, "verify_fail", ecVerifyFail},
      {roLost, "lost", ecDeviceLost},
      {roTimeout, "timeout", ecDeviceLost},
      {roShortReply, "short_reply", ecDeviceLost},
      {roInvalidMap, "invalid_map", ecInvalidMemoryMap},
      {roBuffersUnavailable, "buffers_unavailable", ecInvalidMemoryMap},
      {roSomeFailed, "failed", ecSomeFailed},
      {roWriteFailed, "write_error", ecWriteFailed},
      {roOutputRefused, "write_error", ecUsage},
      {roInterrupted, "interrupted", ecInterrupted},
      {roTerminated, "interrupted", ecTerminated},
  };
  for (const RunOutcomeRow& row : Rows) {
    if (row.Outcome == outcome) return row;
  }
  return Rows[0];
}

constexpr const char* RunOutcomeName(RunOutcome outcome) {
  return RunOutcomeRowOf(outcome).Name;
}
constexpr ConsoleExitCode ExitCodeOf(RunOutcome outcome) {
  return RunOutcomeRowOf(outcome).Code;
}

// A download's outcome as a run's: --json keeps "hex_error" for a file that places nothing.
constexpr RunOutcome RunOutcomeOf(TDownloadOutcome outcome) {
  switch (outcome) {
    case doVerified:
      return roVerified;
    case doErased:
      return roErased;
    case doUnchanged:
      return roUnchanged;
    case doNotFound:
      return roNotFound;
    case doInUse:
      return roInUse;
    case doHexError:
    case doNothingToLoad:
      return roHexError;
    case doVerifyFail:
      return roVerifyFail;
    case doLost:
      return roLost;
    case doTimeout:
      return roTimeout;
    case doShortReply:
      return roShortReply;
    case doInvalidMap:
      return roInvalidMap;
    case doBuffersUnavailable:
      return roBuffersUnavailable;
  }
  return roNotFound;
}

// The code a download that ended with `outcome` exits with.
constexpr ConsoleExitCode ExitCodeOf(TDownloadOutcome outcome) {
  return ExitCodeOf(RunOutcomeOf(outcome));
}
