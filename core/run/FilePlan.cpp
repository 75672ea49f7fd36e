/*
 * Decides, before anything is written, whether the files of a run collide: an output over an
 * input, two outputs in one file, an image given twice, or per-device traces landing on either.
 * Each declared path is turned at once into an identity, made of the name its links lead to and
 * the node found there. Refusal then compares the identities and returns the first collision as a
 * sentence, or nothing. It judges what has been declared so far, so the declarations must come
 * first.
 */
#include "core/run/FilePlan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Links are followed as far as 40 deep, as the kernel follows them.
constexpr int MaxLinkDepth = 40;

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// The name `path` leads to, following each symbolic link in it name by name, whether or not
// what the link names exists: fs::weakly_canonical stops at the first name that does not exist,
// so two names meeting through a dangling link would look like two files.
std::optional<fs::path> FollowLinks(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  std::vector<fs::path> pending;  // the names still to walk, the next one last
  const auto push = [&pending](const fs::path& names) {
    const fs::path relative = names.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    // Added in reverse, so that the first name is at the back and a link's target is walked before
    // the names that followed the link.
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  fs::path resolved = absolute.root_path();
  push(absolute);
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = pending.back();
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Links before this point are already resolved, so ".." means the parent of where the link
      // led, not of the link itself.
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / part;
    // A name that does not exist is no link either and is taken as it stands, which lets the walk
    // go on past it.
    if (!fs::is_symlink(fs::symlink_status(next, error))) {
      resolved = std::move(next);
      continue;
    }
    if (++links > MaxLinkDepth) return std::nullopt;
    const fs::path target = fs::read_symlink(next, error);
    if (error) {
      resolved = std::move(next);
      continue;
    }
    // A relative target continues from the folder holding the link, which `resolved` still names;
    // an absolute one starts over at its root.
    if (target.is_absolute()) resolved = target.root_path();
    push(target);
  }
  return resolved;
}

std::string Folded(std::string name) {
#if defined(_WIN32)
  // Windows' file names are compared without case.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char code) { return static_cast<char>(std::tolower(code)); });
#endif
  return name;
}

#if defined(_WIN32)
// The volume's serial number and the 64-bit file index, put together from its halves: high 1 and
// low 2 give 0x100000002. Nothing for a handle that is not valid or cannot be queried.
std::optional<std::pair<uint64_t, uint64_t>> HandleNode(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr ||
      !GetFileInformationByHandle(handle, &information)) {
    return std::nullopt;
  }
  return std::pair{uint64_t{information.dwVolumeSerialNumber},
                   (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}
#endif

// The middle of a per-device name: what PerDeviceTracePath puts there for a device with a
// location ("1-1.4", and "-2", "-3" ... for further boards of a station) or an index ("3").
bool LooksLikeDeviceName(const std::string& middle) {
  // The first character must be a digit, so "3" and "1-1.4-2" pass while "-2" and "old" do not.
  return !middle.empty() && std::isdigit(static_cast<unsigned char>(middle.front())) != 0 &&
         std::all_of(middle.begin(), middle.end(), [](char code) {
           return std::isdigit(static_cast<unsigned char>(code)) != 0 || code == '-' ||
                  code == '.';
         });
}

}  // namespace

// For a file that does not exist yet only FinalName is filled; Node, Special and NullDevice need
// something to look at.
FileIdentity IdentityOf(const std::string& path) {
  FileIdentity identity;
  if (const std::optional<fs::path> final = FollowLinks(path)) identity.FinalName = final->string();
#if defined(_WIN32)
  // Asks for no access rights, as only the file's attributes are wanted.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened, and a directory counts as
  // special below.
  const HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    identity.Node = HandleNode(handle);
    identity.Special = GetFileType(handle) != FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      identity.Special = true;
    }
    CloseHandle(handle);
  }
  const std::string name = Folded(fs::path(path).filename().string());
  identity.NullDevice = name == "nul" || name == "nul:";
#else
  struct stat status {};
  // stat follows links, so the node is that of the file written to, not of the link.
  if (::stat(path.c_str(), &status) == 0) {
    identity.Node = std::pair{static_cast<uint64_t>(status.st_dev),
                              static_cast<uint64_t>(status.st_ino)};
    identity.Special = !S_ISREG(status.st_mode);
    struct stat null {};
    // Compared by device number rather than by name, so another node for the same device counts as
    // the null device too.
    identity.NullDevice = S_ISCHR(status.st_mode) && ::stat("/dev/null", &null) == 0 &&
                          S_ISCHR(null.st_mode) && null.st_rdev == status.st_rdev;
  }
