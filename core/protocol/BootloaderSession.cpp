/*
 * Runs the device conversation: query, erase, program, then read-back checks, with failed writes
 * recorded in one place. The query reply fills the inherited memory map and its buffers, which the
 * later phases walk, so it has to be applied first. Programming and counting share one loop;
 * counting swaps in its own cursor and diverts the writes. Verify and compare are driven by
 * replies: each is checked against the block last requested, and a match triggers the next
 * request. The phases share CurrentRegion, so each begins with its own start call.
 */
#include "core/protocol/BootloaderSession.h"

#include <algorithm>

#include "core/protocol/ReadBackCompare.h"
#include "core/protocol/ReadBackPlan.h"

void BootloaderSession::SendQuery() {
  RegionCount = 0;
  WriteFailure = false;
  Send(CommandReport(bcQuery));
}

MapResult BootloaderSession::ApplyQueryReply(std::span<const uint8_t, ReportSize> reply) {
  const QueryReply decoded = DecodeQueryReply(reply);
  if (!IsUsableMemoryMap(decoded)) return mrInvalid;

  BytesPerAddress = decoded.BytesPerAddress;
  BytesPerPacket = decoded.BytesPerPacket;
  // Counted from zero for every reply, so that only entries this reply filled are ever valid.
  RegionCount = decoded.RegionCount;
  AddedVerifyBlocks.clear();
  NextAddedBlock.reset();
  // Slots past RegionCount keep the entries of an earlier map, so every walk over Regions has to
  // stop at RegionCount.
  std::copy_n(decoded.Regions.begin(), decoded.RegionCount, Regions.begin());
  return AllocateRegionBuffers() ? mrReady : mrAllocationFailed;
}

void BootloaderSession::SendErase() {
  Report report = CommandReport(bcErase);
  if (!Send(report)) return;
  report[CommandByte] = bcQuery;
  Send(report);
}

ProgramStep BootloaderSession::ProgramRegions() {
  StartProgram();
  return ContinueProgram(std::chrono::steady_clock::time_point::max());
}

void BootloaderSession::StartProgram() {
  Program = {};
  CurrentRegion = 0;
}

ProgramStep BootloaderSession::ContinueProgram(std::chrono::steady_clock::time_point until) {
  // With no deadline the clock is never read, and psMore cannot be returned.
  const bool timed = until != std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (!Program.InRegion && !EnterProgramRegion()) return psDone;
    if (!ProgramNextPacket()) return psWriteFailed;
    // Tested after the packet, so a call whose deadline has already passed still advances by one.
    // A skipped blank packet counts as that step, so a slice may write nothing.
    if (timed && std::chrono::steady_clock::now() >= until) return psMore;
  }
}

bool BootloaderSession::EnterProgramRegion() {
  // The search starts at CurrentRegion itself; ProgramNextPacket has already stepped past a
  // finished region.
  for (; CurrentRegion < RegionCount; ++CurrentRegion) {
    const MemoryRegion& region = Regions[CurrentRegion];
    if (region.RegionType == ExcludedRegionType) continue;
    // No buffer: nothing to send.
    if (GetRegionBuffer(CurrentRegion).size() < uint64_t{region.Length} * BytesPerAddress) continue;
    Program.InRegion = true;
    Program.PacketAddress = region.StartAddress;
    Program.Position = 0;
    Program.Gap = false;
    ByteInAddress = 1;
    return true;
  }
  return false;
}

bool BootloaderSession::ProgramNextPacket() {
  const MemoryRegion& region = Regions[CurrentRegion];
  const uint64_t end = RegionEnd(region);
  Report& report = Program.Buffer;
  if (Program.PacketAddress >= end) {
    // Only these two bytes change; the rest of the region-end report is whatever packet was
    // assembled last.
    report[0] = 0;
    report[CommandByte] = bcProgramEnd;
    Program.InRegion = false;
    const bool sent = SendProgramReport(report);
    // Steps on even when the write failed; the result was taken beforehand.
    ++CurrentRegion;
    return sent;
  }
  const std::span<const uint8_t> image = GetRegionBuffer(CurrentRegion);
  uint64_t& packetAddress = Program.PacketAddress;
  size_t& position = Program.Position;
  // A count leaves the progress display alone. The percentage is of the absolute end address: a
  // region from 0x1000 to 0x2000 starts at 50.
  if (ProgramCounts == nullptr) SetProgramPosition(ProgressPercent(packetAddress, end));
  const auto packetStart = static_cast<uint32_t>(packetAddress);
  const size_t first = position;
  bool blank = true;
  // The packet ends at BytesPerPacket bytes or at the region end, whichever comes first: 70 bytes
  // in packets of 56 go as 56 and 14. ByteInAddress carries over between packets.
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
  // Assembled before the blank test, so a skipped packet also ends up in the buffer that the
  // region-end report reuses.
  AssembleProgramReport(report, packetStart, image.subspan(first, position - first));
  if (blank) {
    Program.Gap = true;
    return true;
  }
  // Skipped packets break the run of addresses, so a program-end goes out before the next data:
  // data, blank, blank, data becomes data, end, data, end. It is a separate report because the
  // buffer already holds the packet to send next.
  if (Program.Gap) {
    Program.Gap = false;
    if (!SendProgramReport(CommandReport(bcProgramEnd))) return false;
  }
  return SendProgramReport(report);
}

