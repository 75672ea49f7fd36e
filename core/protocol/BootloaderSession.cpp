/*
 * Runs the device conversation as a state machine driven by replies: each step writes a report
 * through WriteReport, and the owner passes the matching reply back in. A usable query reply sets
 * the packet geometry and allocates blank buffers, which must be filled with the image before
 * programming or verifying. Programming walks all regions in one call, while reading back keeps
 * one request outstanding at a time. CurrentRegion and CurrentAddress carry the position between
 * replies, and the expected address and count tie each reply to its request.
 */
#include "core/protocol/BootloaderSession.h"

#include <algorithm>

#include "core/protocol/ReadBackCompare.h"

void BootloaderSession::SendQuery() {
  // With no regions counted, the program and compare loops find nothing to do until a usable reply
  // has been applied.
  RegionCount = 0;
  WriteReport(CommandReport(bcQuery));
}

MapResult BootloaderSession::ApplyQueryReply(std::span<const uint8_t, ReportSize> reply) {
  const QueryReply decoded = DecodeQueryReply(reply);
  if (!IsUsableMemoryMap(decoded)) return mrInvalid;

  BytesPerAddress = decoded.BytesPerAddress;
  BytesPerPacket = decoded.BytesPerPacket;
  // Counted from zero for every reply, so that only entries this reply filled are ever valid.
  RegionCount = decoded.RegionCount;
  // A reply yields at most four regions, so the copy fits the six slots; slots past RegionCount
  // may keep older entries.
  std::copy_n(decoded.Regions.begin(), decoded.RegionCount, Regions.begin());
  return AllocateRegionBuffers() ? mrReady : mrAllocationFailed;
}

void BootloaderSession::SendErase() {
  Report report = CommandReport(bcErase);
  WriteReport(report);
  report[CommandByte] = bcQuery;
  WriteReport(report);
}

void BootloaderSession::ProgramRegions() {
  // One buffer for the whole phase: the region-end program-end resends what it last held.
  Report report{};
  // The loop runs on the member because SendProgramReport uses CurrentRegion to choose the
  // counter.
  for (CurrentRegion = 0; CurrentRegion < RegionCount; ++CurrentRegion) {
    const MemoryRegion& region = Regions[CurrentRegion];
    if (region.RegionType == ExcludedRegionType) continue;
    ProgramRegion(region, GetRegionBuffer(CurrentRegion), report);
  }
}

void BootloaderSession::ProgramRegion(const MemoryRegion& region, std::span<const uint8_t> image,
                                      Report& report) {
  const uint64_t end = RegionEnd(region);
  if (image.size() < uint64_t{region.Length} * BytesPerAddress)
    return;  // no buffer: nothing to send

  uint64_t packetAddress = region.StartAddress;
  size_t position = 0;
  bool gap = false;
  ByteInAddress = 1;
  while (packetAddress < end) {
    if (ProgramCounts == nullptr) SetProgramPosition(ProgressPercent(packetAddress, end));
    // The cast loses nothing for an accepted map: IsUsableMemoryMap keeps every region's end below
    // 2^32.
    const auto packetStart = static_cast<uint32_t>(packetAddress);
    const size_t first = position;
    bool blank = true;
    // Packs one packet, byte by byte. With 56 bytes per packet and two per unit it covers 28
    // units; the last packet is shorter when the region ends first.
    while (position - first < BytesPerPacket && packetAddress < end) {
      // The second byte of an odd unit is a pad byte with two bytes per unit: never data.
      const bool padByte = BytesPerAddress == 2 && (packetAddress & 1) != 0 && ByteInAddress == 2;
      if (image[position++] != 0xFF && !padByte) blank = false;
      if (ByteInAddress == BytesPerAddress) {
        ++packetAddress;
        ByteInAddress = 1;
      } else {
        ++ByteInAddress;
      }
    }
    // Assembled before the blank test, so that the closing program-end carries the region's last
    // packet even when that packet was blank and not sent.
    AssembleProgramReport(report, packetStart, image.subspan(first, position - first));
    if (blank) {
      gap = true;
      continue;
    }
    // A run of blank packets, however long, costs one bare program-end, sent just before the next
    // packet with data. Blank packets at the end of the region cause none here.
    if (gap) {
      SendProgramReport(CommandReport(bcProgramEnd));
      gap = false;
    }
    SendProgramReport(report);
  }
  // Only the report ID and command are rewritten; address, count and data stay as the last packet
  // left them.
  report[0] = 0;
  report[CommandByte] = bcProgramEnd;
  SendProgramReport(report);
}

void BootloaderSession::SendProgramReport(const Report& report) {
  if (ProgramCounts == nullptr) {
    WriteReport(report);
  } else if (report[CommandByte] == bcProgram && CurrentRegion < RegionSlots) {
    ++(*ProgramCounts)[CurrentRegion];
  }
}

// Runs the real program phase with ProgramCounts set, which turns writes into counting and keeps
// the progress hook quiet, so the counts follow the same blank-skipping rules. The pointer must be
// cleared again because it refers to a local, and the position members are restored because the
// walk moves them.
std::array<uint64_t, RegionSlots> BootloaderSession::CountProgramReports() {
  std::array<uint64_t, RegionSlots> counts{};
  const uint8_t region = CurrentRegion;
  const uint8_t byte = ByteInAddress;
  ProgramCounts = &counts;
  ProgramRegions();
  ProgramCounts = nullptr;
  CurrentRegion = region;
  ByteInAddress = byte;
  return counts;
}

