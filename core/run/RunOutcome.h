#pragma once
// How a run ends, in one table: each outcome's --json word, its exit code, whether a window shows
// an error box for it, and its text. Nothing else spells an outcome's word or code: the form
// decides its boxes here, the command-line loader its words and exit codes.
//
// The table reads nothing of the floors above it, so the form (below the run layer) reads it too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol/ImageAdditions.h"

// The exit codes of application-loader-cli. Stable: none is ever renumbered or reused.
enum ConsoleExitCode : int {
  ecVerified = 0,
  ecUsage = 1,
  ecDeviceNotFound = 2,  // also: the device is in use by another loader
  ecHexFile = 3,            // also: bytes placed besides the file do not fit the device's map
  ecVerifyFail = 4,
  ecDeviceLost = 5,         // also: no reply within --timeout, a short reply
  ecInvalidMemoryMap = 6,   // also: the image buffers could not be allocated
  ecSomeFailed = 7,         // several devices (--all, --station): one or more did not verify
  ecWriteFailed = 8,        // a trace or a log line could not be written in full
  ecHungUp = 128 + 1,       // SIGHUP: the terminal was closed (not on Windows)
  ecInterrupted = 128 + 2,  // SIGINT, Ctrl-C
  ecQuit = 128 + 3,         // SIGQUIT, Ctrl-\ (not on Windows)
  ecTerminated = 128 + 15,  // SIGTERM
};

// How a download ended, as the form tells it.
enum TDownloadOutcome {
  doVerified,            // every block read back matched: "Verify Complete"
  doNotFound,            // no bootloader, or one that could not be opened
  doInUse,               // another loader holds the device's lock
  doInvalidMap,          // the query's reply gave a map the phases cannot work with
  doBuffersUnavailable,  // the image buffers for the map could not be allocated
  doHexError,            // the HEX file could not be read (HexError says how)
  doVerifyFail,          // a read-back block differed from the image
  doLost,                // the device went away during the download
  doTimeout,             // a reply the download waited for did not come in time
  doNothingToLoad,       // the file places no byte where a download programs: nothing erased
  doErased,              // an erase-only download ended at "Erase Complete"
  doUnchanged,           // compared first: the device held the file already, nothing erased
  doShortReply,          // the device sent a report shorter than a whole one
  doAdditionRefused,     // bytes placed besides the file (--patch, --bin) do not fit: nothing erased
  doMapDiffers,          // the device's map is not the one the run expects (a manifest's)
  doBackupFailed,        // the kept ranges' backup could not be written: nothing erased
};

// How a run, or one device's download, ended: a download's outcomes and those of the modes and
// of the loader around them.
enum RunOutcome {
  roVerified,
  roUnchanged,
  roDone,  // --list, --check, --info, --read did what they were asked
  roErased,
  roNotFound,
  roInUse,
  roHexError,
  roNothingToLoad,
  roFilesOverlap,  // two input files place one byte
  roVerifyFail,
  roLost,
  roTimeout,
  roShortReply,
  roAdditionRefused,
  roInvalidMap,
  roBuffersUnavailable,
  roSomeFailed,
  roWriteFailed,    // a trace or a log line was lost
  roOutputRefused,  // --read's OUT.hex cannot be written
  roBackupFailed,   // --backup's file could not be written: nothing erased
  roSerialRefused,  // --serial could not number the board: the counter, or a number too large
  roInterrupted,    // SIGINT
  roTerminated,     // SIGTERM
  roHungUp,         // SIGHUP
  roQuit,           // SIGQUIT
  roManifestError,  // --manifest's file cannot be read or breaks a rule of the schema
  roDigestDiffers,  // the HEX file's SHA-256 is not the manifest's
  roMapDiffers,     // the device's memory map is not the manifest's: nothing erased
};

struct RunOutcomeRow {
  RunOutcome Outcome;
  // --json's word for it. Stable: programs read it.
  const char* Word;
  ConsoleExitCode Code;
  // A window shows an error box with the outcome's text.
  bool ShowsBox;
  // The designed text; null when the text is made for the run (the row's comment says how).
  const char* Text;
};

// The row of `outcome`.
const RunOutcomeRow& RunOutcomeRowOf(RunOutcome outcome);
// Its --json word and its exit code.
const char* RunOutcomeName(RunOutcome outcome);
ConsoleExitCode ExitCodeOf(RunOutcome outcome);
// The run did what it was asked (verified, unchanged, done, erased): its exit code is 0.
bool RunSucceeded(RunOutcome outcome);

// A download's outcome as a run's.
RunOutcome RunOutcomeOf(TDownloadOutcome outcome);
ConsoleExitCode ExitCodeOf(TDownloadOutcome outcome);
// The window shows the download's text in an error box.
bool ShowsBox(TDownloadOutcome outcome);

// The designed texts of the outcomes that have one.
extern const char* const DeviceNotFoundText;    // "Cannot find MIRELTA"
extern const char* const DeviceInUseText;       // "The device is in use by another loader."
extern const char* const InvalidMemoryMapText;  // "Device reported an invalid memory map."
extern const char* const BuffersUnavailableText;
extern const char* const VerifyFailText;  // "Download Verify Fail"
extern const char* const DeviceLostText;  // "Lost the device during the download."
// What a log line and a result event say of a run that a signal stopped.
extern const char* const InterruptedText;

// The texts made for the run.
// "FILE places no byte in a region that a download programs: nothing to load, nothing erased."
std::string NothingPlacedText(const std::string& hexPath);
// The same sentence with another end: "...: nothing to verify."
std::string PlacesNothingText(const std::string& hexPath, const std::string& consequence);
// "FILE is already on the device."
std::string AlreadyOnDeviceText(const std::string& hexPath);
// Why an addition was refused, naming it and the device address, ending ": nothing erased.":
// "--patch 0x7f00: device address 0x8000 lies outside every region of the device's memory map:
// nothing erased." `hexPath` names the file whose byte an addition would land on.
std::string AdditionRefusedText(const AdditionRefusal& refusal, const std::string& hexPath);
// A device address as messages write it: "0x7f00".
std::string DeviceAddressText(uint64_t address);
// "No reply from the device for 30 s."
std::string NoReplyText(double seconds);
// "The device sent a report of 7 bytes instead of 65."
std::string ShortReportText(size_t count);
// "The manifest firmware.json has no "version"." (`error` as ParseFirmwareManifest gives it).
std::string ManifestErrorText(const std::string& manifestPath, const std::string& error);
// "fw.hex is not the file firmware.json names: its SHA-256 is X, not Y. Nothing was loaded."
std::string DigestDiffersText(const std::string& hexPath, const std::string& manifestPath,
                              const std::string& digest, const std::string& expected);
// "The device's memory map is not the one firmware.json names: the device has MAP; the manifest
// names MAP. Nothing was erased." (each MAP as DescribeMemoryMap writes it).
std::string MapDiffersText(const std::string& manifestPath, const std::string& deviceMap,
                           const std::string& expectedMap);
// "a.hex and b.hex both place HEX byte address 0x00001000: a byte comes from one file only;
// nothing loaded."
std::string FilesOverlapText(const std::string& first, const std::string& second,
                             uint64_t address);
// How the texts above name the files of a run: "a.hex", or "a.hex + b.elf" for several.
std::string ImageFilesName(const std::vector<std::string>& paths);