#endif
  return identity;
}

std::optional<std::pair<uint64_t, uint64_t>> StandardOutputNode() {
#if defined(_WIN32)
  return HandleNode(GetStdHandle(STD_OUTPUT_HANDLE));
#else
  struct stat status {};
  if (::fstat(STDOUT_FILENO, &status) != 0) return std::nullopt;
  return std::pair{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
#endif
}

bool SameIdentity(const FileIdentity& first, const FileIdentity& second) {
  // Writing over the null device loses nothing: it may be named any number of times.
  if (first.NullDevice || second.NullDevice) return false;
  // Equal nodes find hard links, whose names differ; equal final names find files that do not
  // exist yet and so have no node.
  if (first.Node && second.Node && *first.Node == *second.Node) return true;
  return first.FinalName && second.FinalName &&
         Folded(*first.FinalName) == Folded(*second.FinalName);
}

void FilePlan::Input(const std::string& name, const std::string& path) {
  Inputs.push_back({name, path, IdentityOf(path)});
}

// The flag marks the input for ImageGivenTwice; in the other checks it counts like any input.
void FilePlan::ImageInput(const std::string& name, const std::string& path) {
  Inputs.push_back({name, path, IdentityOf(path), true});
}

void FilePlan::Output(const std::string& name, const std::string& path) {
  Outputs.push_back({name, path, IdentityOf(path)});
}

// For "logs/trace.txt" the folder is logs with its links followed, the stem "trace-" and the
// extension ".txt", so "logs/trace-3.txt" is one of its names. If the folder's links cannot be
// followed, Folder stays empty and no name matches the pattern.
void FilePlan::PerDeviceOutputs(const std::string& name, const std::string& pattern) {
  const fs::path path(pattern);
  Pattern planned;
  planned.Name = name;
  planned.Path = pattern;
  planned.Identity = IdentityOf(pattern);
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (const std::optional<fs::path> final = FollowLinks(folder)) planned.Folder = final->string();
  planned.Stem = path.stem().string() + "-";
  planned.Extension = path.extension().string();
  Patterns.push_back(std::move(planned));
}

// `what` is put after "is standard output, where" in the refusal, so it must read on from there.
void FilePlan::StandardOutputTaken(const std::string& what) {
  StandardOutputUse = what;
  StandardOutputFile = StandardOutputNode();
}

bool FilePlan::NamedLikeOneOf(const Pattern& pattern, const std::string& path,
                              const FileIdentity& identity) const {
  if (!pattern.Folder) return false;
  const auto matches = [&pattern](const std::optional<fs::path>& candidate) {
    if (!candidate) return false;
    const std::string name = Folded(candidate->filename().string());
    const std::string stem = Folded(pattern.Stem);
    const std::string extension = Folded(pattern.Extension);
    // At least one character must remain between stem and extension. "trace-1.txt" has 11 against
    // 6 + 4 and leaves "1"; "trace-.txt" has 10 and is turned down. This also keeps the lengths in
    // substr from wrapping below zero.
    if (name.size() <= stem.size() + extension.size() || !name.starts_with(stem) ||
        !name.ends_with(extension)) {
      return false;
    }
    const std::string middle =
        name.substr(stem.size(), name.size() - stem.size() - extension.size());
    return LooksLikeDeviceName(middle) &&
           Folded(candidate->parent_path().string()) == Folded(*pattern.Folder);
  };
  // Its own name in its folder (a link named like a trace), or the name its links lead to.
  const fs::path given(path);
  const fs::path folder = given.parent_path().empty() ? fs::path(".") : given.parent_path();
  std::optional<fs::path> own = FollowLinks(folder);
  if (own) *own /= given.filename();
  std::optional<fs::path> final;
  if (identity.FinalName) final = fs::path(*identity.FinalName);
  return matches(own) || matches(final);
}

// Checks the pattern's own file first, then the declared inputs and outputs by name, and last the
// files already in the folder.
std::optional<std::string> FilePlan::PatternRefusal(const Pattern& pattern) const {
  const std::string traces = "named like a trace of one device of " + pattern.Name + " " +
                             Quoted(pattern.Path);
  if (pattern.Identity.Node && pattern.Identity.Special) {
    return pattern.Name + " " + Quoted(pattern.Path) +
           " is no regular file: --all and --station write one trace per device beside it, "
           "named after it.";
  }
  for (const Entry& input : Inputs) {
    if (NamedLikeOneOf(pattern, input.Path, input.Identity)) {
      return input.Name + " " + Quoted(input.Path) + " is " + traces +
             ": a run never writes over what it reads.";
    }
  }
  for (const Entry& output : Outputs) {
    if (NamedLikeOneOf(pattern, output.Path, output.Identity)) {
      return output.Name + " " + Quoted(output.Path) + " is " + traces +
             ": give each output a file of its own.";
    }
  }
  // What is there already under those names: a link carrying one of them writes where it leads.
  std::error_code error;
  const fs::path given(pattern.Path);
  const fs::path folder = given.parent_path().empty() ? fs::path(".") : given.parent_path();
  // A folder that cannot be listed ends the loop at once and causes no refusal here.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string path = (given.parent_path() / entry->path().filename()).string();
    // The empty identity limits this to the entry's own name; where a link of that name leads is
    // judged by RefusalOf.
    if (!NamedLikeOneOf(pattern, path, FileIdentity{})) continue;
    if (std::optional<std::string> refused = RefusalOf("the trace of one device", path)) {
      return refused;
    }
  }
  return std::nullopt;
}

