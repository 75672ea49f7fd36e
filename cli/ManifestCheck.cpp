/*
 * Reads a firmware manifest and later holds a HEX file's bytes against its digest. ReadRunManifest
 * fills either Manifest and HexPath or Error, and the other functions test Manifest first, so
 * without a usable one they do nothing. Only DigestRefusal compares digests; ManifestCheckedText
 * and WriteManifestEvent report without checking, so they belong after it.
 */
#include "cli/ManifestCheck.h"

#include <filesystem>

#include "cli/JsonEvents.h"
#include "cli/RunChecks.h"
#include "core/image/HexFile.h"
#include "core/run/RunOutcome.h"

ManifestFacts RunManifest::Facts() const {
  // A manifest that could not be used is still named by its path, with product and version empty.
  if (!Manifest) return {Path, {}, {}};
  return {Path, Manifest->Product, Manifest->Version};
}

RunManifest ReadRunManifest(const std::string& path) {
  RunManifest run;
  run.Path = path;
  const AcceptedHexFile read = ReadAcceptedHexFile(path, MaxManifestBytes);
  switch (read.Result) {
    case haAccepted:
      break;
    case haCannotOpen: {
      const std::string reason = OpenFailureReason(path);
      run.Error = ManifestErrorText(
          EscapedText(path),
          " cannot be read: " + (reason.empty() ? "it could not be read" : reason));
      return run;
    }
    case haTooLong:
      run.Error = ManifestErrorText(
          EscapedText(path), " is larger than " + std::to_string(MaxManifestBytes) + " bytes");
      return run;
    case haChanged:
      run.Error = ManifestErrorText(EscapedText(path), " changed while it was read, twice");
      return run;
  }
  // Built from the byte range, so a NUL in the file does not cut the text short before it is
  // parsed.
  const std::string text(read.Bytes.begin(), read.Bytes.end());
  ManifestReading reading = ParseFirmwareManifest(text);
  if (!reading.Manifest) {
    run.Error = ManifestErrorText(EscapedText(path), EscapedText(reading.Error));
    return run;
  }
  run.Manifest = std::move(reading.Manifest);
  // The rule of the file's name keeps it in the manifest's folder or below it.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // For "fw/a.json" naming "b.hex" this gives "b.hex" inside "fw"; a bare "a.json" has an empty
  // parent, so the result is "b.hex", relative to the working directory.
  run.HexPath = (folder / std::filesystem::path(run.Manifest->File)).string();
  return run;
}

std::optional<std::string> DigestRefusal(const RunManifest& manifest, const std::string& hexPath,
                                         std::span<const uint8_t> bytes) {
  // No refusal therefore means either a match or no manifest at all; a caller that needs to know
  // must look at Manifest.
  if (!manifest.Manifest) return std::nullopt;
  const std::string digest = Sha256Hex(bytes);
  // This compares text, so both digests have to use the same letter case to match.
  if (digest == manifest.Manifest->Sha256) return std::nullopt;
  return DigestDiffersText(EscapedText(hexPath), EscapedText(manifest.Path), digest,
                           manifest.Manifest->Sha256);
}

std::string ManifestCheckedText(const RunManifest& manifest, const std::string& hexPath) {
  if (!manifest.Manifest) return {};
  return EscapedText(manifest.Path) + ": " + EscapedText(manifest.Manifest->Product) + " version " +
         EscapedText(manifest.Manifest->Version) + ", " + EscapedText(hexPath) +
         " (SHA-256 as in the manifest)";
}

void WriteManifestEvent(JsonEventWriter& events, const RunManifest& manifest,
                        const std::string& hexPath) {
  if (!manifest.Manifest) return;
  JsonEventWriter::Json event = JsonEventWriter::Event("manifest");
  event["manifest"] = manifest.Path;
  event["product"] = manifest.Manifest->Product;
  event["version"] = manifest.Manifest->Version;
  event["file"] = hexPath;
  event["sha256"] = manifest.Manifest->Sha256;
  events.Write(event);
}
