#include "core/startup/ProgramPath.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

std::string CurrentProgramPath(const std::string& argv0) {
#if defined(_WIN32)
  // The 8-bit form in the ANSI code page, as every other path the form keeps.
  char path[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return std::string(path, length);
#else
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.string();
#endif
  std::error_code absoluteError;
  return std::filesystem::absolute(argv0, absoluteError).string();
}
