#pragma once
// A file written whole (a temporary file, synced, renamed over its name) lasts only once its
// folder's entry is on the disk too: every such writer syncs the folder the same way.

#include <string>

// Syncs the folder that holds `path` (the current folder for a bare name): 0, or the error. A
// file system that cannot sync a folder (EINVAL) keeps its renames by its own means: 0. On
// Windows, where a folder cannot be opened to flush it and NTFS journals the rename itself: 0.
int SyncFolderOf(const std::string& path);
