#pragma once
// The options of application-loader-cli: the table --help is made from, beside it the table of
// which options go together, and the command line read once into RunOptions. Nothing past
// ParseRunOptions looks an option up by its name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device/DeviceSelector.h"
#include "core/protocol/KeptRanges.h"
#include "core/run/RunKind.h"
#include "core/run/SerialNumber.h"
#include "core/startup/CommandLine.h"

// In the order --help lists them.
const std::vector<OptionSpec>& ConsoleOptions();

// The text of --help.
std::string ConsoleHelpText();

// How a station file (--config FILE) gives an option.
enum StationKeyUse {
  suValue,            // as the command line gives it
  suFileName,         // a file name: a relative one starts in the station file's folder
  suCommandLineOnly,  // --config, --help, --version: never in a station file
};
StationKeyUse StationKeyUseOf(const std::string& name);

// --patch ADDRESS=HEXBYTES: the bytes, and the address as given (for messages) and as read.
struct PatchOption {
  std::string AddressText;
  uint32_t DeviceAddress = 0;
  std::vector<uint8_t> Bytes;
};
// --bin FILE@ADDRESS.
struct BinOption {
  std::string Path;
  uint32_t DeviceAddress = 0;
};

// The most bytes one --patch places: a constant, a revision, a key; a larger block is a --bin.
constexpr size_t MaxPatchBytes = 4096;

// --serial ADDRESS:FORMAT and the options of its counter.
struct SerialOptions {
  // A device address, as the memory map gives them.
  uint32_t Address = 0;
  SerialFormat Format;
  uint64_t Start = 1;
  uint64_t Step = 1;
  // --serial-file FILE; none: the numbers live in the run only.
  std::optional<std::string> CounterPath;
};

// The command line, checked: every option a run takes, typed.
struct RunOptions {
  RunKind Kind = rkDownload;
  bool Help = false;
  bool Version = false;
  // --config FILE: the station file the other options were read with.
  std::optional<std::string> ConfigPath;
  // FILE.hex and the files after it, in order: a download's and --check's files, placed into
  // one image; with --verify the files after its own. Empty for the other kinds.
  std::vector<std::string> HexPaths;
  // With --manifest and no FILE.hex, the manifest's file once the manifest has been read.
  // --manifest FIRMWARE.json.
  std::optional<std::string> ManifestPath;
  // --verify FILE.hex, --read OUT.hex ("-": standard output).
  std::optional<std::string> VerifyPath;
  std::optional<std::string> ReadPath;
  bool ReadAll = false;
  // One per --simulate, in order: a profile's path, or none for the default device.
  std::vector<std::optional<std::string>> Profiles;
  std::optional<DeviceSelector> Device;
  bool All = false;
  bool Station = false;
  bool Watch = false;
  bool IfDifferent = false;
  std::optional<std::string> TracePath;
  std::optional<std::string> LogPath;
  // --keep START:END, in order (device addresses), and --backup FILE, which they need.
  std::vector<KeptRange> Keep;
  std::optional<std::string> BackupPath;
  // --wait: at most this many seconds (infinite without a limit); none: no wait.
  std::optional<double> WaitSeconds;
  double TimeoutSeconds = 30;
  bool Json = false;
  bool Quiet = false;
  // Bytes placed besides FILE.hex, in the order given.
  std::vector<PatchOption> Patches;
  std::vector<BinOption> Bins;
  // --serial: a number per board; none without.
  std::optional<SerialOptions> Serial;

  // --all or --station: one download per device, each with its own trace.
  bool Bench() const { return All || Station; }
  // The files the run places into its image, in order: --verify's own file first.
  std::vector<std::string> ImagePaths() const;
};

// The command line (the program name first) read into RunOptions, or the usage error that
// refuses it: an unknown option, a value that is not one, a file too many or missing, an
// option the run would ignore or two that do not go together. With --config, the station
// file's options first, each one the command line also gives replaced by the command line's,
// then the same checks, a refusal naming the file's line of each key it is about.
struct ParsedRunOptions {
  RunOptions Options;
  std::string Error;  // empty when the line is fine
};
ParsedRunOptions ParseRunOptions(const std::vector<std::string>& arguments);
