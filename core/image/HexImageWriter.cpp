#include "core/image/HexImageWriter.h"

#include "core/image/FolderSync.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>

namespace {

#ifdef _WIN32
// The name is 8-bit text in the system's ANSI code page, as the program's own names are.
constexpr int NewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
constexpr int FlushFlags = O_RDWR | O_BINARY;  // _commit needs a handle that may write
int ProcessId() {
  return ::_getpid();
}
int SyncFile(int file) {
  return ::_commit(file);
}
#else
constexpr int NewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int FlushFlags = O_RDONLY | O_CLOEXEC;
int ProcessId() {
  return static_cast<int>(::getpid());
}
int SyncFile(int file) {
  return ::fsync(file);
}
#endif

constexpr uint64_t RecordBytes = 16;
constexpr uint64_t HexAddressLimit = uint64_t{1} << 32;
// The reader's head rule for two bytes per unit: it rewrites the first six image bytes and
// copies the file's own to the region that starts at device address 0x1400.
constexpr uint64_t HeadBytes = 6;
constexpr uint32_t HeadCopyStart = 0x1400;

constexpr uint8_t RecordData = 0x00;
constexpr uint8_t RecordEnd = 0x01;
constexpr uint8_t RecordUpperAddress = 0x04;

constexpr uint32_t NoUpperYet = 0x10000;

class RecordWriter {
 public:
  explicit RecordWriter(std::ostream& out) : Out(out) {}

  // One data record at HEX byte address `address` (below 2^32; the record stays within its
  // 64 KiB page), preceded by a type 0x04 record when the upper address changes.
  void Data(uint64_t address, std::span<const uint8_t> bytes) {
    const auto upper = static_cast<uint16_t>(address >> 16);
    if (Upper != upper) {
      const std::array<uint8_t, 2> value{static_cast<uint8_t>(upper >> 8),
                                         static_cast<uint8_t>(upper)};
      Record(RecordUpperAddress, 0, value);
      Upper = upper;
    }
    Record(RecordData, static_cast<uint16_t>(address), bytes);
  }
  void End() { Record(RecordEnd, 0, {}); }

 private:
  void Record(uint8_t type, uint16_t address, std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::array<char, 1 + 2 * (4 + RecordBytes + 1) + 2> line{};
    size_t length = 0;
    uint8_t sum = 0;
    const auto put = [&](uint8_t value) {
      line[length++] = Digits[value >> 4];
      line[length++] = Digits[value & 0x0F];
      sum = static_cast<uint8_t>(sum + value);
    };
    line[length++] = ':';
    put(static_cast<uint8_t>(bytes.size()));
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address));
    put(type);
    for (const uint8_t value : bytes) put(value);
    put(static_cast<uint8_t>(0x100 - sum));
    line[length++] = '\r';
    line[length++] = '\n';
    Out.write(line.data(), static_cast<std::streamsize>(length));
  }

  std::ostream& Out;
  // Above any 16-bit value until the first type 0x04 record.
  uint32_t Upper = NoUpperYet;
};

bool IsBlank(std::span<const uint8_t> bytes, uint64_t offset, uint8_t bytesPerAddress) {
  for (size_t index = 0; index < bytes.size(); ++index) {
    if (bytes[index] != BlankByte(offset + index, bytesPerAddress)) return false;
  }
  return true;
}

// A region's image as the writer sees it: its own units, without the spare one.
struct RegionImage {
  std::span<const uint8_t> Bytes;
  uint64_t Begin = 0;  // HEX byte address of its first byte
};

RegionImage ImageOf(const MemoryMap& map, uint8_t index) {
  const std::span<const uint8_t> buffer = map.GetRegionBuffer(index);
  const MemoryRegion& region = map.Regions[index];
  const uint64_t bytes =
      std::min<uint64_t>(uint64_t{region.Length} * map.BytesPerAddress, buffer.size());
  return {buffer.first(static_cast<size_t>(bytes)),
          uint64_t{region.StartAddress} * map.BytesPerAddress};
}

// With two bytes per unit: what file bytes 0 to 5 must hold, and whether to write them at all.
struct HeadPlan {
  std::optional<uint8_t> Region;  // the region the reader finds for HEX byte address 0
  std::array<uint8_t, HeadBytes> Bytes{};
  size_t Count = 0;
  bool Write = false;
};

