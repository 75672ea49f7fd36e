#pragma once
// What a download tells its front end, as values: the device it opened, the map the query
// answered, each phase's start, progress and end, and how it ended. The window draws its
// controls and shows its boxes as designed; a front end that must tell a program or a person
// what happened (an exit code, a log line) reads these instead of the controls or the texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device/HidLayer.h"
#include "core/image/HexFile.h"
#include "core/protocol/ReadBackCompare.h"
#include "core/protocol/Reports.h"
#include "core/run/RunOutcome.h"

enum TDownloadPhase { dpQuery, dpErase, dpProgram, dpVerify };

// "query", "erase", "program", "verify".
const char* PhaseName(TDownloadPhase phase);

// What the file placed, worked out once per download from the form's own buffers: per region of
// the map, the bytes set and the program reports the program phase sends (none for type 3).
struct PlacedImage {
  struct Region {
    MemoryRegion Map;
    uint64_t BytesPlaced = 0;
    uint64_t ProgramReports = 0;
  };
  std::vector<Region> Regions{};
  uint64_t ProgramReports = 0;
  // The read-back requests the verify phase makes (the read-back plan's rsDownloadVerify).
  uint64_t VerifyReadBacks = 0;
};

struct DownloadResult {
  TDownloadOutcome Outcome = doVerified;
  // The designed text: the error box's, or "Verify Complete".
  std::string Text;
  // doHexError: which error.
  HexLoadResult HexError = hrLoaded;
  // doVerifyFail: the first byte that differed.
  std::optional<VerifyDifference> Difference{};
};
