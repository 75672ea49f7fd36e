#pragma once
// The files a run writes: never one of its inputs, never two outputs in one file, and --read's
// OUT.hex replaced as a careful tool replaces a file.

#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "core/device/SimulatedDevice.h"
#include "core/image/HexImageWriter.h"
#include "core/run/FilePlan.h"

// The plan of the run's files, made before any device is touched: its inputs (--config's
// station file, FILE.hex, --verify's file, the profiles and the files they name) and outputs
// (--trace, --log, --read and its temporary files, --backup and its own, standard output under
// --json or --read -). With --all or --station
// the trace is the pattern of one trace per device, NAME-LOCATION.EXT beside it. Its Refusal()
// is the run's, as a usage error.
FilePlan RunFilePlan(const RunOptions& options,
                     const std::vector<SimulatedDeviceConfig>& simulated = {});

// Where --read writes.
struct ReadTarget {
  // The file to replace: `path` itself, or the file a symlink at `path` names (the link stays).
  std::string Path;
  // Permission bits of the file being replaced; none for a new file.
  std::optional<unsigned> Mode;
  // Set when `path` is refused: a folder, a FIFO, a device node, a socket.
  std::string Error;
};

ReadTarget ResolveReadTarget(const std::string& path);

// Where an output HEX file goes (--read's OUT.hex, --backup's file), checked before any device
// is touched: ResolveReadTarget, then a file created and removed beside it. Error set when it
// cannot be written.
ReadTarget CheckHexOutput(const std::string& path);

// What SaveHexOutput did: the save, and why the replaced file's mode could not be kept (the
// file is whole and in place then; empty when it was kept or there was none).
struct HexOutputResult {
  HexSaveResult Save;
  std::string ModeError;
};

// Writes `map` to `target` (CheckHexOutput's) as every output HEX file is written: whole or not
// at all (a file beside it, synced, renamed over it, its folder synced), never with more rights
// than the file it replaces, which keeps its mode; with hmNewOnly a file there is never
// replaced. With `removeOnInterrupt`, a signal while it writes removes the partial file and
// ends the program.
HexOutputResult SaveHexOutput(const ReadTarget& target, const MemoryMap& map,
                              const HexWriteOptions& options, bool removeOnInterrupt,
                              HexSaveMode mode = hmReplace);

// --read -: the HEX file on `out`, flushed; Saved tells whether every byte was taken.
HexSaveResult WriteHexToStream(const MemoryMap& map, const HexWriteOptions& options,
                               std::ostream& out);

// The temporary names the HEX writer tries first beside `path`.
std::vector<std::string> PartialPaths(const std::string& path);

// While it lives, files are created with at most `target`'s mode; Finish gives the new file
// exactly that mode. Nothing for a new file.
class ModeKeeper {
 public:
  explicit ModeKeeper(const ReadTarget& target);
#if defined(_WIN32)
  ~ModeKeeper() = default;  // no file-creation mask to put back
#else
  ~ModeKeeper();
#endif
  ModeKeeper(const ModeKeeper&) = delete;
  ModeKeeper& operator=(const ModeKeeper&) = delete;
  // Empty when the mode was set (or there was none to keep); otherwise why not.
  std::string Finish();

 private:
  const ReadTarget& Target;
  std::optional<unsigned> SavedMask;
};
