/*
 * Decides where a run's HEX output goes and replaces that file with its permissions kept.
 * RunFilePlan gathers the run's inputs and outputs, temporary names included, in one plan.
 * ResolveReadTarget turns a path into the file behind its links and that file's mode;
 * CheckHexOutput adds a trial write, and SaveHexOutput takes the resulting target and saves under
 * a ModeKeeper. The keeper changes the process's file-creation mask, so it has to exist before the
 * temporary file does.
 */
#include "cli/OutputPaths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "cli/Interrupts.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/run/SerialCounter.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

FilePlan RunFilePlan(const RunOptions& options,
                     const std::vector<SimulatedDeviceConfig>& simulated) {
  FilePlan plan;
  if (options.ConfigPath) plan.Input("--config", *options.ConfigPath);
  // Every file placed into the image is an input: no output may be any of them.
  if (options.VerifyPath) plan.ImageInput("--verify", *options.VerifyPath);
  for (const std::string& path : options.HexPaths) plan.ImageInput("FILE.hex", path);
  if (options.ManifestPath) plan.Input("--manifest", *options.ManifestPath);
  for (const BinOption& bin : options.Bins) plan.Input("--bin", bin.Path);
  for (const std::optional<std::string>& profile : options.Profiles) {
    if (profile) plan.Input("--simulate", *profile);
  }
  // With the default empty `simulated` this adds nothing: the contents files that profiles name
  // are covered only when the caller passes the configurations.
  for (const SimulatedDeviceConfig& device : simulated) {
    if (device.ContentsPath) plan.Input("the profile's contents", *device.ContentsPath);
  }
  if (options.TracePath) {
    if (options.Bench()) {
      plan.PerDeviceOutputs("--trace", *options.TracePath);
    } else {
      plan.Output("--trace", *options.TracePath);
    }
  }
  if (options.LogPath) plan.Output("--log", *options.LogPath);
  if (options.Serial && options.Serial->CounterPath) {
    const std::string& counter = *options.Serial->CounterPath;
    plan.Output("--serial-file", counter);
    // The lock and temporary names derive from the counter's path, so registering the counter
    // alone would leave another option free to name one of them.
    plan.Output("--serial-file's lock", SerialCounterLockPath(counter));
    plan.Output("--serial-file's temporary file", SerialCounterTemporaryPath(counter));
  }
  // An empty optional never equals "-", so a run without --read passes both branches.
  if (options.ReadPath == "-") {
    plan.StandardOutputTaken("--read - writes the HEX file");
  } else if (options.ReadPath) {
    plan.Output("--read", *options.ReadPath);
    // The temporary names go beside the resolved file, not beside a link to it. An error is not
    // reported here, only the names are left out; CheckHexOutput resolves the same way and returns
    // it.
    const ReadTarget target = ResolveReadTarget(*options.ReadPath);
    if (target.Error.empty()) {
      for (const std::string& partial : PartialPaths(target.Path)) {
        plan.Output("--read's temporary file", partial);
      }
    }
  }
  if (options.BackupPath) {
    plan.Output("--backup", *options.BackupPath);
    const ReadTarget target = ResolveReadTarget(*options.BackupPath);
    if (target.Error.empty()) {
      for (const std::string& partial : PartialPaths(target.Path)) {
        plan.Output("--backup's temporary file", partial);
      }
    }
  }
  if (options.Json) plan.StandardOutputTaken("--json writes its events");
  return plan;
}

ReadTarget ResolveReadTarget(const std::string& path) {
  ReadTarget target;
  // The links are followed as the file plan follows them, so the file written is the one the
  // plan checked.
  const std::optional<std::string> finalName = IdentityOf(path).FinalName;
  if (!finalName) {
    target.Error = "cannot write " + path + ": too many levels of symbolic links";
    return target;
  }
  const fs::path current = *finalName;
  std::error_code error;
  target.Path = current.string();
  const fs::file_status status = fs::status(current, error);
  // A new file leaves here with Path set and Mode empty, which later makes ModeKeeper do nothing.
  if (!fs::exists(status)) return target;
  if (!fs::is_regular_file(status)) {
    const char* what = fs::is_directory(status) ? "it is a folder"
                       : fs::is_fifo(status)    ? "it is a FIFO"
                       : fs::is_block_file(status) || fs::is_character_file(status)
                           ? "it is a device"
                           : "it is not a regular file";
    target.Error = "cannot write " + path + ": " + what;
    return target;
  }
  target.Mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
  return target;
}

ReadTarget CheckHexOutput(const std::string& path) {
  ReadTarget target = ResolveReadTarget(path);
  // The trial uses the resolved path and is skipped after a refusal, so the first reason is the
  // one kept.
  if (target.Error.empty()) target.Error = CheckHexImageWritable(target.Path);
  return target;
}

HexOutputResult SaveHexOutput(const ReadTarget& target, const MemoryMap& map,
                              const HexWriteOptions& options, bool removeOnInterrupt,
                              HexSaveMode mode) {
  HexOutputResult result;
  // The mask must be in force and the partial names registered before the save creates anything.
  // The registration is dropped whether or not the save succeeded.
  ModeKeeper keeper(target);
  if (removeOnInterrupt) RemoveOnInterrupt(PartialPaths(target.Path));
  result.Save = SaveHexImage(target.Path, map, options, mode);
  if (removeOnInterrupt) KeepOnInterrupt();
  if (result.Save.Saved) result.ModeError = keeper.Finish();
  return result;
}

HexSaveResult WriteHexToStream(const MemoryMap& map, const HexWriteOptions& options,
                               std::ostream& out) {
  HexSaveResult result;
  result.Summary = WriteHexImage(map, options, out);
  // A buffered stream may show a failed write only when flushed, so the state is tested after
  // this.
  out.flush();
  result.Saved = static_cast<bool>(out);
  if (!result.Saved) result.Error = "cannot write the HEX file to standard output";
  return result;
}

// The list covers attempts 0 to 7 and serves both the file plan and the removal on interrupt, so a
// later name would be in neither.
std::vector<std::string> PartialPaths(const std::string& path) {
  constexpr int Attempts = 8;
  std::vector<std::string> paths;
  paths.reserve(Attempts);
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    paths.push_back(PartialHexImagePath(path, attempt));
  }
  return paths;
}

// A mode of 0640 gives the mask 0137, so a file requested with 0666 is created as 0640. Only a
// reference to `target` is kept, so it must outlive the keeper.
ModeKeeper::ModeKeeper(const ReadTarget& target) : Target(target) {
#if !defined(_WIN32)
  // The temporary file never has more rights than the file it replaces, not even for a moment.
  if (Target.Mode) SavedMask = ::umask(static_cast<mode_t>(~*Target.Mode & 0777));
#endif
}

#if !defined(_WIN32)
ModeKeeper::~ModeKeeper() {
  if (SavedMask) ::umask(static_cast<mode_t>(*SavedMask));
}
#endif

// Needed besides the mask, which can only take rights away: for an old mode of 0755, a file
// requested with 0666 comes out as 0644. It acts on Target.Path, so it must follow a successful
// save.
std::string ModeKeeper::Finish() {
  if (!Target.Mode) return {};
  std::error_code error;
  fs::permissions(Target.Path, static_cast<fs::perms>(*Target.Mode), error);
  return error ? "cannot keep the mode of " + Target.Path + ": " + error.message() : std::string();
}