// `earlierOutputs` limits the comparison to the outputs declared before this one. Refusal passes
// the output's own index, so each pair is compared once and no output with itself.
std::optional<std::string> FilePlan::OutputRefusal(const Entry& output,
                                                   size_t earlierOutputs) const {
  for (const Entry& input : Inputs) {
    if (!SameIdentity(output.Identity, input.Identity)) continue;
    return output.Name + " " + Quoted(output.Path) + " is the same file as " + input.Name + " " +
           Quoted(input.Path) + ": a run never writes over what it reads.";
  }
  for (size_t other = 0; other < earlierOutputs && other < Outputs.size(); ++other) {
    if (!SameIdentity(output.Identity, Outputs[other].Identity)) continue;
    return output.Name + " " + Quoted(output.Path) + " is the same file as " + Outputs[other].Name +
           " " + Quoted(Outputs[other].Path) + ": give each output a file of its own.";
  }
  // StandardOutputFile is tested for a value first, as two empty nodes would otherwise compare
  // equal.
  if (StandardOutputUse && StandardOutputFile && !output.Identity.NullDevice &&
      output.Identity.Node == StandardOutputFile) {
    return output.Name + " " + Quoted(output.Path) + " is standard output, where " +
           *StandardOutputUse + ": give each output a file of its own.";
  }
  return std::nullopt;
}

std::optional<std::string> FilePlan::ImageGivenTwice() const {
  for (size_t second = 0; second < Inputs.size(); ++second) {
    // An image without a node could not be looked up, so there is no file to be placed twice.
    if (!Inputs[second].Image || !Inputs[second].Identity.Node) continue;
    for (size_t first = 0; first < second; ++first) {
      if (!Inputs[first].Image || !SameIdentity(Inputs[first].Identity, Inputs[second].Identity)) {
        continue;
      }
      return Inputs[second].Name + " " + Quoted(Inputs[second].Path) + " is the same file as " +
             Inputs[first].Name + " " + Quoted(Inputs[first].Path) +
             ": given twice, every byte of it would be placed twice; give it once.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> FilePlan::Refusal() const {
  if (std::optional<std::string> refused = ImageGivenTwice()) return refused;
  for (const Pattern& pattern : Patterns) {
    if (std::optional<std::string> refused = PatternRefusal(pattern)) return refused;
  }
  for (size_t index = 0; index < Outputs.size(); ++index) {
    if (std::optional<std::string> refused = OutputRefusal(Outputs[index], index)) return refused;
  }
  return std::nullopt;
}

// Judges a path that was not declared, against all inputs and outputs, without adding it to the
// plan. A path already declared as an output would be found equal to itself, unless it is the null
// device.
std::optional<std::string> FilePlan::RefusalOf(const std::string& name,
                                               const std::string& path) const {
  return OutputRefusal({name, path, IdentityOf(path)}, Outputs.size());
}
