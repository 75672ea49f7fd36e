// libFuzzer target of the ELF reader: any bytes, read as an ELF file through libelf. What it
// hands back must hold: every record's bytes inside the record list, every address below 4 GiB,
// no two segments over one byte, and a refusal with a reason. AddressSanitizer reports any read
// outside the input (libelf is handed a copy of exactly its bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/image/ElfFile.h"
#include "core/image/ImageCombination.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ElfRecords read = ReadElfRecords(std::span<const uint8_t>(data, size));
  if (!read.Records) {
    if (read.Error.empty()) std::abort();
    return 0;
  }
  const HexRecords& records = *read.Records;
  if (records.Records.empty() || records.Result != hrLoaded) std::abort();
  for (const HexRecords::Record& record : records.Records) {
    if (record.Held != record.ByteCount || record.Held == 0 || record.Held > 16) std::abort();
    if (record.Offset + record.Held > records.Bytes.size()) std::abort();
    if (uint64_t{record.Address} + record.ByteCount > uint64_t{1} << 32) std::abort();
  }
  // The reader refuses overlapping segments, so its records never cross one another: two
  // halves of the list, as two files, never overlap.
  auto first = std::make_shared<HexRecords>();
  auto second = std::make_shared<HexRecords>();
  const size_t half = records.Records.size() / 2;
  first->Records.assign(records.Records.begin(), records.Records.begin() + half);
  second->Records.assign(records.Records.begin() + half, records.Records.end());
  const std::shared_ptr<const HexRecords> halves[] = {first, second};
  if (FindImageOverlap(halves)) std::abort();
  return 0;
}
