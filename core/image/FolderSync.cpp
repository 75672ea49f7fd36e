#include "core/image/FolderSync.h"

#include <cerrno>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

int SyncFolderOf(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return 0;
#else
  // No string is assigned here: GCC 12 warns falsely (-Wrestrict) about `folder = "."` at -O3.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const int file =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file < 0) return errno;
  const int error = ::fsync(file) == 0 || errno == EINVAL ? 0 : errno;
  ::close(file);
  return error;
#endif
}
