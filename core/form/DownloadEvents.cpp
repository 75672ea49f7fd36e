/*
 * Turns a download phase into a static lowercase word.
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
  // A value outside the enumerators yields an empty string, never null.
  return "";
}
