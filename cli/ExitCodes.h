#pragma once
// The exit codes of application-loader-cli. Stable: none is ever renumbered or reused.

#include "core/form/DownloadEvents.h"

enum ConsoleExitCode : int {
  ecVerified = 0,
  ecUsage = 1,
  ecDeviceNotFound = 2,  // also: the device is in use by another loader
  ecHexFile = 3,
  ecVerifyFail = 4,
  ecDeviceLost = 5,        // also: no reply within --timeout, a short reply
  ecInvalidMemoryMap = 6,  // also: the image buffers could not be allocated
  ecSomeFailed = 7,        // several devices (--all, --station): one or more did not verify
  ecWriteFailed = 8,       // a trace or a log line could not be written in full
};

// The code a download that ended with `outcome` exits with.
constexpr ConsoleExitCode ExitCodeOf(TDownloadOutcome outcome) {
  switch (outcome) {
    case doVerified:
    case doErased:
    case doUnchanged:
      return ecVerified;
    case doNotFound:
    case doInUse:
      return ecDeviceNotFound;
    case doHexError:
    case doNothingToLoad:
      return ecHexFile;
    case doVerifyFail:
      return ecVerifyFail;
    case doLost:
    case doTimeout:
    case doShortReply:
      return ecDeviceLost;
    case doInvalidMap:
    case doBuffersUnavailable:
      return ecInvalidMemoryMap;
  }
  return ecUsage;
}
