#include "core/run/RunOutcome.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "core/protocol/Reports.h"

const char* const DeviceNotFoundText = "Cannot find MIRELTA";
const char* const DeviceInUseText = "The device is in use by another loader.";
const char* const InvalidMemoryMapText = "Device reported an invalid memory map.";
const char* const BuffersUnavailableText =
    "The image buffers for the device's memory map cannot be allocated.";
const char* const VerifyFailText = "Download Verify Fail";
const char* const DeviceLostText = "Lost the device during the download.";
const char* const InterruptedText = "interrupted";

namespace {

// In the order of RunOutcome. Two outcomes may share a word where programs have read them as
// one since before they were told apart (a file that places nothing is a HEX file error).
const RunOutcomeRow Rows[] = {
    // The end label's caption, "Verify Complete".
    {roVerified, "verified", ecVerified, false, nullptr},
    // AlreadyOnDeviceText(FILE).
    {roUnchanged, "unchanged", ecVerified, false, nullptr},
    // The mode's own last line.
    {roDone, "done", ecVerified, false, nullptr},
    // The end label's caption, "Erase Complete".
    {roErased, "erased", ecVerified, false, nullptr},
    // DeviceNotFoundText, or why the search itself failed.
    {roNotFound, "not_found", ecDeviceNotFound, true, DeviceNotFoundText},
    {roInUse, "in_use", ecDeviceNotFound, true, DeviceInUseText},
    // HexLoadErrorText(the error).
    {roHexError, "hex_error", ecHexFile, true, nullptr},
    // NothingPlacedText(FILE).
    {roNothingToLoad, "hex_error", ecHexFile, true, nullptr},
    // FilesOverlapText(the two files, the address).
    {roFilesOverlap, "hex_error", ecHexFile, true, nullptr},
    {roVerifyFail, "verify_fail", ecVerifyFail, true, VerifyFailText},
    {roLost, "lost", ecDeviceLost, true, DeviceLostText},
    // NoReplyText(the time-out).
    {roTimeout, "timeout", ecDeviceLost, true, nullptr},
    // ShortReportText(the bytes that came).
    {roShortReply, "short_reply", ecDeviceLost, true, nullptr},
    // AdditionRefusedText(why). The image asked for does not fit this device's map, as a file
    // that places nothing does not: the HEX file's code.
    {roAdditionRefused, "addition_refused", ecHexFile, true, nullptr},
    {roInvalidMap, "invalid_map", ecInvalidMemoryMap, true, InvalidMemoryMapText},
    // The designed window shows nothing when its buffers cannot be had.
    {roBuffersUnavailable, "buffers_unavailable", ecInvalidMemoryMap, false,
     BuffersUnavailableText},
    // The bench's summary of its boards.
    {roSomeFailed, "failed", ecSomeFailed, false, nullptr},
    // "could not write FILE: why".
    {roWriteFailed, "write_error", ecWriteFailed, false, nullptr},
    {roOutputRefused, "write_error", ecUsage, false, nullptr},
    // "cannot write BACKUP: why". The device was left as it was.
    {roBackupFailed, "write_error", ecWriteFailed, true, nullptr},
    // Why: the counter file's fault, or the number that does not fit its format. The board is
    // left as it was (only the query was sent); what --serial asks cannot be done, as a usage
    // error.
    {roSerialRefused, "serial_refused", ecUsage, false, nullptr},
    {roInterrupted, "interrupted", ecInterrupted, false, InterruptedText},
    {roTerminated, "interrupted", ecTerminated, false, InterruptedText},
    {roHungUp, "interrupted", ecHungUp, false, InterruptedText},
    {roQuit, "interrupted", ecQuit, false, InterruptedText},
    // ManifestErrorText(MANIFEST, what is wrong). The firmware's description is the firmware's
    // input, as FILE.hex is: the HEX file's code, and no device is looked for.
    {roManifestError, "manifest_error", ecHexFile, false, nullptr},
    // DigestDiffersText(...): the wrong file, refused before any device is opened.
    {roDigestDiffers, "digest_differs", ecHexFile, false, nullptr},
    // MapDiffersText(...): another product's device, refused after the query, before the erase:
    // the memory map's code, since like an invalid map it is the device's answer that the run
    // cannot use.
    {roMapDiffers, "map_differs", ecInvalidMemoryMap, true, nullptr},
};

}  // namespace

const RunOutcomeRow& RunOutcomeRowOf(RunOutcome outcome) {
  for (const RunOutcomeRow& row : Rows) {
    if (row.Outcome == outcome) return row;
  }
  return Rows[0];
}

