#pragma once
// A maker's firmware manifest: one firmware for one product (product, version, file, SHA-256)
// and, optionally, the memory map the product's bootloader answers its query with. The rules are
// docs/firmware-manifest.schema.json's, checked here once: the command-line loader's --manifest
// and the update page both read a manifest through ParseFirmwareManifest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/MemoryMap.h"

// A manifest is a few lines; a larger one is refused unread, as outside input.
constexpr size_t MaxManifestBytes = size_t{64} * 1024;
// The longest product, version and file name, in characters (the schema's maxLength).
constexpr size_t MaxManifestProduct = 200;
constexpr size_t MaxManifestVersion = 64;
constexpr size_t MaxManifestFile = 255;

// The memory map a manifest expects, in the device's own terms.
struct ExpectedMemoryMap {
  uint8_t BytesPerPacket = 0;
  uint8_t BytesPerAddress = 0;
  std::vector<MemoryRegion> Regions;
};

struct FirmwareManifest {
  std::string Product;
  // A version written as a number (1.2) is its text.
  std::string Version;
  // The HEX file, relative to the manifest's folder: '/'-separated, within that folder.
  std::string File;
  // 64 lower-case hex digits.
  std::string Sha256;
  std::optional<ExpectedMemoryMap> MemoryMap;
};

struct ManifestReading {
  std::optional<FirmwareManifest> Manifest;
  // Empty when Manifest is set. Otherwise what follows "the manifest NAME": ` has no
  // "version"`, `'s "sha256" is not 64 hex digits`, ` is not JSON (...)`.
  std::string Error;
};

// `text` read and checked against every rule of the schema, and its size against
// MaxManifestBytes.
ManifestReading ParseFirmwareManifest(std::string_view text);

// Why `file` cannot name a manifest's firmware (what follows `"file" `), or none: it must be a
// relative name of '/'-separated parts that stays in the manifest's folder (no "." or ".." part,
// no empty part) and holds no character that a URL or a file system reads otherwise
// (\ : % ? # * " < > | and control characters), no part that ends in a dot or a space and no
// part named as a Windows device (CON, NUL, COM1, ... with any extension), so that the page and
// the command-line loader find the same file on every system.
std::optional<std::string> ManifestFileProblem(std::string_view file);

// The device's map is the one the manifest expects: packet size, address unit and every
// region, in order.
bool SameMemoryMap(const ExpectedMemoryMap& expected, const ExpectedMemoryMap& device);
// A device's map in the manifest's terms: the form's, or a query reply's.
ExpectedMemoryMap ExpectedMapOf(const MemoryMap& device);
ExpectedMemoryMap ExpectedMapOf(uint8_t bytesPerPacket, uint8_t bytesPerAddress,
                                std::span<const MemoryRegion> regions);
// "56 bytes per packet, 1 per address, type 1 at 0x1000, 0x7000 long; type 3 at 0x300000, 0xe
// long".
std::string DescribeMemoryMap(const ExpectedMemoryMap& map);
