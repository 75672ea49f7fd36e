/*
 * Turns the text of a device choice into a kind and a value, and compares that value exactly, case
 * included, with one field of an interface. Text puts back the prefix that ParseDeviceSelector
 * strips, and StableSelector writes the same prefixes, so its names can be parsed again.
 * SelectedHidLayer applies its predicate afresh on each enumeration and keeps no list between
 * calls.
 */
#include "core/device/DeviceSelector.h"

#include "core/device/HardwareId.h"

namespace {

constexpr std::string_view LocationPrefix = "usb:";
constexpr std::string_view SerialPrefix = "serial:";

}  // namespace

std::string DeviceSelector::Text() const {
  switch (Kind) {
    case dsLocation:
      return std::string(LocationPrefix) + Value;
    case dsSerial:
      return std::string(SerialPrefix) + Value;
    case dsPath:
      break;
  }
  return Value;
}

bool DeviceSelector::Matches(const HidInterface& candidate) const {
  switch (Kind) {
    case dsLocation:
      // A parsed selector has a non-empty Value, so an interface with no known location never
      // matches here; the same holds for serials below.
      return candidate.Location == Value;
    case dsSerial:
      return candidate.Serial == Value;
    case dsPath:
      break;
  }
  return candidate.Path == Value;
}

std::optional<DeviceSelector> ParseDeviceSelector(const std::string& text, std::string& error) {
  DeviceSelector selector;
  // Prefixes are case-sensitive: "usb:1-1.4" becomes dsLocation with "1-1.4", while "USB:1-1.4" is
  // taken as a path.
  if (text.starts_with(LocationPrefix)) {
    selector = {dsLocation, text.substr(LocationPrefix.size())};
  } else if (text.starts_with(SerialPrefix)) {
    selector = {dsSerial, text.substr(SerialPrefix.size())};
  } else {
    selector = {dsPath, text};
  }
  if (selector.Value.empty()) {
    error = text.empty() ? "--device takes a path, usb:LOCATION or serial:TEXT."
                         : "--device " + text + " names nothing: give what follows the ':'.";
    return std::nullopt;
  }
  return selector;
}

std::string StableSelector(const HidInterface& candidate) {
  if (!candidate.Location.empty()) return std::string(LocationPrefix) + candidate.Location;
  if (!candidate.Serial.empty()) return std::string(SerialPrefix) + candidate.Serial;
  return candidate.Path;
}

std::string DescribeDevices(const std::vector<HidInterface>& devices) {
  if (devices.empty()) return "none";
  std::string text;
  for (const HidInterface& device : devices) {
    if (!text.empty()) text += ", ";
    const std::string name = StableSelector(device);
    text += name;
    std::string details;
    // Path and serial are added only when they are not already the name: with no location, serial
    // A0001 and path /dev/hidraw0 give "serial:A0001 (/dev/hidraw0)".
    if (name != device.Path) details = device.Path;
    if (!device.Serial.empty() && name != std::string(SerialPrefix) + device.Serial) {
      details += (details.empty() ? "" : ", ") + std::string("serial ") + device.Serial;
    }
    if (!details.empty()) text += " (" + details + ")";
  }
  return text;
}

std::vector<HidInterface> Bootloaders(const std::vector<HidInterface>& interfaces) {
  std::vector<HidInterface> found;
  for (const HidInterface& candidate : interfaces) {
    if (MatchesBootloader(candidate.HardwareId)) found.push_back(candidate);
  }
  return found;
}

std::vector<HidInterface> SelectedHidLayer::Enumerate() {
  std::vector<HidInterface> kept;
  // A non-const reference, so that a kept interface can be moved out of the temporary list.
  for (HidInterface& candidate : Inner.Enumerate()) {
    if (Keep(candidate)) kept.push_back(std::move(candidate));
  }
  return kept;
}
