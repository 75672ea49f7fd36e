// libFuzzer target of the firmware manifest's one check (--manifest and the update page): any
// bytes are taken or refused with a reason, and what is taken keeps every rule of the schema.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/run/FirmwareManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ManifestReading reading = ParseFirmwareManifest(text);
  if (reading.Manifest.has_value() == !reading.Error.empty()) __builtin_trap();
  if (!reading.Manifest) return 0;
  const FirmwareManifest& manifest = *reading.Manifest;
  if (manifest.Product.empty() || manifest.Version.empty()) __builtin_trap();
  if (ManifestFileProblem(manifest.File)) __builtin_trap();
  if (manifest.Sha256.size() != 64) __builtin_trap();
  for (const char c : manifest.Sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
  }
  if (manifest.MemoryMap) {
    const ExpectedMemoryMap& map = *manifest.MemoryMap;
    if (map.BytesPerPacket < 1 || map.BytesPerPacket > 58 || map.BytesPerAddress < 1) {
      __builtin_trap();
    }
    if (map.Regions.empty() || map.Regions.size() > 4) __builtin_trap();
    for (const MemoryRegion& region : map.Regions) {
      if (region.RegionType == 0) __builtin_trap();
    }
    if (!SameMemoryMap(map, map)) __builtin_trap();
    (void)DescribeMemoryMap(map);
  }
  return 0;
}
