#pragma once
// The HEX file the user chooses other than through "Load Appware" (named on the command line,
// dropped on the window), and the folder the open dialog starts in: the folder of the last file
// chosen, kept per user in the registry (HKCU\Software\MIRELTA\Application Loader, LastFolder).
// Paths are 8-bit text in the ANSI code page, as the form keeps them.

#include <string>

// The registry key under HKEY_CURRENT_USER; the uninstaller removes it.
inline constexpr const char* SettingsKey = "Software\\MIRELTA\\Application Loader";

// `path` made absolute against the current folder; `path` itself when Windows cannot.
std::string FullPath(const std::string& path);
// True for a name ending in .hex or .ihex, in any case: the files a drop may choose.
bool IsHexFileName(const std::string& path);
// The folder of the last file chosen; empty when none was kept or it no longer exists.
std::string LastFolder();
// Keeps the folder of `file` (an absolute path) for the next open dialog. Failures are ignored:
// the dialog then starts where Windows chooses.
void RememberFolderOf(const std::string& file);
