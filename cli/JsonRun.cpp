// --json around every mode: the events on standard output, all else on standard error.

#include <chrono>

#include "cli/ConsoleOutput.h"
#include "cli/JsonEvents.h"
#include "cli/Modes.h"
#include "cli/RunGuards.h"

int RunWithJsonEvents(RunRequest& request, const ConsoleEnvironment& environment) {
  JsonEventWriter events(environment.Out);
  // Standard output carries the events only: what a mode prints for people goes to standard
  // error.
  const ConsoleEnvironment people{environment.Err,           environment.Err,
                                  environment.ErrIsTerminal, environment.MakeHidLayer,
                                  environment.ProgramPath,   environment.CatchInterrupts};
  request.Events = &events;
  request.Download.Events = &events;
  ConsoleOutput output(environment.Err, environment.ErrIsTerminal, request.Options.Quiet);
  const auto start = std::chrono::steady_clock::now();
  const int code = RunMode(request, people, output);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A download gives its own result; a mode without one, or a run whose last word is not the
  // download's (a file refused, a record lost, the bench as a whole), ends with the outcome it
  // said.
  if (const std::optional<RunEnd> ending = output.Ending()) {
    const std::optional<HidInterface> device =
        request.Options.Bench() ? std::nullopt : events.LastDevice();
    events.Result(device ? &*device : nullptr, code, RunOutcomeName(ending->Outcome), ending->Text,
                  seconds);
  }
  // The events are what a wrapping program reads: a run whose events were lost did not succeed.
  if (const std::string lost = events.WriteError(); !lost.empty()) {
    return WriteFailed(output, "standard output", lost, code);
  }
  return code;
}
