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
  const RunHexFile file = ReadRunHexFile(request.Options.HexPath.value_or(""), false);
  if (!file.Records) {
    const int code = output.End(roHexError, file.Error);
    if (!file.Detail.empty()) output.Detail(file.Detail);
    return code;
  }
  const HexCheck check = CheckHexRecords(
      *file.Records, QueryReplyOf(request.Simulated.empty() ? DefaultSimulatedProfile()
                                                            : request.Simulated.front()));
  switch (check.Status) {
    case hcInvalidMap:
      return output.End(roInvalidMap, InvalidMemoryMapText);
    case hcAllocationFailed:
      return output.End(roBuffersUnavailable, BuffersUnavailableText);
    case hcHexError:
      return output.End(roHexError, HexLoadErrorText(check.HexResult));
    case hcChecked:
      break;
  }
  environment.Out << HexCheckSummary(check);
  if (request.Events) request.Events->Write(HexCheckEvent(check));
  return output.End(roDone);
}
