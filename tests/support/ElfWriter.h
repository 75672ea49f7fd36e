#pragma once
// ELF files written by tests: small ones built byte by byte (32- or 64-bit, little-endian, with
// the program headers a case asks for, however wrong), and real ones linked by the toolchain's
// ld from raw bytes with a linker script.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

struct ElfSegment {
  uint32_t Type = 1;  // PT_LOAD
  uint64_t PhysicalAddress = 0;
  uint64_t VirtualAddress = 0;
  std::vector<uint8_t> Bytes{};
  // Set: the offset and the file size the header claims, whatever the bytes are.
  std::optional<uint64_t> Offset{};
  std::optional<uint64_t> FileSize{};
};

struct ElfLayout {
  bool SixtyFour = false;
  std::vector<ElfSegment> Segments;
  // Set: the header's program header count and table offset, whatever the table is.
  std::optional<uint16_t> HeaderCount;
  std::optional<uint64_t> HeaderOffset;
};

namespace elf_writer {
inline void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int index = 0; index < bytes; ++index)
    out.push_back(static_cast<uint8_t>(value >> (8 * index)));
}
}  // namespace elf_writer

// The file's bytes: the ELF header, the program header table right after it, then each
// segment's bytes in turn.
inline std::vector<uint8_t> ElfBytes(const ElfLayout& layout) {
  using elf_writer::Put;
  const bool wide = layout.SixtyFour;
  const uint64_t headerSize = wide ? 64 : 52;
  const uint64_t entrySize = wide ? 56 : 32;
  const uint64_t tableEnd = headerSize + entrySize * layout.Segments.size();
  // e_ident: the magic, the class, little-endian, version 1.
  std::vector<uint8_t> out(16, 0);
  out.reserve(tableEnd);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<uint8_t>(wide ? 2 : 1), 1, 1};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  Put(out, 2, 2);                                                    // e_type: an executable
  Put(out, wide ? 62 : 40, 2);                                       // e_machine: x86-64, ARM
  Put(out, 1, 4);                                                    // e_version
  Put(out, 0, wide ? 8 : 4);                                         // e_entry
  Put(out, layout.HeaderOffset.value_or(headerSize), wide ? 8 : 4);  // e_phoff
  Put(out, 0, wide ? 8 : 4);                                         // e_shoff: no sections
  Put(out, 0, 4);                                                    // e_flags
  Put(out, headerSize, 2);                                           // e_ehsize
  Put(out, entrySize, 2);                                            // e_phentsize
  Put(out, layout.HeaderCount.value_or(static_cast<uint16_t>(layout.Segments.size())), 2);
  Put(out, wide ? 64 : 40, 2);  // e_shentsize
  Put(out, 0, 2);               // e_shnum
  Put(out, 0, 2);               // e_shstrndx
  uint64_t offset = tableEnd;
  for (const ElfSegment& segment : layout.Segments) {
    const uint64_t at = segment.Offset.value_or(offset);
    const uint64_t size = segment.FileSize.value_or(segment.Bytes.size());
    Put(out, segment.Type, 4);
    if (wide) Put(out, 5, 4);  // p_flags
    Put(out, at, wide ? 8 : 4);
    Put(out, segment.VirtualAddress, wide ? 8 : 4);
    Put(out, segment.PhysicalAddress, wide ? 8 : 4);
    Put(out, size, wide ? 8 : 4);
    Put(out, size, wide ? 8 : 4);  // p_memsz
    if (!wide) Put(out, 5, 4);
    Put(out, 1, wide ? 8 : 4);  // p_align
    offset += segment.Bytes.size();
  }
  for (const ElfSegment& segment : layout.Segments) {
    out.insert(out.end(), segment.Bytes.begin(), segment.Bytes.end());
  }
  return out;
}

// Links `data` into an ELF file at `elf` with ld: its bytes at physical address `physical`,
// run from virtual address `virtual_`, and three bytes 01 02 03 in a segment of their own at
// physical address `pagePhysical`. False when ld is missing or fails.
inline bool LinkElf(const std::string& ld, const std::filesystem::path& folder,
                    const std::vector<uint8_t>& data, uint32_t physical, uint32_t virtual_,
                    uint32_t pagePhysical, const std::filesystem::path& elf,
                    const std::string& format = "elf32-i386") {
  if (ld.empty() || !std::filesystem::exists(ld)) return false;
  const std::filesystem::path input = folder / "data.bin";
  const std::filesystem::path script = folder / "link.ld";
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  char text[512];
  std::snprintf(text, sizeof text,
                "PHDRS { app PT_LOAD; page PT_LOAD; }\n"
                "SECTIONS {\n"
                "  .text 0x%X : AT(0x%X) { *(.data) } :app\n"
                "  .page 0x%X : AT(0x%X) { BYTE(1) BYTE(2) BYTE(3) } :page\n"
                "  /DISCARD/ : { *(*) }\n"
                "}\n",
                virtual_, physical, virtual_ + 0x100000, pagePhysical);
  std::ofstream(script) << text;
  const std::string command = ld + " --oformat " + format + " -T " + script.string() +
                              " -b binary " + input.string() + " -o " + elf.string() +
                              " 2>/dev/null";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(elf);
}
