#include "cli/Modes.h"

#include <ostream>

#include "cli/ConsoleOutput.h"
#include "cli/HexCheck.h"
#include "cli/JsonEvents.h"
#include "core/device/SimulatedProfile.h"

int CheckMode(const RunRequest& request, const ConsoleEnvironment& environment,
              ConsoleOutput& output) {
  const HexCheck check =
      CheckHexFile(request.Download.HexPath, request.Simulated.empty() ? DefaultSimulatedProfile()
                                                                       : request.Simulated.front());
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
