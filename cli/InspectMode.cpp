/*
 * Turns a checked run request into the settings of one device inspection and runs it. Events are
 * hooked in as callbacks and the trace as a pointer, so both are fed while the device is read. A
 * missing file name or a refused trace ends the run with its code before a HID layer is made.
 */
#include "cli/ConsoleOutput.h"
#include "cli/JsonEvents.h"
#include "cli/Modes.h"

int InspectMode(const RunRequest& request, const ConsoleEnvironment& environment,
                ConsoleOutput& output) {
  const ParsedCommandLine& parsed = request.Parsed;
  InspectionSettings settings;
  settings.Mode = request.Inspect;
  if (settings.Mode != imInfo) {
    const char* const name = settings.Mode == imVerify ? "verify" : "read";
    settings.HexPath = parsed.Value(name).value_or("");
    if (settings.HexPath.empty()) {
      return UsageError(environment, std::string("--") + name + " needs a file name.");
    }
  }
  settings.ReadAll = parsed.IsSet("read-all");
  settings.WaitSeconds = request.Download.WaitSeconds;
  settings.TimeoutSeconds = request.Download.TimeoutSeconds;
  if (JsonEventWriter* const events = request.Events) {
    settings.Opened = [events](const HidInterface& device) { events->Device(device); };
    settings.MapReceived = [events](const HidInterface& device, const Report& reply) {
      events->Map(&device, reply);
    };
  }
  std::optional<ReportTraceFile> trace;
  // A code comes back only on refusal. Otherwise the run goes on, and `trace` is still empty when
  // none was asked for.
  if (const std::optional<int> refused = OpenTrace(parsed, environment, trace)) return *refused;
  if (trace) settings.Trace = &*trace;
  const std::unique_ptr<HidLayer> hid = environment.MakeHidLayer(request.Simulated);
  if (!request.Selector) return RunDeviceInspection(*hid, settings, environment.Out, output);
  // The device --device names, and no other: the others are not even listed.
  const DeviceSelector& selector = *request.Selector;
  // Wraps *hid and refers to `selector`, so both must live until the inspection returns.
  SelectedHidLayer selected(
      *hid, [&selector](const HidInterface& candidate) { return selector.Matches(candidate); });
  return RunDeviceInspection(selected, settings, environment.Out, output);
}
