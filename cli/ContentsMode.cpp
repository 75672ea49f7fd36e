/*
 * Turns a checked request into ContentsSettings and runs ReadDeviceContents with it. An output
 * path that cannot be used, a HEX file that cannot be read and a trace that cannot be opened each
 * end the run before MakeHidLayer is called. The settings hold pointers to the trace and the event
 * writer, so both have to outlive the run.
 */
#include <optional>

#include "cli/ConsoleOutput.h"
#include "cli/Interrupts.h"
#include "cli/JsonEvents.h"
#include "cli/Modes.h"
#include "cli/OutputPaths.h"
#include "cli/RunGuards.h"

int ContentsMode(const RunRequest& request, const ConsoleEnvironment& environment,
                 ConsoleOutput& output) {
  const RunOptions& options = request.Options;
  ContentsSettings settings;
  // Assigns only the DeviceRunSettings part; what ContentsSettings adds keeps its defaults until
  // it is set below.
  static_cast<DeviceRunSettings&>(settings) = request.Download;
  settings.Mode = options.Kind;
  settings.HexPath = options.ReadPath;
  if (settings.Mode == rkVerify) {
    settings.ImagePaths = options.ImagePaths();
    settings.HexPath = ImageFilesName(settings.ImagePaths);
    settings.Events = request.Events;
  }
  settings.ReadAll = options.ReadAll;
  if (environment.CatchInterrupts) settings.Interrupts = environment.CatchInterrupts();
  // --read onto a link replaces the file it names; a folder, a FIFO or a device is refused.
  if (settings.Mode == rkRead && settings.HexPath && *settings.HexPath != "-") {
    settings.ReadTo = ResolveReadTarget(*settings.HexPath);
    if (!settings.ReadTo->Error.empty()) {
      return output.End(roOutputRefused,
                        settings.ReadTo->Error + " (--read - writes to standard output).");
    }
    settings.HexPath = settings.ReadTo->Path;
  }
  if (const std::optional<int> refused = RefuseUnreadableHex(settings, output)) return *refused;
  if (JsonEventWriter* const events = request.Events) {
    settings.Opened = [events](const HidInterface& device) { events->Device(device); };
    settings.MapReceived = [events](const HidInterface& device, const Report& reply) {
      events->Map(&device, reply);
    };
  }
  std::optional<ReportTraceFile> trace;
  if (const std::optional<int> refused = OpenTrace(options, environment, trace)) return *refused;
  if (trace) settings.Trace = &*trace;

  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(request.Simulated);
  int code = 0;
  if (!request.Options.Device) {
    code = ReadDeviceContents(*hid, settings, environment.Out, output);
  } else {
    // The device --device names, and no other: the others are not even listed.
    const DeviceSelector& selector = *request.Options.Device;
    // Holds references to `hid` and `selector`, which both live until the function returns.
    SelectedHidLayer selected(
        *hid, [&selector](const HidInterface& candidate) { return selector.Matches(candidate); });
    code = ReadDeviceContents(selected, settings, environment.Out, output);
  }
  // Write errors are looked at after the run, so that they cover its reports too; `code` is passed
  // on for WriteFailed to take into account.
  if (trace) {
    if (const std::string failure = trace->WriteError(); !failure.empty()) {
      code = WriteFailed(output, *options.TracePath, failure, code);
    }
  }
  return code;
}