bool BootloaderSession::SendProgramReport(const Report& report) {
  if (ProgramCounts == nullptr) return Send(report);
  // Program-end reports pass through uncounted. Nothing is written while counting, so a count
  // cannot end in psWriteFailed.
  if (report[CommandByte] == bcProgram && CurrentRegion < RegionSlots) {
    ++(*ProgramCounts)[CurrentRegion];
  }
  return true;
}

bool BootloaderSession::Send(const Report& report) {
  if (WriteReport(report)) return true;
  WriteFailure = true;
  return false;
}

std::array<uint64_t, RegionSlots> BootloaderSession::CountProgramReports() {
  StartCountingProgramReports();
  // Dereferencing is sound because a run without a deadline ends only in psDone here.
  return *CountProgramReportsUntil(std::chrono::steady_clock::time_point::max());
}

void BootloaderSession::StartCountingProgramReports() {
  Counting.Counts = {};
  Counting.Cursor = {};
  Counting.Region = 0;
  Counting.ByteInAddress = ByteInAddress;
}

std::optional<std::array<uint64_t, RegionSlots>> BootloaderSession::CountProgramReportsUntil(
    std::chrono::steady_clock::time_point until) {
  // The count walks the program phase on a cursor of its own: the phase's is put back after.
  const uint8_t region = CurrentRegion;
  const uint8_t byte = ByteInAddress;
  const auto program = Program;
  Program = Counting.Cursor;
  CurrentRegion = Counting.Region;
  ByteInAddress = Counting.ByteInAddress;
  ProgramCounts = &Counting.Counts;
  const ProgramStep step = ContinueProgram(until);
  // Cleared before returning, or the real program phase would count its reports instead of writing
  // them.
  ProgramCounts = nullptr;
  Counting.Cursor = Program;
  Counting.Region = CurrentRegion;
  Counting.ByteInAddress = ByteInAddress;
  CurrentRegion = region;
  ByteInAddress = byte;
  Program = program;
  if (step == psMore) return std::nullopt;
  return Counting.Counts;
}

void BootloaderSession::RequestReadBack() {
  const std::optional<ReadBackBlock> block = BlockAt(*this, CurrentRegion, CurrentAddress);
  if (!block) return;
  // Kept for checking the reply, because CurrentAddress is moved one block ahead below, whether or
  // not the write succeeds.
  Requested = *block;
  Send(ReadBackRequest(block->Address, block->Count));
  CurrentAddress += UnitsPerBlock();
}

bool BootloaderSession::StartVerify() {
  NextAddedBlock.reset();
  CurrentRegion = 0;
  CurrentAddress = Regions[0].StartAddress;
  if (BlockAt(*this, 0, CurrentAddress)) {
    RequestReadBack();
    return true;
  }
  // A set NextAddedBlock marks the sweep as over; from then on HandleReadBackReply takes blocks
  // only from the added list.
  NextAddedBlock = 0;
  return RequestNextAddedBlock();
}

bool BootloaderSession::RequestNextAddedBlock() {
  while (NextAddedBlock && *NextAddedBlock < AddedVerifyBlocks.size()) {
    // The index moves on before the scope test, so a skipped entry is not looked at again.
    const ReadBackBlock& block = AddedVerifyBlocks[(*NextAddedBlock)++];
    // Read by the sweep already, and matched.
    if (ScopeReads(*this, rsDownloadVerify, block)) continue;
    return RequestFrom(block);
  }
  return false;
}

VerifyResult BootloaderSession::HandleReadBackReply(std::span<const uint8_t, ReportSize> reply) {
  if (!ReplyMatchesImage(reply)) return vrMismatch;
  if (NextAddedBlock) return RequestNextAddedBlock() ? vrPending : vrComplete;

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
  NextAddedBlock = 0;
  return RequestNextAddedBlock() ? vrPending : vrComplete;
}

bool BootloaderSession::RequestFrom(const std::optional<ReadBackBlock>& block) {
  // True means a block was found, not that its request went out; WriteFailed tells that.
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
  // The next block is found from Requested rather than from CurrentAddress, which is already past
  // it.
  return RequestFrom(NextReadBackBlock(*this, rsDownloadResult, Requested)) ? vrPending
                                                                            : vrComplete;
}

bool BootloaderSession::ReplyMatchesImage(std::span<const uint8_t, ReportSize> reply) const {
  // The reply is matched to the request first, so a report for another block counts as a mismatch
  // without its data being compared.
  return ReplyAnswers(reply, Requested) &&
         !FirstReplyDifference(reply, *this, Requested).has_value();
}
