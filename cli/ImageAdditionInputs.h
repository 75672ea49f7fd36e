#pragma once
// The bytes --patch and --bin place besides FILE.hex, made once before any device is opened:
// each --bin file read whole (bounded, refused when it changes while it is read), in the order
// the command line gives them, --bin files first.

#include <memory>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "core/protocol/ImageAdditions.h"
#include "core/run/DownloadRecord.h"

// The most bytes one --bin file gives: as much as a HEX file's text may hold.
constexpr uint64_t MaxBinFileBytes = MaxHexTextBytes;

struct RunAdditions {
  // None when the command line gives none.
  std::shared_ptr<const std::vector<ImageAddition>> Additions;
  // Each --bin file as the log names it (its SHA-256 only when asked for).
  std::vector<AddedFileFacts> Files;
  // Why a --bin file cannot be used ("cannot read boot.bin: No such file or directory."); empty
  // when every one can.
  std::string Error;
};

RunAdditions ReadRunAdditions(const RunOptions& options, bool hashed);
