// Lists the HID devices through the loader's own HID layer as fast as it can for SECONDS, while
// the guest scenario puts boards in and takes them out: a listing that met a device going must
// neither crash nor show a board half there.
//
//   hid-listing-loop SECONDS
// Prints "looks N, boards seen M" and ends 0; 1 when a bootloader was listed without its socket.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/device/HardwareId.h"
#include "core/device/HidapiLayer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hid-listing-loop SECONDS\n");
    return 2;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
  HidapiLayer hid;
  long looks = 0;
  long seen = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (const HidInterface& device : hid.Enumerate()) {
      if (!MatchesBootloader(device.HardwareId)) continue;
      if (device.Location.empty()) {
        std::fprintf(stderr, "look %ld: %s listed without its socket\n", looks,
                     device.Path.c_str());
        return 1;
      }
      ++seen;
    }
    ++looks;
  }
  std::printf("looks %ld, boards seen %ld\n", looks, seen);
  return 0;
}
