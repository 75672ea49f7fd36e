#include "core/protocol/BootloaderSession.h"

#include <algorithm>

#include "core/protocol/ReadBackCompare.h"
#include "core/protocol/ReadBackPlan.h"

void BootloaderSession::SendQuery() {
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
    const auto packetStart = static_cast<uint32_t>(packetAddress);
    const size_t first = position;
    bool blank = true;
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
    AssembleProgramReport(report, packetStart, image.subspan(first, position - first));
    if (blank) {
      gap = true;
      continue;
    }
    if (gap) {
      SendProgramReport(CommandReport(bcProgramEnd));
      gap = false;
    }
    SendProgramReport(report);
  }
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
  const std::optional<ReadBackBlock> block = BlockAt(*this, CurrentRegion, CurrentAddress);
  if (!block) return;
  Requested = *block;
  WriteReport(ReadBackRequest(block->Address, block->Count));
  CurrentAddress += UnitsPerBlock();
}

VerifyResult BootloaderSession::HandleReadBackReply(std::span<const uint8_t, ReportSize> reply) {
  if (!ReplyMatchesImage(reply)) return vrMismatch;

  const uint64_t end = RegionEnd(Regions[CurrentRegion]);
  // Blocks the verify does not read cost no report: skipped here, one progress step each.
  for (std::optional<ReadBackBlock> block = BlockAt(*this, CurrentRegion, CurrentAddress); block;
       block = BlockAt(*this, CurrentRegion, CurrentAddress)) {
    if (ScopeReads(*this, rsDownloadVerify, *block)) {
      RequestReadBack();
      SetVerifyPosition(ProgressPercent(CurrentAddress, end));
      return vrPending;
    }
    CurrentAddress += UnitsPerBlock();
    SetVerifyPosition(ProgressPercent(CurrentAddress, end));
  }
  return vrComplete;
}

bool BootloaderSession::RequestFrom(const std::optional<ReadBackBlock>& block) {
  if (!block) return false;
  CurrentRegion = block->Region;
  CurrentAddress = block->Address;
  RequestReadBack();
  return true;
}

bool BootloaderSession::StartCompare() {
  return RequestFrom(FirstReadBackBlock(*this, rsDownloadResult));
}

VerifyResult BootloaderSession::HandleCompareReply(std::span<const uint8_t, ReportSize> reply) {
  if (!ReplyMatchesImage(reply)) return vrMismatch;
  return RequestFrom(NextReadBackBlock(*this, rsDownloadResult, Requested)) ? vrPending
                                                                            : vrComplete;
}

bool BootloaderSession::ReplyMatchesImage(std::span<const uint8_t, ReportSize> reply) const {
  return ReplyAnswers(reply, Requested) &&
         !FirstReplyDifference(reply, *this, Requested).has_value();
}
