#include "core/image/HexFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "core/image/HexFields.h"
#include "core/image/HexLineSplitter.h"
#include "core/image/HexRecordReader.h"
#include "core/image/HexTextSource.h"

using hex_reader::LineSplitter;
using hex_reader::RecordReader;
using hex_reader::TextSource;

namespace {

#ifdef _WIN32
// Binary mode: the C runtime must not turn CR LF into LF. The name is 8-bit text in the
// system's ANSI code page, as the program's own names are.
constexpr int OpenFlags = O_RDONLY | O_BINARY;
#else
constexpr int OpenFlags = O_RDONLY | O_CLOEXEC;
#endif

}  // namespace

const char* HexLoadErrorText(HexLoadResult result) {
  switch (result) {
    case hrLoaded:
      return "";
    case hrCannotOpen:
      return "Unable to open Hex file.";
    case hrLineError:
      return "Hex file error (1).";
    case hrChecksumError:
      return "Hex file checksum error (2).";
  }
  return "";
}

uint32_t HexToInt(std::string_view text) {
  return hex_reader::FieldValue(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

namespace {
std::atomic<uint64_t> TextsRead = 0;
}  // namespace

uint64_t HexTextsRead() {
  return TextsRead.load();
}

HexLoadResult LoadHexStream(const HexByteSource& source, MemoryMap& map,
                            HexLoadObserver* observer) {
  TextsRead.fetch_add(1);
  TextSource text(source);
  RecordReader reader(map, observer);
  LineSplitter lines(text);
  return lines.ReadLines(reader);
}

HexRecords ReadHexRecords(const HexByteSource& source,
                          const std::function<void(std::span<const uint8_t>)>& onBytes) {
  TextsRead.fetch_add(1);
  HexRecords records;
  const HexByteSource counted = [&](std::span<uint8_t> room) -> ptrdiff_t {
    const ptrdiff_t got = source(room);
    if (got > 0) {
      records.FileSize += static_cast<uint64_t>(got);
      if (onBytes) onBytes(room.first(static_cast<size_t>(got)));
    }
    return got;
  };
  TextSource text(counted);
  MemoryMap noMap;
  RecordReader reader(noMap, nullptr, &records);
  LineSplitter lines(text);
  records.Result = lines.ReadLines(reader);
  return records;
}

HexRecords ReadHexTextRecords(std::span<const uint8_t> fileBytes) {
  return ReadHexRecords([&fileBytes](std::span<uint8_t> room) -> ptrdiff_t {
    const size_t count = std::min(room.size(), fileBytes.size());
    std::copy_n(fileBytes.begin(), count, room.begin());
    fileBytes = fileBytes.subspan(count);
    return static_cast<ptrdiff_t>(count);
  });
}

// The reader of ReadHexRecords over the bytes pushed so far: its byte source answers "waiting"
// once they are used up, until the file has ended.
struct HexFeed::Reading {
  explicit Reading(uint64_t limit) : Limit(limit), Reader(NoMap, nullptr, &Records) {}

  // Reads as far as the bytes pushed go; false once reading is over.
  void Run() {
    const HexLoadResult result = Lines.ReadLines(Reader);
    if (Lines.Waiting()) return;
    Records.Result = result;
    Over = true;
  }

  uint64_t Limit;
  uint64_t Taken = 0;
  HexRecords Records;
  MemoryMap NoMap;
  std::span<const uint8_t> Pending;
  bool Ended = false;
  bool Over = false;
  const HexByteSource Source = [this](std::span<uint8_t> room) -> ptrdiff_t {
    if (Pending.empty()) return Ended ? 0 : hex_reader::SourceWaiting;
    const size_t count = std::min(room.size(), Pending.size());
    std::copy_n(Pending.begin(), count, room.begin());
    Pending = Pending.subspan(count);
    return static_cast<ptrdiff_t>(count);
  };
  RecordReader Reader;
  TextSource Text{Source};
  LineSplitter Lines{Text};
};

HexFeed::HexFeed(uint64_t limit) : Read(std::make_unique<Reading>(limit)) {
  TextsRead.fetch_add(1);
}

HexFeed::~HexFeed() = default;

bool HexFeed::Push(std::span<const uint8_t> bytes) {
  Reading& read = *Read;
  if (read.Ended) return false;
  read.Records.FileSize += bytes.size();
  if (read.Over) return false;
  const uint64_t room = read.Limit - read.Taken;
  if (bytes.size() > room) {
    // What lies past the bound is not read: the text ends there.
    read.Records.TooLong = true;
    read.Records.FileSize -= bytes.size() - room;
    bytes = bytes.first(static_cast<size_t>(room));
    read.Ended = true;
  }
  read.Taken += bytes.size();
  read.Pending = bytes;
  read.Run();
  read.Pending = {};
  return !read.Over && !read.Ended;
}

HexRecords HexFeed::Finish() {
  Reading& read = *Read;
  read.Ended = true;
  if (!read.Over) read.Run();
  read.Over = true;
  return std::move(read.Records);
}

HexRecordPlacer::HexRecordPlacer(const HexRecords& records, MemoryMap& map,
                                 HexLoadObserver* observer)
    : Records(records), Reader(std::make_unique<RecordReader>(map, observer)) {}

HexRecordPlacer::~HexRecordPlacer() = default;

bool HexRecordPlacer::PlaceSome(size_t count) {
  const std::span<const uint8_t> bytes(Records.Bytes);
  const size_t end = Next + std::min(count, Records.Records.size() - Next);
  for (; Next < end; ++Next) {
    const HexRecords::Record& record = Records.Records[Next];
    Reader->Replay(record, bytes.subspan(record.Offset, record.Held));
  }
  return Next == Records.Records.size();
}

HexLoadResult PlaceHexRecords(const HexRecords& records, MemoryMap& map,
                              HexLoadObserver* observer) {
  HexRecordPlacer placer(records, map, observer);
  placer.PlaceSome(records.Records.size());
  return placer.Result();
}

namespace {
// One read of an open file: what there is, up to `room`; on a pipe the reader goes on with what
// has come so far. -1 when the file cannot be read.
ptrdiff_t ReadSome(int file, std::span<uint8_t> room) {
  const auto size = static_cast<unsigned>(std::min<size_t>(room.size(), INT_MAX));
  while (true) {
    const auto got = ::read(file, room.data(), size);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}
}  // namespace

HexLoadResult LoadHexImage(const std::string& path, MemoryMap& map, HexLoadObserver* observer) {
  const int file = ::open(path.c_str(), OpenFlags);
  if (file < 0) return hrCannotOpen;
  const HexLoadResult result = LoadHexStream(
      [file](std::span<uint8_t> room) { return ReadSome(file, room); }, map, observer);
  ::close(file);
  return result;
}

HexLoadResult LoadHexText(std::span<const uint8_t> fileBytes, MemoryMap& map,
                          HexLoadObserver* observer) {
  const auto read = [&fileBytes](std::span<uint8_t> room) -> ptrdiff_t {
    const size_t count = std::min(room.size(), fileBytes.size());
    std::copy_n(fileBytes.begin(), count, room.begin());
    fileBytes = fileBytes.subspan(count);
    return static_cast<ptrdiff_t>(count);
  };
  return LoadHexStream(read, map, observer);
}

HexRecords ReadHexFileRecords(const std::string& path,
                              const std::function<void(std::span<const uint8_t>)>& onBytes,
                              uint64_t limit) {
  const int file = ::open(path.c_str(), OpenFlags);
  if (file < 0) return {hrCannotOpen, {}, {}, 0};
  uint64_t taken = 0;
  bool tooLong = false;
  const HexByteSource read = [&](std::span<uint8_t> room) -> ptrdiff_t {
    if (taken >= limit) {
      // One byte more tells a file of exactly `limit` bytes from a longer one.
      uint8_t probe = 0;
      tooLong = ReadSome(file, std::span(&probe, 1)) > 0;
      return 0;
    }
    const ptrdiff_t got = ReadSome(
        file, room.first(static_cast<size_t>(std::min<uint64_t>(room.size(), limit - taken))));
    if (got > 0) taken += static_cast<uint64_t>(got);
    return got;
  };
  HexRecords records = ReadHexRecords(read, onBytes);
  ::close(file);
  records.TooLong = tooLong;
  return records;
}

namespace {

// What a look at a file tells of its version. Two looks that differ in any part: it changed.
struct FileVersion {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedSeconds = 0;
  int64_t ModifiedNanoseconds = 0;
  int64_t ChangedSeconds = 0;
  int64_t ChangedNanoseconds = 0;
  bool Regular = false;
  bool operator==(const FileVersion&) const = default;
};

#ifdef _WIN32
using StatBuffer = struct _stat64;
int StatOpen(int file, StatBuffer* status) {
  return ::_fstat64(file, status);
}
int StatPath(const std::string& path, StatBuffer* status) {
  return ::_stat64(path.c_str(), status);
}
#else
using StatBuffer = struct stat;
int StatOpen(int file, StatBuffer* status) {
  return ::fstat(file, status);
}
int StatPath(const std::string& path, StatBuffer* status) {
  return ::stat(path.c_str(), status);
}
#endif

FileVersion VersionOf(const StatBuffer& status) {
  FileVersion version;
#ifndef _WIN32
  // Windows' C library gives an open file st_dev 0 but a named one its drive's number, and never
  // an inode: neither tells one version of a file from another there.
  version.Device = static_cast<uint64_t>(status.st_dev);
  version.Inode = static_cast<uint64_t>(status.st_ino);
#endif
  version.Size = static_cast<int64_t>(status.st_size);
  version.Regular = (status.st_mode & S_IFMT) == S_IFREG;
#if defined(_WIN32)
  version.ModifiedSeconds = static_cast<int64_t>(status.st_mtime);
  version.ChangedSeconds = static_cast<int64_t>(status.st_ctime);
#elif defined(__APPLE__)
  version.ModifiedSeconds = status.st_mtimespec.tv_sec;
  version.ModifiedNanoseconds = status.st_mtimespec.tv_nsec;
  version.ChangedSeconds = status.st_ctimespec.tv_sec;
  version.ChangedNanoseconds = status.st_ctimespec.tv_nsec;
#else
  version.ModifiedSeconds = status.st_mtim.tv_sec;
  version.ModifiedNanoseconds = status.st_mtim.tv_nsec;
  version.ChangedSeconds = status.st_ctim.tv_sec;
  version.ChangedNanoseconds = status.st_ctim.tv_nsec;
#endif
  return version;
}

enum ReadAttempt { raWhole, raCannotOpen, raTooLong, raChanged };

// One reading of the file: its bytes, and whether it stayed one version throughout.
ReadAttempt ReadOnce(const std::string& path, uint64_t limit, std::vector<uint8_t>& bytes,
                     const std::function<void(int)>& betweenChecks, int attempt) {
  bytes.clear();
  const int file = ::open(path.c_str(), OpenFlags);
  if (file < 0) return raCannotOpen;
  StatBuffer status{};
  if (StatOpen(file, &status) != 0) {
    ::close(file);
    return raCannotOpen;
  }
  const FileVersion before = VersionOf(status);
  if (before.Regular && before.Size > 0) {
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(before.Size),
                                                         limit + 1)));
  }
  constexpr size_t Chunk = size_t{1} << 16;
  ReadAttempt result = raWhole;
  while (true) {
    // One byte past the bound tells a file of exactly `limit` bytes from a longer one.
    if (bytes.size() > limit) {
      result = raTooLong;
      break;
    }
    const size_t room =
        static_cast<size_t>(std::min<uint64_t>(Chunk, limit + 1 - bytes.size()));
    const size_t at = bytes.size();
    bytes.resize(at + room);
    const ptrdiff_t got = ReadSome(file, std::span(bytes).subspan(at, room));
    bytes.resize(at + static_cast<size_t>(std::max<ptrdiff_t>(got, 0)));
    if (got < 0) {
      result = raCannotOpen;
      break;
    }
    if (got == 0) break;
    // The reader ends at the first NUL: an endless device or pipe (/dev/zero) ends there too.
    if (!before.Regular) {
      const auto nul = std::find(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end(), 0);
      if (nul != bytes.end()) {
        bytes.erase(nul, bytes.end());
        break;
      }
    }
  }
  if (result == raWhole) {
    if (betweenChecks) betweenChecks(attempt);
    StatBuffer afterOpen{};
    StatBuffer afterName{};
    const bool looked = StatOpen(file, &afterOpen) == 0;
    // The name may lead to another file by now: an editor's save writes a new file and renames it.
    const bool named = StatPath(path, &afterName) == 0;
    if (!looked || !named) {
      result = raChanged;
    } else if (before.Regular) {
      const bool same = VersionOf(afterOpen) == before && VersionOf(afterName) == before &&
                        static_cast<int64_t>(bytes.size()) == before.Size;
      if (!same) result = raChanged;
    } else {
      const FileVersion now = VersionOf(afterName);
      if (now.Device != before.Device || now.Inode != before.Inode) result = raChanged;
    }
  }
  ::close(file);
  return result;
}

}  // namespace

