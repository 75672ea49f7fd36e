// --json around every mode: the events on standard output, all else on standard error.

#include <chrono>

#include "cli/ConsoleOutput.h"
#include "cli/JsonEvents.h"
#include "cli/Modes.h"
#include "cli/RunGuards.h"

namespace {

// Keeps the first error and the last note of a run: the text of its "result".
class RecordingOutput final : public ConsoleOutput {
 public:
  using ConsoleOutput::ConsoleOutput;
  void Note(const std::string& text) override {
    LastNote = text;
    ConsoleOutput::Note(text);
  }
  void Error(const std::string& text) override {
    if (FirstError.empty()) FirstError = text;
    ConsoleOutput::Error(text);
  }
  std::string Text() const { return FirstError.empty() ? LastNote : FirstError; }

  std::string FirstError;
  std::string LastNote;
};

// The outcome of a mode that runs no download, by its exit code; where a code has two meanings,
// by the outcome the mode gave.
std::string ModeOutcome(const RunRequest& request, int code,
                        const std::optional<TDownloadOutcome>& device) {
  switch (code) {
    case ecVerified:
      return request.Mode == rmContents && request.Contents == imVerify ? "verified" : "done";
    case ecUsage:
      return "write_error";  // --read: OUT.hex cannot be written
    case ecDeviceNotFound:
      return OutcomeName(device == doInUse ? doInUse : doNotFound);
    case ecHexFile:
      return "hex_error";
    case ecVerifyFail:
      return "verify_fail";
    case ecDeviceLost:
      return OutcomeName(device == doTimeout || device == doShortReply ? *device : doLost);
    case ecInvalidMemoryMap:
      return "invalid_map";
    case ecWriteFailed:
      return "write_error";
    case 128 + 2:   // SIGINT
    case 128 + 15:  // SIGTERM
      return "interrupted";
    default:
      return "failed";
  }
}

}  // namespace

int RunWithJsonEvents(RunRequest& request, const ConsoleEnvironment& environment) {
  JsonEventWriter events(environment.Out);
  // Standard output carries the events only: what a mode prints for people goes to standard
  // error.
  const ConsoleEnvironment people{environment.Err,           environment.Err,
                                  environment.ErrIsTerminal, environment.MakeHidLayer,
                                  environment.ProgramPath,   environment.CatchInterrupts};
  request.Events = &events;
  request.Download.Events = &events;
  std::optional<TDownloadOutcome> deviceOutcome;
  request.DeviceOutcome = &deviceOutcome;
  RecordingOutput output(environment.Err, environment.ErrIsTerminal, request.Parsed.IsSet("quiet"));
  const auto start = std::chrono::steady_clock::now();
  const int code = RunMode(request, people, output);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  switch (request.Mode) {
    case rmList:
    case rmCheck:
      events.Result(nullptr, code, ModeOutcome(request, code, deviceOutcome), output.Text(),
                    seconds);
      break;
    case rmContents: {
      const std::optional<HidInterface> device = events.LastDevice();
      events.Result(device ? &*device : nullptr, code, ModeOutcome(request, code, deviceOutcome),
                    output.Text(), seconds);
      break;
    }
    case rmStation:
      // Each device has had its own; this one is the whole run's.
      events.Result(nullptr, code, code == ecVerified ? "verified" : "failed",
                    code == ecVerified ? "" : "One or more devices failed.", seconds);
      break;
    case rmDownload:
      // The download's own result, or a HEX file refused before any device was looked for.
      if (code == ecHexFile && !output.FirstError.empty() && !events.Written()) {
        events.Result(nullptr, code, "hex_error", output.FirstError, seconds);
      }
      break;
  }
  // The events are what a wrapping program reads: a run whose events were lost did not succeed.
  if (const std::string lost = events.WriteError(); !lost.empty()) {
    return WriteFailed(output, "standard output", lost, code);
  }
  return code;
}