HeadPlan PlanHead(const MemoryMap& map) {
  HeadPlan plan;
  if (map.BytesPerAddress != 2) return plan;
  const auto count = std::min<uint8_t>(map.RegionCount, RegionSlots);
  for (uint8_t index = 0; index < count && !plan.Region; ++index) {
    const RegionImage image = ImageOf(map, index);
    // The reader takes the first region, in index order, that holds the address.
    if (image.Begin == 0 && !image.Bytes.empty()) plan.Region = index;
  }
  if (!plan.Region) return plan;
  const RegionImage first = ImageOf(map, *plan.Region);
  plan.Count = static_cast<size_t>(std::min<uint64_t>(HeadBytes, first.Bytes.size()));
  std::copy_n(first.Bytes.begin(), plan.Count, plan.Bytes.begin());
  plan.Write = !IsBlank(first.Bytes.first(plan.Count), 0, 2);
  for (uint8_t index = 0; index < count; ++index) {
    if (map.Regions[index].StartAddress != HeadCopyStart) continue;
    const RegionImage copy = ImageOf(map, index);
    if (copy.Bytes.size() < plan.Count) continue;
    std::copy_n(copy.Bytes.begin(), plan.Count, plan.Bytes.begin());
    if (!IsBlank(copy.Bytes.first(plan.Count), 0, 2)) plan.Write = true;
    break;
  }
  return plan;
}

std::string Reason(const std::string& path, int error) {
  return "cannot write " + path + ": " + std::strerror(error);
}

// Creates a new, empty file beside `path` that no one else uses. Empty on failure, with
// `error` set.
std::string CreateFileBeside(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code status;
  if (fs::is_directory(path, status)) {
    error = "cannot write " + path + ": it is a folder";
    return {};
  }
  for (int attempt = 0; attempt < PartialHexImageAttempts; ++attempt) {
    std::string candidate = PartialHexImagePath(path, attempt);
    const int file = ::open(candidate.c_str(), NewFileFlags, 0666);
    if (file >= 0) {
      ::close(file);
      return candidate;
    }
    if (errno != EEXIST) {
      error = Reason(path, errno);
      return {};
    }
  }
  error = Reason(path, EEXIST);
  return {};
}

// Hands the file's bytes to the disk before the rename makes them the only copy.
bool FlushToDisk(const std::string& path) {
  const int file = ::open(path.c_str(), FlushFlags);
  if (file < 0) return false;
  const bool flushed = SyncFile(file) == 0;
  ::close(file);
  return flushed;
}

// Gives the complete file at `partial` the name `path`, which must not exist yet, and removes
// the name `partial`. 0, or the error (EEXIST when `path` exists).
int LinkAsNew(const std::string& partial, const std::string& path) {
#ifdef _WIN32
  // The C library's rename never replaces a file on Windows.
  if (std::rename(partial.c_str(), path.c_str()) == 0) return 0;
  return std::filesystem::exists(path) ? EEXIST : errno;
#else
  if (::link(partial.c_str(), path.c_str()) == 0) {
    ::unlink(partial.c_str());
    return 0;
  }
  const int error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
  // A file system without hard links (FAT): the name is looked at, then taken.
  std::error_code status;
  if (std::filesystem::exists(path, status)) return EEXIST;
  return std::rename(partial.c_str(), path.c_str()) == 0 ? 0 : errno;
#endif
}

// Only the bytes of `ranges`, blank or not, in records on 16-byte file addresses that never
// reach past a range: the file places those bytes and no other.
void WriteRanges(const MemoryMap& map, std::vector<AddressRange> ranges, RecordWriter& writer,
                 HexWriteSummary& summary) {
  std::sort(ranges.begin(), ranges.end(),
            [](const AddressRange& first, const AddressRange& second) {
              return first.Start < second.Start;
            });
  const auto count = std::min<uint8_t>(map.RegionCount, RegionSlots);
  for (const AddressRange& range : ranges) {
    for (uint8_t index = 0; index < count; ++index) {
      const MemoryRegion& region = map.Regions[index];
      const uint64_t start = std::max<uint64_t>(range.Start, region.StartAddress);
      const uint64_t end = std::min(range.End, RegionEnd(region));
      if (start >= end) continue;
      const RegionImage image = ImageOf(map, index);
      const uint64_t last =
          std::min<uint64_t>((end - region.StartAddress) * map.BytesPerAddress, image.Bytes.size());
      for (uint64_t offset = (start - region.StartAddress) * map.BytesPerAddress; offset < last;) {
        const uint64_t address = image.Begin + offset;
        if (address >= HexAddressLimit) {
          summary.BytesOutOfReach += last - offset;
          break;
        }
        const uint64_t next = std::min<uint64_t>(last, offset + RecordBytes - address % RecordBytes);
        writer.Data(address, image.Bytes.subspan(static_cast<size_t>(offset),
                                                 static_cast<size_t>(next - offset)));
        ++summary.DataRecords;
        summary.DataBytes += next - offset;
        offset = next;
      }
    }
  }
}

}  // namespace