void BootloaderSession::RequestReadBack() {
  const MemoryRegion& region = Regions[CurrentRegion];
  const uint64_t end = RegionEnd(region);
  if (CurrentAddress >= end) return;

  const uint32_t units = UnitsPerBlock();
  uint64_t count = BytesPerPacket;
  // Example: 56 bytes per packet, two per unit, region end 0x100 and CurrentAddress 0xFC. The
  // block of 28 units overshoots by 24 units, or 48 bytes, so 8 bytes are requested.
  if (CurrentAddress + uint64_t{units} > end) {
    // Ask only for the bytes of the block that lie inside the region, in whole units.
    count -= (CurrentAddress + uint64_t{units} - end) * BytesPerAddress;
    while (count % BytesPerAddress != 0) ++count;
  }
  ExpectedReplyAddress = CurrentAddress;
  ExpectedReplyCount = static_cast<uint8_t>(count);
  WriteReport(ReadBackRequest(CurrentAddress, ExpectedReplyCount));
  // Advances a full block even after a short request, so the address may pass the region's end;
  // the callers therefore test with >=. The margin IsUsableMemoryMap demands above each region
  // keeps this sum within 32 bits.
  CurrentAddress += units;
}

VerifyResult BootloaderSession::HandleReadBackReply(std::span<const uint8_t, ReportSize> reply) {
  // The comparison relies on CurrentRegion still being the region of the outstanding request, so
  // it comes before any move. CurrentAddress already lies one block past the bytes being compared.
  if (!ReplyMatchesImage(reply)) return vrMismatch;

  const MemoryRegion& region = Regions[CurrentRegion];
  const uint64_t end = RegionEnd(region);
  if (CurrentAddress >= end) return vrComplete;

  // Blank blocks cost no report: skip them here, one progress step each.
  const uint64_t imageBytes = uint64_t{region.Length} * BytesPerAddress;
  uint64_t offset = (uint64_t{CurrentAddress} - region.StartAddress) * BytesPerAddress;
  for (;;) {
    if (BlockHoldsData(offset, imageBytes)) {
      RequestReadBack();
      // Read after RequestReadBack has advanced CurrentAddress, so the progress includes the block
      // just requested.
      SetVerifyPosition(ProgressPercent(CurrentAddress, end));
      return vrPending;
    }
    CurrentAddress += UnitsPerBlock();
    SetVerifyPosition(ProgressPercent(CurrentAddress, end));
    if (CurrentAddress >= end) return vrComplete;
    offset += BytesPerPacket;
  }
}

bool BootloaderSession::NextComparedRegion(uint8_t from) {
  for (uint8_t index = from; index < RegionCount && index < RegionSlots; ++index) {
    const MemoryRegion& region = Regions[index];
    // A region of length 0 has no block to request; stopping on it would leave the comparison
    // waiting for a reply that was never asked for.
    if (region.RegionType == ExcludedRegionType || region.Length == 0) continue;
    CurrentRegion = index;
    CurrentAddress = region.StartAddress;
    return true;
  }
  return false;
}

bool BootloaderSession::StartCompare() {
  if (UnitsPerBlock() == 0 || !NextComparedRegion(0)) return false;
  RequestReadBack();
  return true;
}

VerifyResult BootloaderSession::HandleCompareReply(std::span<const uint8_t, ReportSize> reply) {
  if (!ReplyMatchesImage(reply)) return vrMismatch;
  // The region has to change before the next request, since RequestReadBack writes nothing once
  // CurrentAddress has reached the region's end.
  if (CurrentAddress >= RegionEnd(Regions[CurrentRegion]) &&
      !NextComparedRegion(static_cast<uint8_t>(CurrentRegion + 1))) {
    return vrComplete;
  }
  RequestReadBack();
  return vrPending;
}

bool BootloaderSession::BlockHoldsData(uint64_t offset, uint64_t imageBytes) const {
  const std::span<const uint8_t> image = GetRegionBuffer(CurrentRegion);
  // Stops at the block's end, the region's end or the buffer's end, whichever comes first, which
  // keeps the spare unit out when `imageBytes` is the region's size.
  const uint64_t last = std::min({offset + BytesPerPacket, imageBytes, uint64_t{image.size()}});
  for (uint64_t at = offset; at < last; ++at) {
    // Every fourth byte of a block may be a pad byte: it never makes a block worth reading.
    if (!IsPadPosition(at - offset) && image[at] != 0xFF) return true;
  }
  return false;
}

bool BootloaderSession::ReplyMatchesImage(std::span<const uint8_t, ReportSize> reply) const {
  const ReadBackReply decoded = DecodeReadBackReply(reply);
  // A reply must answer the block asked for and fit both the report and the region's image.
  if (decoded.Address != ExpectedReplyAddress || decoded.Count != ExpectedReplyCount) return false;
  if (decoded.Count > BytesPerPacket) return false;
  const MemoryRegion& region = Regions[CurrentRegion];
  if (decoded.Address < region.StartAddress) return false;
  const uint64_t first = (uint64_t{decoded.Address} - region.StartAddress) * BytesPerAddress;
  const std::span<const uint8_t> image = GetRegionBuffer(CurrentRegion);
  const uint64_t imageBytes =
      std::min<uint64_t>(uint64_t{region.Length} * BytesPerAddress, image.size());
  if (first + decoded.Count > imageBytes) return false;

  // A short block's data start where a full packet's do: with 56 bytes per packet and a count of
  // 8, bytes 9 to 16 are compared.
  const size_t data = PacketDataByte(BytesPerPacket);
  return !FirstBlockDifference(decoded.Address, reply.subspan(data, decoded.Count),
                               image.subspan(first, decoded.Count), BytesPerAddress);
}
