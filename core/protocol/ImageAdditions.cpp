#include "core/protocol/ImageAdditions.h"

#include <algorithm>
#include <limits>

#include "core/image/HexFile.h"

namespace {

// Buffer bytes [Begin, End) of region Region.
struct BufferSpan {
  uint8_t Region = 0;
  uint64_t Begin = 0;
  uint64_t End = 0;
};

// Collects where a placement wrote.
class WrittenSpans final : public HexLoadObserver {
 public:
  void DataRecord(uint64_t /*byteCount*/) override {}
  void BytesWritten(uint8_t region, uint64_t offset, uint64_t count) override {
    if (count > 0) Spans.push_back({region, offset, offset + count});
  }
  std::vector<BufferSpan> Spans;
};

// A HEX record holds at most this many bytes; a long addition is placed as several.
constexpr uint64_t MaxRecordBytes = std::numeric_limits<uint16_t>::max();
// HEX byte addresses are 32 bits: no file, and no addition, reaches past them.
constexpr uint64_t HexAddressSpace = uint64_t{1} << 32;

// The region whose HEX byte addresses hold `byteAddress`, if one with a buffer does.
std::optional<uint8_t> RegionOfByte(const MemoryMap& map, uint64_t byteAddress) {
  for (uint8_t index = 0; index < map.RegionCount && index < RegionSlots; ++index) {
    const MemoryRegion& region = map.Regions[index];
    if (map.GetRegionBuffer(index).empty()) continue;
    const uint64_t begin = uint64_t{region.StartAddress} * map.BytesPerAddress;
    const uint64_t end = RegionEnd(region) * map.BytesPerAddress;
    if (byteAddress >= begin && byteAddress < end) return index;
  }
  return std::nullopt;
}

uint64_t DeviceAddressOf(const MemoryMap& map, uint8_t region, uint64_t offset) {
  return map.Regions[region].StartAddress + offset / map.BytesPerAddress;
}

// The first byte of `wanted` that none of `spans` (of the same region) covers; none when all are.
std::optional<uint64_t> FirstUncovered(const BufferSpan& wanted, std::vector<BufferSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const BufferSpan& a, const BufferSpan& b) { return a.Begin < b.Begin; });
  uint64_t at = wanted.Begin;
  for (const BufferSpan& span : spans) {
    if (span.Region != wanted.Region || span.End <= at) continue;
    if (span.Begin > at) break;
    at = span.End;
    if (at >= wanted.End) return std::nullopt;
  }
  return at < wanted.End ? std::optional<uint64_t>(at) : std::nullopt;
}

// The buffer bytes that `byteCount` bytes from device address `address` belong to, one span per
// region, as a HEX file's data for those addresses would land; or the refusal of the first byte
// that lies where no download programs.
struct AdditionSpans {
  std::vector<BufferSpan> Own;
  std::vector<uint64_t> ByteAddresses;  // the HEX byte address each span starts at
  std::optional<AdditionRefusal> Refusal;
};

AdditionSpans SpansOf(const MemoryMap& map, const std::string& source, uint64_t address,
                      uint64_t byteCount) {
  AdditionSpans out;
  const uint64_t bytesPerAddress = map.BytesPerAddress;
  const uint64_t first = address * bytesPerAddress;
  const uint64_t end = first + byteCount;
  const auto refuse = [&](AdditionFault fault, uint64_t byteAddress) {
    out.Refusal = AdditionRefusal{source, fault, byteAddress / bytesPerAddress};
    return out;
  };
  for (uint64_t at = first; at < end;) {
    const std::optional<uint8_t> region = at < HexAddressSpace ? RegionOfByte(map, at) : std::nullopt;
    if (!region) return refuse(afOutsideRegions, at);
    const MemoryRegion& entry = map.Regions[*region];
    if (entry.RegionType == ExcludedRegionType) return refuse(afExcludedRegion, at);
    const uint64_t begin = uint64_t{entry.StartAddress} * bytesPerAddress;
    const uint64_t pieceEnd =
        std::min({end, RegionEnd(entry) * bytesPerAddress, at + MaxRecordBytes, HexAddressSpace});
    out.Own.push_back({*region, at - begin, pieceEnd - begin});
    out.ByteAddresses.push_back(at);
    at = pieceEnd;
  }
  return out;
}

// The records that place `addition` as a HEX file's data for its addresses would be placed, one
// region at a time, and the buffer bytes each of its bytes belongs to; or the refusal of a byte
// that lies where no download programs.
struct AdditionRecords {
  HexRecords Records;
  std::vector<BufferSpan> Own;
  std::optional<AdditionRefusal> Refusal;
};

AdditionRecords RecordsOf(const MemoryMap& map, const ImageAddition& addition) {
  AdditionRecords out;
  AdditionSpans spans =
      SpansOf(map, addition.Source, addition.DeviceAddress, addition.Bytes.size());
  if (spans.Refusal) {
    out.Refusal = std::move(spans.Refusal);
    return out;
  }
  const uint64_t first = uint64_t{addition.DeviceAddress} * map.BytesPerAddress;
  out.Records.Bytes = addition.Bytes;
  for (size_t index = 0; index < spans.Own.size(); ++index) {
    const BufferSpan& span = spans.Own[index];
    const uint64_t at = spans.ByteAddresses[index];
    const auto count = static_cast<uint16_t>(span.End - span.Begin);
    out.Records.Records.push_back(
        {static_cast<uint32_t>(at), count, count, static_cast<size_t>(at - first)});
  }
  out.Own = std::move(spans.Own);
  return out;
}

