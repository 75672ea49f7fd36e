/*
 * Works out and checks paths of HEX files, and keeps the last used folder in the registry between
 * runs. RememberFolderOf writes the value that LastFolder reads back, so both must use the same
 * key, value name and string type.
 */
#include "gui/windows/ChosenFile.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

constexpr const char* LastFolderValue = "LastFolder";

std::string Lower(std::string text) {
  // The character goes in as unsigned char because std::tolower is undefined for negative values,
  // which bytes above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string FullPath(const std::string& path) {
  if (path.empty()) return path;
  // With no buffer the call returns the size needed including the terminating zero, while the
  // second call returns the length without it: 12, then 11 for "C:\fw\a.hex". A length that is not
  // below the size means the result no longer fits, and the path is returned as given.
  const DWORD size = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::vector<char> full(size, '\0');
  const DWORD length = ::GetFullPathNameA(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  return std::string(full.data(), length);
}

bool IsHexFileName(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  // A separator after the last dot means the dot belongs to a folder: "C:\v1.hex\readme" is not a
  // HEX name.
  if (dot == std::string::npos || path.find_first_of("\\/", dot) != std::string::npos) {
    return false;
  }
  const std::string extension = Lower(path.substr(dot + 1));
  return extension == "hex" || extension == "ihex";
}

std::string LastFolder() {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, SettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<char> folder(32768, '\0');
  DWORD type = 0;
  // One byte short, so that a value stored without its terminating zero still ends in one.
  auto size = static_cast<DWORD>(folder.size() - 1);
  const LSTATUS read = ::RegQueryValueExA(key, LastFolderValue, nullptr, &type,
                                          reinterpret_cast<BYTE*>(folder.data()), &size);
  ::RegCloseKey(key);
  // A value too long for the buffer fails the read as well, and counts as no folder.
  if (read != ERROR_SUCCESS || type != REG_SZ) return {};
  std::string result(folder.data());
  // The folder may have been deleted or its drive removed since it was stored.
  const DWORD attributes = ::GetFileAttributesA(result.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {};
  }
  return result;
}

void RememberFolderOf(const std::string& file) {
  const size_t slash = file.find_last_of("\\/");
  if (slash == std::string::npos) return;
  // "C:\fw\a.hex" gives "C:\fw", but "C:\a.hex" leaves just "C:".
  std::string folder = file.substr(0, slash);
  // "C:" alone names the drive's current folder, not its root.
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';
  HKEY key = nullptr;
  if (::RegCreateKeyExA(HKEY_CURRENT_USER, SettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
    return;
  }
  ::RegSetValueExA(key, LastFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>(folder.size() + 1));
  ::RegCloseKey(key);
}
