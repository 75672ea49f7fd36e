/*
 * Loads a run's HEX or ELF files into records, or explains in terminal-ready text why it cannot.
 * ReadRunImageFiles calls ReadRunHexFile for each path and combines the results; at both levels a
 * null Records means refusal and Error says why. File names enter the messages through
 * EscapedText, which keeps printable ASCII and well-formed UTF-8 and spells out other bytes.
 */
#include "cli/RunChecks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "core/image/ElfFile.h"
#include "core/image/HexFile.h"
#include "core/image/ImageCombination.h"
#include "core/image/MemoryMap.h"
#include "core/run/RunOutcome.h"

RunHexFile ReadRunHexFile(const std::string& path, bool keepBytes) {
  RunHexFile file;
  AcceptedHexFile accepted = ReadAcceptedHexFile(path);
  if (accepted.Result == haCannotOpen) {
    file.Error = HexLoadErrorText(hrCannotOpen);
    // This opens the file a second time, just for the reason. That attempt may succeed where the
    // first failed, hence the fallback text.
    const std::string reason = OpenFailureReason(path);
    file.Detail = EscapedText(path) + ": " + (reason.empty() ? "it could not be read" : reason);
    return file;
  }
  if (accepted.Result != haAccepted) {
    file.Error = HexAcceptanceText(accepted.Result, EscapedText(path));
    return file;
  }
  file.Elf = IsElfFile(accepted.Bytes);
  // Decided by content before any text parsing. This branch returns early because the end-of-file
  // record required below belongs to HEX text only.
  if (file.Elf) {
    ElfRecords elf = ReadElfRecords(accepted.Bytes);
    if (!elf.Records) {
      file.Error = EscapedText(path) + " is an ELF file, but " + elf.Error + ": not loaded.";
      return file;
    }
    file.Records = std::make_shared<const HexRecords>(std::move(*elf.Records));
    if (keepBytes) file.Bytes = std::move(accepted.Bytes);
    return file;
  }
  auto records = std::make_shared<HexRecords>(ReadHexTextRecords(accepted.Bytes));
  if (records->Result != hrLoaded) {
    file.Error = HexLoadErrorText(records->Result);
  } else if (!records->EndRecord) {
    file.Error = NoEndRecordText(path);
  } else {
    file.Records = std::move(records);
    // The log's digest is of exactly the bytes placed.
    if (keepBytes) file.Bytes = std::move(accepted.Bytes);
  }
  return file;
}

RunImageFiles ReadRunImageFiles(const std::vector<std::string>& paths, bool keepBytes) {
  RunImageFiles files;
  const bool several = paths.size() > 1;
  std::vector<std::shared_ptr<const HexRecords>> read;
  read.reserve(paths.size());
  for (const std::string& path : paths) {
    RunHexFile file = ReadRunHexFile(path, keepBytes);
    if (!file.Records) {
      // The texts that do not name their file already get its name.
      const bool named = file.Error.starts_with(EscapedText(path));
      // With several files, "Hex file error (1)." for b.hex becomes "b.hex: Hex file error (1).",
      // while a text already starting with the name stays as it is.
      files.Error = several && !named ? EscapedText(path) + ": " + file.Error : file.Error;
      files.Detail = file.Detail;
      return files;
    }
    read.push_back(std::move(file.Records));
    if (keepBytes) {
      // The facts are taken before the next line moves the bytes away.
      files.Files.push_back(DescribeHexFile(path, file.Bytes));
      files.Bytes.push_back(std::move(file.Bytes));
    }
  }
  CombinedImage combined = CombineImageFiles(read);
  if (const std::optional<ImageOverlap>& overlap = combined.Overlap) {
    files.Refusal = roFilesOverlap;
    // `read` holds one entry per path in the same order, so the overlap's indexes also pick the
    // names from `paths`.
    files.Error = FilesOverlapText(EscapedText(paths[overlap->First]),
                                   EscapedText(paths[overlap->Second]), overlap->Address);
    files.Files.clear();
    files.Bytes.clear();
    return files;
  }
  files.Records = std::move(combined.Records);
  return files;
}

std::string NoEndRecordText(const std::string& hexPath) {
  return EscapedText(hexPath) +
         " ends without an end-of-file record (a file cut off while being written?): not loaded.";
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` (no overlong forms, no
// surrogates, nothing above U+10FFFF); 0 when it is none.
size_t Utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  // The second byte carries the special limits: E0 and F0 raise its minimum to shut out overlong
  // forms, ED lowers its maximum to shut out surrogates, and F4 lowers it to stop at U+10FFFF. E2
  // 82 AC passes with length 3. The caller must pass at least one byte, since text[0] is read
  // unchecked.
  unsigned char secondMin = 0x80;
  unsigned char secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondMin = 0xA0;
    if (lead == 0xED) secondMax = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondMin = 0x90;
    if (lead == 0xF4) secondMax = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed; this also keeps the loop below
  // within bounds.
  if (text.size() < length) return 0;
  for (size_t index = 1; index < length; ++index) {
    const auto next = static_cast<unsigned char>(text[index]);
    const unsigned char low = index == 1 ? secondMin : 0x80;
    const unsigned char high = index == 1 ? secondMax : 0xBF;
    if (next < low || next > high) return 0;
  }
  return length;
}

}  // namespace

// A malformed sequence costs one byte, and scanning resumes at the next: C3 41 becomes \xC3
// followed by A, so a stray lead byte does not swallow valid text. A backslash passes unchanged,
// so escaping a text twice gives the same result as once.
std::string EscapedText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      escaped += text[at++];
      continue;
    }
    if (byte >= 0x80) {
      if (const size_t length = Utf8SequenceLength(text.substr(at)); length > 0) {
        escaped += text.substr(at, length);
        at += length;
        continue;
      }
    }
    std::array<char, 8> code{};
    std::snprintf(code.data(), code.size(), "\\x%02X", byte);
    escaped += code.data();
    ++at;
  }
  return escaped;
}

std::string OpenFailureReason(const std::string& path) {
#if defined(_WIN32)
  const int file = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
  if (file < 0) return std::strerror(errno);
  ::_close(file);
#else
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
  const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return std::strerror(errno);
  struct stat status {};
  // POSIX lets a folder be opened read-only, so success alone does not mean a readable file; a
  // folder gets the EISDIR text.
  const bool folder = ::fstat(file, &status) == 0 && S_ISDIR(status.st_mode);
  ::close(file);
  if (folder) return std::strerror(EISDIR);
#endif
  return {};
}

std::string NothingToLoadText(const std::string& hexPath) {
  return NothingPlacedText(EscapedText(hexPath)) + " --erase erases the device.";
}

std::string NothingToVerifyText(const std::string& hexPath) {
  return PlacesNothingText(EscapedText(hexPath), "nothing to verify");
}

std::string WriteFailureText(const std::string& path, const std::string& reason) {
  return "could not write " + EscapedText(path) + ": " + reason;
}