AcceptedHexFile ReadAcceptedHexFile(const std::string& path, uint64_t limit,
                                    const std::function<void(int attempt)>& betweenChecks) {
  AcceptedHexFile accepted;
  // A save caught halfway is read once more; one that keeps changing is refused.
  constexpr int Attempts = 2;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    switch (ReadOnce(path, limit, accepted.Bytes, betweenChecks, attempt)) {
      case raWhole:
        accepted.Result = haAccepted;
        return accepted;
      case raCannotOpen:
        accepted.Result = haCannotOpen;
        accepted.Bytes.clear();
        return accepted;
      case raTooLong:
        accepted.Result = haTooLong;
        accepted.Bytes.clear();
        return accepted;
      case raChanged:
        accepted.Result = haChanged;
        break;
    }
  }
  accepted.Bytes.clear();
  return accepted;
}

std::string HexAcceptanceText(HexAcceptance result, const std::string& name, uint64_t limit) {
  switch (result) {
    case haAccepted:
      return {};
    case haCannotOpen:
      return HexLoadErrorText(hrCannotOpen);
    case haTooLong:
      return name + " goes on past " + std::to_string(limit >> 20) +
             " MiB of text, more than any device's memory map takes: not loaded.";
    case haChanged:
      return name +
             " changed while it was read, twice (a save still going on?): not loaded. Load it "
             "again once it is saved.";
  }
  return {};
}