HexWriteSummary WriteHexImage(const MemoryMap& map, const HexWriteOptions& options,
                              std::ostream& out) {
  HexWriteSummary summary;
  RecordWriter writer(out);
  if (options.Ranges) {
    WriteRanges(map, *options.Ranges, writer, summary);
    writer.End();
    return summary;
  }
  const HeadPlan head = PlanHead(map);
  const auto count = std::min<uint8_t>(map.RegionCount, RegionSlots);
  for (uint8_t index = 0; index < count; ++index) {
    const RegionImage image = ImageOf(map, index);
    uint64_t offset = 0;
    while (offset < image.Bytes.size()) {
      const uint64_t address = image.Begin + offset;
      if (address >= HexAddressLimit) {
        summary.BytesOutOfReach += image.Bytes.size() - offset;
        break;
      }
      // Records on 16-byte file addresses never cross a 64 KiB page or the 4 GiB limit.
      const uint64_t next =
          std::min<uint64_t>(image.Bytes.size(), offset + RecordBytes - address % RecordBytes);
      std::array<uint8_t, RecordBytes> bytes{};
      const auto length = static_cast<size_t>(next - offset);
      std::copy_n(image.Bytes.begin() + static_cast<ptrdiff_t>(offset), length, bytes.begin());
      std::span<const uint8_t> record(bytes.data(), length);
      uint64_t recordAddress = address;
      bool keep = options.KeepBlankRecords || !IsBlank(record, offset, map.BytesPerAddress);
      if (head.Region == index && address == 0) {
        if (head.Write) {
          std::copy_n(head.Bytes.begin(), head.Count, bytes.begin());
          keep = true;
        } else {
          // Without file bytes 0 to 5 the reader leaves the head blank, as the device has it.
          record = record.subspan(head.Count);
          recordAddress = head.Count;
          keep = !record.empty() &&
                 (options.KeepBlankRecords || !IsBlank(record, head.Count, map.BytesPerAddress));
        }
      }
      if (keep) {
        writer.Data(recordAddress, record);
        ++summary.DataRecords;
        summary.DataBytes += record.size();
      }
      offset = next;
    }
  }
  writer.End();
  return summary;
}

HexSaveResult SaveHexImage(const std::string& path, const MemoryMap& map,
                           const HexWriteOptions& options, HexSaveMode mode) {
  HexSaveResult result;
  const std::string partial = CreateFileBeside(path, result.Error);
  if (partial.empty()) return result;
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (file) result.Summary = WriteHexImage(map, options, file);
    file.close();
    if (!file) result.Error = "cannot write " + path + ": the file could not be written in full";
  }
  if (result.Error.empty() && !FlushToDisk(partial)) result.Error = Reason(path, errno);
  std::error_code status;
  if (result.Error.empty() && mode == hmReplace) {
    std::filesystem::rename(partial, path, status);
    if (status) result.Error = "cannot write " + path + ": " + status.message();
  } else if (result.Error.empty()) {
    // The new name in one step that fails when the name is taken, even by a file made meanwhile.
    if (const int error = LinkAsNew(partial, path); error != 0) {
      result.Error = error == EEXIST ? "cannot write " + path + ": it exists already"
                                     : Reason(path, error);
    }
  }
  if (!result.Error.empty()) {
    std::filesystem::remove(partial, status);
    return result;
  }
  if (const int error = SyncFolderOf(path); error != 0) {
    // Whole and in place, but not yet sure to stay so.
    result.Error = Reason(path, error);
    return result;
  }
  result.Saved = true;
  return result;
}

std::string PartialHexImagePath(const std::string& path, int attempt) {
  // Not `path` and a suffix: a name at the file system's limit has no room for one.
  const std::string name =
      ".application-loader.partial-" + std::to_string(ProcessId()) + "-" + std::to_string(attempt);
  return (std::filesystem::path(path).parent_path() / name).string();
}

std::string CheckHexImageWritable(const std::string& path) {
  std::string error;
  const std::string partial = CreateFileBeside(path, error);
  if (partial.empty()) return error;
  std::error_code status;
  std::filesystem::remove(partial, status);
  return {};
}
