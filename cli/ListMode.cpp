/*
 * Lists the attached bootloaders as text lines and, when events are on, as device events too. The
 * HID layer's interfaces are cut down to the bootloaders, and a selector may narrow those further.
 * An empty list ends as not found, with the reason picked in order: the search's own error, then
 * the plain text, followed by what is attached when a selector was given.
 */
#include "cli/Modes.h"

#include <ostream>

#include "cli/ConsoleOutput.h"
#include "cli/JsonEvents.h"
#include "cli/RunChecks.h"
#include "core/device/DeviceSelector.h"

// The selector is applied after the bootloader filter, so one that matches some other interface
// still yields nothing.
std::vector<HidInterface> MatchingBootloaders(HidLayer& hid, const DeviceSelector& selector) {
  std::vector<HidInterface> matching = Bootloaders(hid.Enumerate());
  std::erase_if(matching, [&selector](const HidInterface& d) { return !selector.Matches(d); });
  return matching;
}

// One line per device, tab-separated: the selector that keeps naming it, its path, its USB
// location, its serial number ("-" for what is not known) and its hardware ID.
int ListMode(const RunRequest& request, const ConsoleEnvironment& environment,
             ConsoleOutput& output) {
  const std::unique_ptr<HidLayer> layer = environment.MakeHidLayer(request.Simulated);
  HidLayer& hid = *layer;
  const std::optional<DeviceSelector>& selector = request.Options.Device;
  const std::vector<HidInterface> found =
      selector ? MatchingBootloaders(hid, *selector) : Bootloaders(hid.Enumerate());
  const auto known = [](const std::string& text) { return text.empty() ? "-" : EscapedText(text); };
  for (const HidInterface& device : found) {
    environment.Out << EscapedText(StableSelector(device)) << '\t' << EscapedText(device.Path)
                    << '\t' << known(device.Location) << '\t' << known(device.Serial) << '\t'
                    << EscapedText(device.HardwareId) << '\n';
    if (request.Events) request.Events->Device(device);
  }
  if (!found.empty()) return output.End(roDone);
  // Asked before the plain text is used, since a search that failed says nothing about what is
  // attached.
  if (const std::string why = hid.SearchError(); !why.empty()) return output.End(roNotFound, why);
  const int code = output.End(roNotFound, DeviceNotFoundText);
  if (selector) {
    // Enumerates again without the selector, so the devices named are those attached at this
    // moment.
    output.Error("Nothing attached matches --device " + selector->Text() +
                 ". Attached: " + DescribeDevices(Bootloaders(hid.Enumerate())) + ".");
  }
  return code;
}
