#pragma once
// The plan of a run's files, made before any device is touched: every file it reads and every
// file it writes, compared by identity rather than by spelling. Two names are one file when they
// are one inode now (hard links, "./", links followed), when their names lead to one place once
// symbolic links are followed name by name (also through a link whose target does not exist
// yet), or when both are standard output. Every front end puts its files through it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a name stands for, found once when the plan is told of it.
struct FileIdentity {
  // The absolute name the path leads to once every symbolic link in it is followed, name by
  // name: a link whose target does not exist yet leads to that target's name. None when the
  // links go round in a loop.
  std::optional<std::string> FinalName;
  // The file it names now (device and inode; volume and file index on Windows); none when
  // nothing exists there.
  std::optional<std::pair<uint64_t, uint64_t>> Node;
  // It exists and is something other than a regular file (a folder, a device, a FIFO).
  bool Special = false;
  // It is the null device, where writing loses nothing and reading gives nothing.
  bool NullDevice = false;
};

FileIdentity IdentityOf(const std::string& path);

// The identity of this process's standard output as it is open now; none when it is closed or
// has none (a Windows console).
std::optional<std::pair<uint64_t, uint64_t>> StandardOutputNode();

// True when the two identities name one file.
bool SameIdentity(const FileIdentity& first, const FileIdentity& second);

class FilePlan {
 public:
  // `name` says how the command line gave it: "FILE.hex", "--simulate", "--trace".
  void Input(const std::string& name, const std::string& path);
  // An input whose bytes go into the image, as Input; two of them that are one file are
  // refused: a file given twice would place every byte twice.
  void ImageInput(const std::string& name, const std::string& path);
  void Output(const std::string& name, const std::string& path);
  // One output per device, named after `pattern`: "trace.txt" gives "trace-1-1.txt",
  // "trace-1-2.txt", ... beside it. `pattern` must be a name in a folder, or nothing yet.
  void PerDeviceOutputs(const std::string& name, const std::string& pattern);
  // The run writes its own stream on standard output: `what` says it ("--json writes its
  // events"). Then no other output may be standard output under any of its names.
  void StandardOutputTaken(const std::string& what);

  // The first refusal, in the words a user reads; none when every output has a file of its
  // own that is none of the inputs.
  std::optional<std::string> Refusal() const;
  // The same for an output whose name is known only once a device is found (a per-device
  // trace): none when it is a file of its own.
  std::optional<std::string> RefusalOf(const std::string& name, const std::string& path) const;

 private:
  struct Entry {
    std::string Name;
    std::string Path;
    FileIdentity Identity;
    bool Image = false;
  };
  struct Pattern {
    std::string Name;
    std::string Path;
    FileIdentity Identity;
    std::optional<std::string> Folder;  // the final name of the folder the outputs go into
    std::string Stem;                   // "trace-"
    std::string Extension;              // ".txt"
  };

  std::optional<std::string> OutputRefusal(const Entry& output, size_t earlierOutputs) const;
  std::optional<std::string> PatternRefusal(const Pattern& pattern) const;
  std::optional<std::string> ImageGivenTwice() const;
  // True when `path`'s own name, or the name its links lead to, is one of the pattern's.
  bool NamedLikeOneOf(const Pattern& pattern, const std::string& path,
                      const FileIdentity& identity) const;

  std::vector<Entry> Inputs;
  std::vector<Entry> Outputs;
  std::vector<Pattern> Patterns;
  std::optional<std::string> StandardOutputUse;
  std::optional<std::pair<uint64_t, uint64_t>> StandardOutputFile;
};
