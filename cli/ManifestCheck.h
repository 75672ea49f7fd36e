#pragma once
// --manifest FIRMWARE.json: the maker's manifest read once, before the file plan, through the
// core's one check of it (FirmwareManifest); the HEX file it names found beside it; the file's
// digest checked on exactly the bytes a download places.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/run/DownloadRecord.h"
#include "core/run/FirmwareManifest.h"

class JsonEventWriter;

struct RunManifest {
  // As the command line gave it.
  std::string Path;
  // None when it cannot be used; Error says why, whole ("The manifest X has no "version".").
  std::optional<FirmwareManifest> Manifest;
  std::string Error;
  // The HEX file it names, in the manifest's folder; none when it cannot be used.
  std::optional<std::string> HexPath;

  // What the log and the events name of it.
  ManifestFacts Facts() const;
};

// Reads the manifest at `path` (at most MaxManifestBytes, as any outside input).
RunManifest ReadRunManifest(const std::string& path);

// The refusal of FILE.hex whose `bytes` are not the manifest's file (DigestDiffersText); none
// when its SHA-256 is the manifest's.
std::optional<std::string> DigestRefusal(const RunManifest& manifest, const std::string& hexPath,
                                         std::span<const uint8_t> bytes);

// "firmware.json: MIRELTA XC-2 controller version 1.2, firmware-1.2.hex (SHA-256 as in the
// manifest)": the line a run says once the digest has been checked.
std::string ManifestCheckedText(const RunManifest& manifest, const std::string& hexPath);

// --json's "manifest" event: the manifest, its product, version, file and SHA-256.
void WriteManifestEvent(JsonEventWriter& events, const RunManifest& manifest,
                        const std::string& hexPath);
