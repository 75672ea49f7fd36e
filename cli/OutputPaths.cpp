/*
 * Decides which files a run may write, and how a HEX file that already exists is replaced.
 * SharedPathRefusal gathers the paths read and the paths written from the options and compares
 * them pair by pair, by the identity of existing files and by resolved path, so that files not
 * created yet are covered too. ResolveReadTarget follows links to the file to replace and records
 * its permission bits. ModeKeeper refers to that result, sets the process's umask from it while it
 * lives, and puts the bits on the finished file in Finish. Refusals and failures come back as
 * text, empty meaning none.
 */
#include "cli/OutputPaths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

struct NamedPath {
  std::string Name;  // how the command line gave it: "FILE.hex", "--trace"
  std::string Path;
};

// Links are followed as far as 40 deep, as the kernel follows them.
constexpr int MaxLinkDepth = 40;

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// Two outputs that do not exist yet are one file when their names lead to one place.
// A relative name made absolute first: weakly_canonical leaves a name none of whose parts exist
// as it is, so "t.txt" and "./t.txt" would differ.
bool SamePlannedPath(const std::string& first, const std::string& second) {
  std::error_code error;
  // The part of the path that exists has its links resolved, the rest is only normalized: with
  // /tmp/l a link to /tmp/d, "/tmp/l/new.txt" and "/tmp/d/new.txt" come out equal.
  const fs::path a = fs::weakly_canonical(fs::absolute(first, error), error);
  // When a path cannot be resolved the two spellings are compared as given, which still catches
  // one name used twice.
  if (error) return first == second;
  const fs::path b = fs::weakly_canonical(fs::absolute(second, error), error);
  return error ? first == second : a == b;
}

}  // namespace

