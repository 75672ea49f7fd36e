/*
 * Turns the --bin and --patch options into one shared, read-only list of additions.
 * ReadRunAdditions takes the files first, then the patches; the first file that ReadBinFile
 * refuses ends the work, with Error set and Additions still null.
 */
#include "cli/ImageAdditionInputs.h"

#include <filesystem>
#include <system_error>

#include "cli/RunChecks.h"
#include "core/image/HexFile.h"

namespace {

// Why `path` cannot be a --bin file; empty when its bytes are in `bytes`.
std::string ReadBinFile(const std::string& path, std::vector<uint8_t>& bytes) {
  const std::string name = EscapedText(path);
  std::error_code error;
  // A pipe or a device would be read only up to its first NUL byte: a binary needs its file.
  if (!std::filesystem::is_regular_file(path, error)) {
    // A path that exists, or one with no reason to give, is called "not a regular file"; the
    // reason itself is used only for a path that cannot be found.
    const std::string reason = OpenFailureReason(path);
    return "--bin " + name + ": " +
           (std::filesystem::exists(path, error) || reason.empty() ? "not a regular file"
                                                                   : reason) +
           ".";
  }
  AcceptedHexFile file = ReadAcceptedHexFile(path, MaxBinFileBytes);
  switch (file.Result) {
    case haAccepted:
      break;
    case haCannotOpen: {
      const std::string reason = OpenFailureReason(path);
      return "--bin " + name + ": " + (reason.empty() ? "it could not be read" : reason) + ".";
    }
    case haTooLong:
      // Shifting by 20 turns bytes into whole MiB: 16777216 gives 16.
      return "--bin " + name + " goes on past " + std::to_string(MaxBinFileBytes >> 20) +
             " MiB, more than any device's memory map takes: not loaded.";
    case haChanged:
      return HexAcceptanceText(haChanged, "--bin " + name);
  }
  if (file.Bytes.empty()) return "--bin " + name + " is empty: it places nothing.";
  bytes = std::move(file.Bytes);
  return {};
}

}  // namespace

RunAdditions ReadRunAdditions(const RunOptions& options, bool hashed) {
  RunAdditions result;
  if (options.Bins.empty() && options.Patches.empty()) return result;
  std::vector<ImageAddition> additions;
  for (const BinOption& bin : options.Bins) {
    std::vector<uint8_t> bytes;
    result.Error = ReadBinFile(bin.Path, bytes);
    // If the second of two files fails, the first is still in Files, so Error has to be tested
    // before the other fields are used.
    if (!result.Error.empty()) return result;
    // Size and digest are taken here because the next statement moves the bytes away.
    result.Files.push_back(
        {bin.Path, bin.DeviceAddress, bytes.size(), hashed ? Sha256Hex(bytes) : std::string()});
    additions.push_back({EscapedText(bin.Path), bin.DeviceAddress, std::move(bytes)});
  }
  for (const PatchOption& patch : options.Patches) {
    additions.push_back(
        {"--patch " + EscapedText(patch.AddressText), patch.DeviceAddress, patch.Bytes});
  }
  result.Additions = std::make_shared<const std::vector<ImageAddition>>(std::move(additions));
  return result;
}
