#include "cli/Modes.h"

#include <ostream>

#include "cli/ConsoleOutput.h"
#include "cli/HexCheck.h"
#include "cli/JsonEvents.h"
#include "cli/RunChecks.h"
#include "core/device/SimulatedProfile.h"

int CheckMode(const RunRequest& request, const ConsoleEnvironment& environment,
              ConsoleOutput& output) {
  // Read as a download reads it, so that the check refuses what a download refuses.
  const RunHexFile file = ReadRunHexFile(request.Download.HexPath, false);
  if (!file.Records) {
    output.Error(file.Error);
    if (!file.Detail.empty()) output.Detail(file.Detail);
    return ecHexFile;
  }
  const HexCheck check = CheckHexRecords(
      *file.Records, QueryReplyOf(request.Simulated.empty() ? DefaultSimulatedProfile()
                                                            : request.Simulated.front()));
  switch (check.Status) {
    case hcInvalidMap:
      output.Error(InvalidMemoryMapText);
      return ecInvalidMemoryMap;
    case hcAllocationFailed:
      output.Error(BuffersUnavailableText);
      return ecInvalidMemoryMap;
    case hcHexError:
      output.Error(HexLoadErrorText(check.HexResult));
      return ecHexFile;
    case hcChecked:
      break;
  }
  environment.Out << HexCheckSummary(check);
  if (request.Events) request.Events->Write(HexCheckEvent(check));
  return ecVerified;
}