bool SameFile(const std::string& first, const std::string& second) {
#if defined(_WIN32)
  std::error_code error;
  return fs::equivalent(first, second, error) && !error;
#else
  struct stat a {};
  struct stat b {};
  // stat follows links, so a link and its target count as one file. A name that cannot be examined
  // gives false, which is why the callers here also ask SamePlannedPath.
  if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

// The refusal of a --trace pattern for one trace per device; empty when it is fine.
std::string PerDeviceTraceRefusal(const std::string& trace, const std::vector<NamedPath>& inputs) {
  std::error_code error;
  const fs::file_status status = fs::status(trace, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return "--trace " + Quoted(trace) +
           " is no regular file: --all and --station write one trace per device beside it, "
           "named after it.";
  }
  const fs::path pattern(trace);
  // For --trace out/t.csv the stem is "t-" and the extension ".csv". An input out/t-3.csv has 7
  // characters, more than 2 + 4, and matches both ends, so it is refused; "t-.csv" has exactly 6,
  // leaves no room for a location and passes.
  const std::string stem = pattern.stem().string() + "-";
  const std::string extension = pattern.extension().string();
  for (const NamedPath& input : inputs) {
    const fs::path path(input.Path);
    const std::string name = path.filename().string();
    if (name.size() <= stem.size() + extension.size() || !name.starts_with(stem) ||
        !name.ends_with(extension)) {
      continue;
    }
    // A bare file name has an empty parent, written here as "." because stat fails on an empty
    // name.
    const std::string inputFolder = path.parent_path().empty() ? "." : path.parent_path().string();
    const std::string traceFolder =
        pattern.parent_path().empty() ? "." : pattern.parent_path().string();
    if (!SameFile(inputFolder, traceFolder) && !SamePlannedPath(inputFolder, traceFolder)) continue;
    return input.Name + " " + Quoted(input.Path) +
           " is named like a trace of one device of --trace " + Quoted(trace) +
           ": a run never writes over what it reads.";
  }
  return {};
}

std::string SharedPathRefusal(const RunOptions& options,
                              const std::vector<std::string>& moreInputs) {
  const bool bench = options.Bench();
  std::vector<NamedPath> inputs;
  if (!options.HexPath.empty()) inputs.push_back({"FILE.hex", options.HexPath});
  if (!options.VerifyPath.empty()) inputs.push_back({"--verify", options.VerifyPath});
  for (const std::string& profile : options.Profiles) {
    if (!profile.empty()) inputs.push_back({"--simulate", profile});
  }
  for (const std::string& more : moreInputs) inputs.push_back({"the profile's contents", more});
  // With one trace per device the option is a pattern, not a file to write, so it is checked by
  // the names it can produce and stays out of the outputs below.
  if (!options.TracePath.empty() && bench) {
    if (std::string refused = PerDeviceTraceRefusal(options.TracePath, inputs); !refused.empty()) {
      return refused;
    }
  }
  std::vector<NamedPath> outputs;
  if (!options.TracePath.empty() && !bench) outputs.push_back({"--trace", options.TracePath});
  if (!options.LogPath.empty()) outputs.push_back({"--log", options.LogPath});
  if (!options.ReadPath.empty() && options.ReadPath != "-") {
    outputs.push_back({"--read", options.ReadPath});
  }
  for (size_t index = 0; index < outputs.size(); ++index) {
    const NamedPath& output = outputs[index];
    for (const NamedPath& input : inputs) {
      // Both tests are needed: SameFile recognizes hard links, whose paths differ, and
      // SamePlannedPath recognizes files that do not exist yet.
      if (!SameFile(output.Path, input.Path) && !SamePlannedPath(output.Path, input.Path)) {
        continue;
      }
      return output.Name + " " + Quoted(output.Path) + " is the same file as " + input.Name + " " +
             Quoted(input.Path) + ": a run never writes over what it reads.";
    }
    // Looking only at earlier outputs tests each pair once and never an output against itself:
    // with three outputs the pairs are 1-0, 2-0 and 2-1.
    for (size_t other = 0; other < index; ++other) {
      if (!SameFile(output.Path, outputs[other].Path) &&
          !SamePlannedPath(output.Path, outputs[other].Path)) {
        continue;
      }
      return output.Name + " " + Quoted(output.Path) + " is the same file as " +
             outputs[other].Name + " " + Quoted(outputs[other].Path) +
             ": give each output a file of its own.";
    }
  }
  return {};
}

ReadTarget ResolveReadTarget(const std::string& path) {
  ReadTarget target;
  fs::path current = path;
  std::error_code error;
  // Each pass follows one link, so 40 links in a row are accepted and a name that is still a link
  // after them is refused, which also ends a circle of links. A link to a missing file leaves the
  // loop with the missing name, treated as a new file.
  for (int depth = 0; fs::is_symlink(fs::symlink_status(current, error)); ++depth) {
    if (depth == MaxLinkDepth) {
      target.Error = "cannot write " + path + ": too many levels of symbolic links";
      return target;
    }
    const fs::path next = fs::read_symlink(current, error);
    if (error) {
      target.Error = "cannot write " + path + ": " + error.message();
      return target;
    }
    // A relative link counts from the folder that holds it, not from the current one: out/l.hex
    // pointing to b.hex gives out/b.hex.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  target.Path = current.string();
  const fs::file_status status = fs::status(current, error);
  // Mode stays unset for a new file, which leaves ModeKeeper with nothing to do.
  if (!fs::exists(status)) return target;
  if (!fs::is_regular_file(status)) {
    const char* what = fs::is_directory(status) ? "it is a folder"
                       : fs::is_fifo(status)    ? "it is a FIFO"
                       : fs::is_block_file(status) || fs::is_character_file(status)
                           ? "it is a device"
                           : "it is not a regular file";
    target.Error = "cannot write " + path + ": " + what + " (--read - writes to standard output)";
    return target;
  }
  // The mask keeps the set-id and sticky bits as well as the nine read, write and execute bits.
  target.Mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
  return target;
}

HexSaveResult WriteHexToStream(const MemoryMap& map, const HexWriteOptions& options,
                               std::ostream& out) {
  HexSaveResult result;
  result.Summary = WriteHexImage(map, options, out);
  // Buffered bytes may fail only when they are pushed out, so the stream's state is read after the
  // flush, not before.
  out.flush();
  result.Saved = static_cast<bool>(out);
  if (!result.Saved) result.Error = "cannot write the HEX file to standard output";
  return result;
}

std::vector<std::string> PartialPaths(const std::string& path) {
  constexpr int Attempts = 8;
  std::vector<std::string> paths;
  paths.reserve(Attempts);
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    paths.push_back(PartialHexImagePath(path, attempt));
  }
  return paths;
}

// Keeps a reference, so `target` must outlive this object. A mode of 0640 gives the mask 0137,
// under which a file created with 0666 ends up 0640. The umask belongs to the whole process: files
// created elsewhere in the meantime get it too.
ModeKeeper::ModeKeeper(const ReadTarget& target) : Target(target) {
#if !defined(_WIN32)
  // The temporary file never has more rights than the file it replaces, not even for a moment.
  if (Target.Mode) SavedMask = ::umask(static_cast<mode_t>(~*Target.Mode & 0777));
#endif
}

ModeKeeper::~ModeKeeper() {
#if !defined(_WIN32)
  // Puts back the mask the constructor replaced; without a mode to keep there is none saved.
  if (SavedMask) ::umask(static_cast<mode_t>(*SavedMask));
#endif
}

// Call it once the new file stands at Target.Path, since the bits go on whatever has that name.
// The umask can only take bits away: a file created with 0666 in place of one with 0755 has 0644
// until this call.
std::string ModeKeeper::Finish() {
  if (!Target.Mode) return {};
  std::error_code error;
  fs::permissions(Target.Path, static_cast<fs::perms>(*Target.Mode), error);
  return error ? "cannot keep the mode of " + Target.Path + ": " + error.message() : std::string();
}