const char* RunOutcomeName(RunOutcome outcome) {
  return RunOutcomeRowOf(outcome).Word;
}

ConsoleExitCode ExitCodeOf(RunOutcome outcome) {
  return RunOutcomeRowOf(outcome).Code;
}

bool RunSucceeded(RunOutcome outcome) {
  return ExitCodeOf(outcome) == ecVerified;
}

RunOutcome RunOutcomeOf(TDownloadOutcome outcome) {
  switch (outcome) {
    case doVerified:
      return roVerified;
    case doErased:
      return roErased;
    case doUnchanged:
      return roUnchanged;
    case doNotFound:
      return roNotFound;
    case doInUse:
      return roInUse;
    case doHexError:
      return roHexError;
    case doNothingToLoad:
      return roNothingToLoad;
    case doVerifyFail:
      return roVerifyFail;
    case doLost:
      return roLost;
    case doTimeout:
      return roTimeout;
    case doShortReply:
      return roShortReply;
    case doAdditionRefused:
      return roAdditionRefused;
    case doInvalidMap:
      return roInvalidMap;
    case doBuffersUnavailable:
      return roBuffersUnavailable;
    case doMapDiffers:
      return roMapDiffers;
    case doBackupFailed:
      return roBackupFailed;
  }
  return roNotFound;
}

ConsoleExitCode ExitCodeOf(TDownloadOutcome outcome) {
  return ExitCodeOf(RunOutcomeOf(outcome));
}

bool ShowsBox(TDownloadOutcome outcome) {
  return RunOutcomeRowOf(RunOutcomeOf(outcome)).ShowsBox;
}

std::string PlacesNothingText(const std::string& hexPath, const std::string& consequence) {
  return hexPath + " places no byte in a region that a download programs: " + consequence + ".";
}

std::string NothingPlacedText(const std::string& hexPath) {
  return PlacesNothingText(hexPath, "nothing to load, nothing erased");
}

std::string AlreadyOnDeviceText(const std::string& hexPath) {
  return hexPath + " is already on the device.";
}

std::string NoReplyText(double seconds) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", seconds);
  return "No reply from the device for " + std::string(text.data()) + " s.";
}

std::string ShortReportText(size_t count) {
  return "The device sent a report of " + std::to_string(count) + (count == 1 ? " byte" : " bytes") +
         " instead of " + std::to_string(ReportSize) + ".";
}

std::string DeviceAddressText(uint64_t address) {
  std::array<char, 24> text{'0', 'x'};
  const auto end = std::to_chars(text.data() + 2, text.data() + text.size(), address, 16).ptr;
  return {text.data(), end};
}

std::string AdditionRefusedText(const AdditionRefusal& refusal, const std::string& hexPath) {
  std::string why;
  switch (refusal.Fault) {
    case afOutsideRegions:
      why = "lies outside every region of the device's memory map";
      break;
    case afExcludedRegion:
      why = "lies in a region of type 3, which a download does not program";
      break;
    case afOverFile:
      why = "is placed by " + hexPath + " already";
      break;
    case afOverAddition:
      why = "is placed by " + refusal.Other.value_or(std::string("another addition")) + " already";
      break;
    case afKeptByLoader:
      why = "holds the copy of the image's fixed head, which the loader places itself";
      break;
  }
  return refusal.Source + ": device address " + DeviceAddressText(refusal.Address) + " " + why +
         ": nothing erased.";
}

std::string ManifestErrorText(const std::string& manifestPath, const std::string& error) {
  return "The manifest " + manifestPath + error + ".";
}

std::string DigestDiffersText(const std::string& hexPath, const std::string& manifestPath,
                              const std::string& digest, const std::string& expected) {
  return hexPath + " is not the file " + manifestPath + " names: its SHA-256 is " + digest +
         ", not " + expected + ". Nothing was loaded.";
}

std::string MapDiffersText(const std::string& manifestPath, const std::string& deviceMap,
                           const std::string& expectedMap) {
  return "The device's memory map is not the one " + manifestPath + " names: the device has " +
         deviceMap + "; the manifest names " + expectedMap + ". Nothing was erased.";
}

std::string FilesOverlapText(const std::string& first, const std::string& second,
                             uint64_t address) {
  std::array<char, 24> text{};
  std::snprintf(text.data(), text.size(), "0x%08llX", static_cast<unsigned long long>(address));
  return first + " and " + second + " both place HEX byte address " + text.data() +
         ": a byte comes from one file only; nothing loaded.";
}

std::string ImageFilesName(const std::vector<std::string>& paths) {
  std::string name;
  for (const std::string& path : paths) name += (name.empty() ? "" : " + ") + path;
  return name;
}