// The read-back blocks that `span`'s bytes lie in, appended to `blocks`.
void AddBlocks(const MemoryMap& map, const BufferSpan& span, std::vector<ReadBackBlock>& blocks) {
  const uint32_t units = UnitsPerBlock(map);
  if (units == 0 || span.End <= span.Begin) return;
  const uint64_t start = map.Regions[span.Region].StartAddress;
  const uint64_t firstUnit = span.Begin / map.BytesPerAddress;
  const uint64_t lastUnit = (span.End - 1) / map.BytesPerAddress;
  for (uint64_t unit = firstUnit / units * units; unit <= lastUnit; unit += units) {
    if (const std::optional<ReadBackBlock> block = BlockAt(map, span.Region, start + unit)) {
      blocks.push_back(*block);
    }
  }
}

}  // namespace

std::optional<AdditionRefusal> AdditionRefusalOf(const MemoryMap& map,
                                                 const ImagePlacement& placement,
                                                 std::span<const ImageAddition> earlier,
                                                 const std::string& source, uint64_t address,
                                                 uint64_t byteCount) {
  if (map.BytesPerAddress == 0 || byteCount == 0) return std::nullopt;
  AdditionSpans spans = SpansOf(map, source, address, byteCount);
  if (spans.Refusal) return spans.Refusal;
  for (const BufferSpan& span : spans.Own) {
    const auto refusal = [&](AdditionFault fault, uint64_t offset,
                             std::optional<std::string> other = std::nullopt) {
      return AdditionRefusal{source, fault, DeviceAddressOf(map, span.Region, offset),
                             std::move(other)};
    };
    for (const ImageAddition& other : earlier) {
      for (const BufferSpan& taken :
           SpansOf(map, other.Source, other.DeviceAddress, other.Bytes.size()).Own) {
        if (taken.Region == span.Region && taken.Begin < span.End && span.Begin < taken.End) {
          return refusal(afOverAddition, std::max(span.Begin, taken.Begin), other.Source);
        }
      }
    }
    if (const std::optional<uint64_t> taken =
            placement.FirstWritten(span.Region, span.Begin, span.End - span.Begin)) {
      return refusal(afOverFile, *taken);
    }
  }
  return std::nullopt;
}

AdditionResult PlaceImageAdditions(MemoryMap& map, ImagePlacement& placement,
                                   std::span<const ImageAddition> additions) {
  AdditionResult result;
  if (map.BytesPerAddress == 0) return result;
  if (!placement.ProgrammedFileBytes) {
    placement.ProgrammedFileBytes = placement.ProgrammedBytes(map);
  }
  struct Placed {
    BufferSpan Span;
    size_t Owner;
  };
  std::vector<Placed> placed;
  for (size_t index = 0; index < additions.size(); ++index) {
    const ImageAddition& addition = additions[index];
    if (addition.Bytes.empty()) continue;
    AdditionRecords records = RecordsOf(map, addition);
    if (records.Refusal) {
      result.Refusal = std::move(records.Refusal);
      result.Blocks.clear();
      return result;
    }
    // The HEX file's own placement, so that an addition lands exactly where the file's data for
    // its addresses would.
    WrittenSpans written;
    PlaceHexRecords(records.Records, map, &written);
    const auto refuse = [&](AdditionFault fault, const BufferSpan& span, uint64_t offset,
                            std::optional<std::string> other = std::nullopt) {
      result.Refusal = AdditionRefusal{addition.Source, fault,
                                       DeviceAddressOf(map, span.Region, offset), std::move(other)};
      result.Blocks.clear();
      return result;
    };
    for (const BufferSpan& own : records.Own) {
      if (const std::optional<uint64_t> kept = FirstUncovered(own, written.Spans)) {
        return refuse(afKeptByLoader, own, *kept);
      }
    }
    // The placement knows the file's bytes and those of the additions before this one: the
    // first byte taken is refused, named by whoever placed it.
    for (const BufferSpan& span : written.Spans) {
      const std::optional<uint64_t> taken =
          placement.FirstWritten(span.Region, span.Begin, span.End - span.Begin);
      if (!taken) continue;
      for (const Placed& earlier : placed) {
        if (earlier.Span.Region == span.Region && earlier.Span.Begin <= *taken &&
            *taken < earlier.Span.End) {
          return refuse(afOverAddition, span, *taken, additions[earlier.Owner].Source);
        }
      }
      return refuse(afOverFile, span, *taken);
    }
    for (const BufferSpan& span : written.Spans) {
      placement.BytesWritten(span.Region, span.Begin, span.End - span.Begin);
      placed.push_back({span, index});
      AddBlocks(map, span, result.Blocks);
    }
  }
  std::sort(result.Blocks.begin(), result.Blocks.end(),
            [](const ReadBackBlock& a, const ReadBackBlock& b) {
              return a.Region != b.Region ? a.Region < b.Region : a.Address < b.Address;
            });
  result.Blocks.erase(std::unique(result.Blocks.begin(), result.Blocks.end()), result.Blocks.end());
  return result;
}
