#include "core/image/ElfFile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#if defined(LOADER_HAVE_LIBELF)
#include <gelf.h>
#include <libelf.h>
#endif

bool IsElfFile(std::span<const uint8_t> fileBytes) {
  static constexpr std::array<uint8_t, 4> Magic = {0x7F, 'E', 'L', 'F'};
  return fileBytes.size() >= Magic.size() &&
         std::equal(Magic.begin(), Magic.end(), fileBytes.begin());
}

#if !defined(LOADER_HAVE_LIBELF)

bool ElfFilesRead() {
  return false;
}

ElfRecords ReadElfRecords(std::span<const uint8_t> /*fileBytes*/) {
  return {std::nullopt,
          "ELF files are not read in this build (it has no libelf): give an Intel "
          "HEX file (objcopy -O ihex makes one)"};
}

#else

namespace {

// A HEX file's addresses end at 4 GiB.
constexpr uint64_t AddressSpace = uint64_t{1} << 32;
// The reader's records: what a HEX file of the image would hold.
constexpr uint64_t RecordBytes = 16;

std::string HexAddress(uint64_t address) {
  std::array<char, 24> text{};
  std::snprintf(text.data(), text.size(), "0x%08llX", static_cast<unsigned long long>(address));
  return text.data();
}

struct Segment {
  size_t Index = 0;  // in the program header table
  uint64_t Offset = 0;
  uint64_t Address = 0;  // physical
  uint64_t Size = 0;     // bytes in the file
};

// The loadable segments with bytes, checked against the file and the address space; an error
// text in `error` when one is refused.
std::vector<Segment> LoadableSegments(Elf* elf, uint64_t fileSize, std::string& error) {
  std::vector<Segment> segments;
  GElf_Ehdr file{};
  if (gelf_getehdr(elf, &file) == nullptr) {
    error = std::string("its ELF header cannot be read (") + elf_errmsg(-1) + ")";
    return {};
  }
  size_t count = 0;
  if (file.e_phnum == 0) {
    // An object file, not linked: no segment says where anything goes.
  } else if (elf_getphdrnum(elf, &count) != 0) {
    error = std::string("its program header table cannot be read (") + elf_errmsg(-1) + ")";
    return {};
  }
  for (size_t index = 0; index < count; ++index) {
    GElf_Phdr header{};
    if (gelf_getphdr(elf, static_cast<int>(index), &header) == nullptr) {
      error = "its program header " + std::to_string(index) + " cannot be read (" + elf_errmsg(-1) +
              ")";
      return {};
    }
    if (header.p_type != PT_LOAD || header.p_filesz == 0) continue;
    const std::string name = "its segment " + std::to_string(index);
    if (header.p_offset > fileSize || header.p_filesz > fileSize - header.p_offset) {
      error = name + " runs past the file's end";
      return {};
    }
    if (header.p_paddr >= AddressSpace || header.p_filesz > AddressSpace - header.p_paddr) {
      error = name + " reaches past 4 GiB of physical addresses (" + HexAddress(header.p_paddr) +
              ", " + std::to_string(header.p_filesz) + " bytes), where no device address lies";
      return {};
    }
    segments.push_back({index, header.p_offset, header.p_paddr, header.p_filesz});
  }
  if (segments.empty()) {
    error = "it has no loadable segment that holds bytes: nothing to load";
    return {};
  }
  // Two segments over one byte: which one the device should hold is not the loader's to guess.
  std::vector<Segment> byAddress = segments;
  std::sort(byAddress.begin(), byAddress.end(),
            [](const Segment& a, const Segment& b) { return a.Address < b.Address; });
  for (size_t next = 1; next < byAddress.size(); ++next) {
    const Segment& before = byAddress[next - 1];
    const Segment& after = byAddress[next];
    if (after.Address < before.Address + before.Size) {
      error = "its segments " + std::to_string(std::min(before.Index, after.Index)) + " and " +
              std::to_string(std::max(before.Index, after.Index)) +
              " both place HEX byte address " + HexAddress(after.Address);
      return {};
    }
  }
  return segments;
}

// libelf's handle, ended with its scope.
class ElfHandle {
 public:
  explicit ElfHandle(std::vector<char>& image) : Handle(elf_memory(image.data(), image.size())) {}
  ~ElfHandle() {
    if (Handle != nullptr) elf_end(Handle);
  }
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  Elf* Get() const { return Handle; }

 private:
  Elf* Handle;
};

}  // namespace

bool ElfFilesRead() {
  return true;
}

ElfRecords ReadElfRecords(std::span<const uint8_t> fileBytes) {
  ElfRecords read;
  if (elf_version(EV_CURRENT) == EV_NONE) {
    read.Error = "libelf cannot be used here";
    return read;
  }
  // libelf may convert a foreign byte order in place: it gets a copy of its own.
  std::vector<char> image(fileBytes.begin(), fileBytes.end());
  const ElfHandle elf(image);
  if (elf.Get() == nullptr || elf_kind(elf.Get()) != ELF_K_ELF) {
    // libelf sets no error for a file too short to hold an ELF header: "no error" would be its
    // words.
    const int code = elf_errno();
    read.Error = std::string("it is not an ELF file libelf can read (") +
                 (code == 0 ? "its header is cut short" : elf_errmsg(code)) + ")";
    return read;
  }
  if (gelf_getclass(elf.Get()) == ELFCLASSNONE) {
    read.Error = "its ELF header cannot be read";
    return read;
  }
  const std::vector<Segment> segments = LoadableSegments(elf.Get(), fileBytes.size(), read.Error);
  if (!read.Error.empty()) return read;

  HexRecords records;
  uint64_t total = 0;
  for (const Segment& segment : segments) total += segment.Size;
  records.Bytes.reserve(static_cast<size_t>(total));
  records.Records.reserve(static_cast<size_t>(total / RecordBytes + 2 * segments.size()));
  for (const Segment& segment : segments) {
    uint64_t done = 0;
    while (done < segment.Size) {
      const uint64_t address = segment.Address + done;
      const uint64_t count = std::min(segment.Size - done, RecordBytes - address % RecordBytes);
      const auto held = static_cast<uint16_t>(count);
      records.Records.push_back({static_cast<uint32_t>(address), held, held, records.Bytes.size()});
      const auto from = fileBytes.begin() + static_cast<ptrdiff_t>(segment.Offset + done);
      records.Bytes.insert(records.Bytes.end(), from, from + static_cast<ptrdiff_t>(count));
      done += count;
    }
  }
  records.FileSize = fileBytes.size();
  records.EndRecord = true;
  read.Records = std::move(records);
  return read;
}

#endif
