#pragma once
// Simulated-device profiles: a JSON file that sets up the simulated bootloader (memory map,
// timing, faults) for the programs' --simulate=PROFILE.json.
//
//   {"bytesPerPacket": 56, "bytesPerAddress": 1,
//    "regions": [{"type": 1, "start": "0x1000", "length": "0x7000"}],
//    "eraseMs": 3000, "reportMs": 1,
//    "disconnectAfterReports": 40, "silentAfterReports": 40, "failWritesAfterReports": 20,
//    "corruptReadBackAt": "0x1010",
//    "shortReads": 20, "contents": "programmed.hex",
//    "location": "1-1.4", "serial": "A0001", "appearMs": 500, "presentMs": 4000, "absentMs": 1000}
//
// Every field may be left out (or null) and then keeps the default device's value. Addresses
// and lengths are numbers or strings in decimal or "0x" hex. Values are refused outside what
// the device's reports can carry: bytesPerPacket, bytesPerAddress and a region's type 0 to 255,
// start and length 0 to 0xFFFFFFFF, at most four regions (the query reply's room). Fields with
// other names are refused, so that a misspelt fault does not silently fall away. "contents" names
// an Intel HEX file, relative to the profile's folder, that the HEX reader places into the
// profile's memory map as a download would read it: the device starts out holding that image.
// location and serial are what the selectors usb:LOCATION and serial:TEXT find the device by;
// appearMs, presentMs and absentMs say when it is attached (see SimulatedDeviceConfig).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/device/SimulatedDevice.h"

// The simulated device of both programs when no profile is given: the default device, with
// the timing of a real one on a desk (3 s to erase, one report per millisecond).
SimulatedDeviceConfig DefaultSimulatedProfile();

struct SimulatedProfile {
  bool Valid = false;
  SimulatedDeviceConfig Config = DefaultSimulatedProfile();
  // Why the profile was refused: "regions[1].start: must be ...", or where the JSON is broken.
  std::string Error;
};

// The most a profile file may hold: far more than any profile needs.
constexpr size_t MaxProfileBytes = size_t{1} << 20;

// Reads the profile at `path`, at most MaxProfileBytes of it. Not Valid, with Error naming the
// file, when it cannot be read, goes on past that bound ("PATH: goes on past 1 MiB ..."), is no
// JSON object, or has a field that is unknown, of the wrong kind or out of range.
SimulatedProfile LoadSimulatedProfile(const std::string& path);

// The same for profile text already in memory; Error does not name the profile. A relative
// "contents" path is taken from `folder` (the current folder when empty).
SimulatedProfile ParseSimulatedProfile(std::string_view json, const std::string& folder = {});
