/*
 * Turns download phases and outcomes into fixed lower-case words; the returned literals live as
 * long as the program, so callers never free them.
 */
#include "core/form/DownloadEvents.h"

const char* PhaseName(TDownloadPhase phase) {
  switch (phase) {
    case dpQuery:
      return "query";
    case dpErase:
      return "erase";
    case dpProgram:
      return "program";
    case dpVerify:
      return "verify";
  }
  // Only a value outside the enumerators gets here, and it yields an empty string, not null.
  return "";
}

const char* OutcomeName(TDownloadOutcome outcome) {
  // With no default label, compilers can warn when a new outcome lacks its case.
  switch (outcome) {
    case doVerified:
      return "verified";
    case doNotFound:
      return "not_found";
    case doInUse:
      return "in_use";
    case doInvalidMap:
      return "invalid_map";
    case doBuffersUnavailable:
      return "buffers_unavailable";
    case doHexError:
      return "hex_error";
    case doVerifyFail:
      return "verify_fail";
    case doLost:
      return "lost";
    case doTimeout:
      return "timeout";
    case doNothingToLoad:
      return "nothing_to_load";
    case doErased:
      return "erased";
    case doUnchanged:
      return "unchanged";
    case doShortReply:
      return "short_reply";
  }
  return "";
}
