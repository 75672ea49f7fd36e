/*
 * Checks image files against device memory maps without opening a device. The manifest, the files,
 * the manifest's digest and the additions are settled first, and a refusal there ends the run
 * before any map is looked at. The loop then checks the same records against one map per simulated
 * profile. Passing maps are summarised on Out and, with JSON on, as events; failures go through
 * ConsoleOutput, which also ends the run.
 */
#include "cli/Modes.h"

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cli/ConsoleOutput.h"
#include "cli/HexCheck.h"
#include "cli/ImageAdditionInputs.h"
#include "cli/JsonEvents.h"
#include "cli/RunChecks.h"
#include "core/device/SimulatedProfile.h"

int CheckMode(const RunRequest& request, const ConsoleEnvironment& environment,
              ConsoleOutput& output) {
  const std::optional<RunManifest>& manifest = request.Manifest;
  // Two levels of optional: the outer says a manifest was asked for, the inner that it could be
  // used. Past this line a present manifest can be dereferenced.
  if (manifest && !manifest->Manifest) return output.End(roManifestError, manifest->Error);
  // Read as a download reads them, so that the check refuses what a download refuses; several
  // files are checked as the one image a download places.
  const std::vector<std::string>& paths = request.Options.HexPaths;
  // The second argument is true when a later step uses more than the records: the digest check
  // takes file.Bytes, the JSON event file.Files.
  const RunImageFiles file =
      ReadRunImageFiles(paths, request.Events != nullptr || manifest.has_value());
  if (!file.Records) {
    const int code = output.End(file.Refusal, file.Error);
    if (!file.Detail.empty()) output.Detail(file.Detail);
    return code;
  }
  if (manifest) {
    // The manifest names the first file; the others are placed beside it.
    const std::string& hexPath = paths.front();
    // An empty result means the digest matches, so the text and event below are written only for a
    // file that passed.
    if (const std::optional<std::string> refused =
            DigestRefusal(*manifest, hexPath, file.Bytes.front())) {
      return output.End(roDigestDiffers, *refused);
    }
    environment.Out << ManifestCheckedText(*manifest, hexPath) << '\n';
    if (request.Events) WriteManifestEvent(*request.Events, *manifest, hexPath);
  }
  if (request.Events) request.Events->Files(file.Files);
  if (paths.size() > 1) {
    environment.Out << "The combination of " << paths.size() << " files, as one download "
                    << "places them: " << EscapedText(ImageFilesName(paths)) << "\n";
  }
  // A profile's map against the manifest's: the default device stands for no product.
  const std::optional<ExpectedMemoryMap> expected =
      manifest && !request.Simulated.empty() ? manifest->Manifest->MemoryMap : std::nullopt;
  const RunAdditions added = ReadRunAdditions(request.Options, false);
  if (!added.Error.empty()) return output.End(roHexError, added.Error);
  // The span only points into `added`, which therefore has to live until the loop is done.
  const std::span<const ImageAddition> additions =
      added.Additions ? std::span<const ImageAddition>(*added.Additions)
                      : std::span<const ImageAddition>();
  // One map per --simulate: a bench that loads one file into different boards checks it against
  // each of them. Without a profile, the default device's map.
  std::vector<SimulatedDeviceConfig> maps = request.Simulated;
  if (maps.empty()) maps.push_back(DefaultSimulatedProfile());
  const std::vector<std::optional<std::string>>& profiles = request.Options.Profiles;
  const bool several = maps.size() > 1;
  std::optional<RunEnd> worst;
  for (size_t index = 0; index < maps.size(); ++index) {
    const HexCheck check = CheckHexRecords(*file.Records, QueryReplyOf(maps[index]), additions);
    // Profiles run parallel to the maps; an index past their end, or an entry without a name, is
    // the default device.
    const std::string profile =
        index < profiles.size() && profiles[index] ? *profiles[index] : "the default device";
    if (several) environment.Out << (index == 0 ? "" : "\n") << "--simulate " << profile << ":\n";
    std::optional<RunEnd> failed;
    switch (check.Status) {
      case hcInvalidMap:
        failed = RunEnd{roInvalidMap, InvalidMemoryMapText};
        break;
      case hcAllocationFailed:
        failed = RunEnd{roBuffersUnavailable, BuffersUnavailableText};
        break;
      case hcHexError:
        failed = RunEnd{roHexError, HexLoadErrorText(check.HexResult)};
        break;
      case hcAdditionRefused:
        failed = RunEnd{roAdditionRefused,
                        AdditionRefusedText(*check.Refusal, ImageFilesName(paths))};
        break;
      case hcChecked:
        // A file that fits the map can still fail here, when the simulated map differs from the
        // manifest's.
        if (expected) {
          std::vector<MemoryRegion> regions;
          // The second bound keeps the index below RegionSlots whatever count the check reports.
          for (uint8_t region = 0; region < check.RegionCount && region < RegionSlots; ++region) {
            regions.push_back(check.Regions[region].Region);
          }
          const ExpectedMemoryMap map =
              ExpectedMapOf(check.BytesPerPacket, check.BytesPerAddress, regions);
          if (!SameMemoryMap(*expected, map)) {
            failed = RunEnd{roMapDiffers,
                            MapDiffersText(EscapedText(manifest->Path), DescribeMemoryMap(map),
                                           DescribeMemoryMap(*expected))};
          }
        }
        break;
    }
    if (!failed) {
      environment.Out << HexCheckSummary(check);
      if (request.Events) {
        JsonEventWriter::Json event = HexCheckEvent(check);
        if (several) event["profile"] = profile;
        request.Events->Write(event);
      }
      continue;
    }
    // A single map ends the run with its own outcome; with several, the loop goes on so that each
    // map gets its verdict.
    if (!several) return output.End(failed->Outcome, failed->Text);
    failed->Text = profile + ": " + failed->Text;
    output.Error(failed->Text);
    // Strictly greater, so the first of equals stays: exit codes 3, 5, 5 in turn would keep the
    // second map's failure.
    if (!worst || ExitCodeOf(failed->Outcome) > ExitCodeOf(worst->Outcome)) worst = failed;
  }
  // The run ends as its worst map did.
  if (worst) return output.EndSaid(*worst);
  return output.End(roDone);
}
