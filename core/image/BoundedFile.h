#pragma once
// A small file read whole in bounded memory: a station file or a device profile is a few
// kilobytes, and a name may lead to /dev/zero, a pipe that never ends, or a folder. Each reader
// words the refusal in its own terms.

#include <cstddef>
#include <string>

enum BoundedReadResult {
  brRead,
  brFolder,      // the name is a folder
  brCannotOpen,  // it cannot be opened
  brTooLong,     // it goes on past the bound
};

struct BoundedFile {
  BoundedReadResult Result = brRead;
  std::string Text;       // the whole file when brRead
  std::string OpenError;  // the system's words when brCannotOpen ("No such file or directory")
};

// Reads `path` whole when it holds at most `limit` bytes; past that it stops reading.
BoundedFile ReadBoundedFile(const std::string& path, size_t limit);
