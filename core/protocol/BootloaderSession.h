#pragma once
// The bootloader conversation of one download: the query, the memory map it returns, the erase,
// the program phase and the verify phase. Plain C++: the window supplies the report writer and
// the progress bars through the virtual hooks.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/image/MemoryMap.h"
#include "core/protocol/ReadBackPlan.h"
#include "core/protocol/Reports.h"

enum MapResult { mrReady, mrInvalid, mrAllocationFailed };
enum VerifyResult { vrPending, vrComplete, vrMismatch };
// psMore: the phase has reports left to write; psWriteFailed: a report did not go out.
enum ProgramStep { psDone, psMore, psWriteFailed };

class BootloaderSession : public MemoryMap {
 public:
  virtual ~BootloaderSession() = default;

  uint8_t ByteInAddress = 0;  // byte within its address unit while packing, 1-based
  uint8_t CurrentRegion = 0;
  uint32_t CurrentAddress = 0;  // next read-back block to request or skip

  // Starts counting regions afresh and writes the query.
  void SendQuery();

  // The memory-map step for a query reply. mrInvalid: a map the phases cannot work with (see
  // IsUsableMemoryMap); nothing was changed or allocated. mrAllocationFailed: the map was taken
  // but the buffers could not be allocated; all are released. mrReady: blank buffers, one per
  // region, ready for the HEX reader.
  MapResult ApplyQueryReply(std::span<const uint8_t, ReportSize> reply);

  // The erase, then a query whose reply tells that the erase is over.
  void SendErase();

  // Writes every program and program-end report of every region but those of type 3, calling
  // SetProgramPosition before each packet. Leaves CurrentRegion past the last region. Stops at a
  // write that fails: psWriteFailed.
  ProgramStep ProgramRegions();

  // The program phase a slice at a time, so that a caller on an event loop can hear other
  // events between slices: StartProgram sets it at its first report; ContinueProgram writes the
  // next reports, as ProgramRegions does, until the phase is over (psDone), a write fails
  // (psWriteFailed) or `until` has come after a report (psMore: call again to go on).
  void StartProgram();
  ProgramStep ContinueProgram(std::chrono::steady_clock::time_point until);

  // A write of this session failed since the last SendQuery: the device did not get a report.
  bool WriteFailed() const { return WriteFailure; }

  // The program reports ProgramRegions would write for each region from the buffers as they
  // stand (0 for a region of type 3), counted without writing any.
  std::array<uint64_t, RegionSlots> CountProgramReports();
  // The same count a slice at a time, for a caller that hands its thread back between slices:
  // StartCountingProgramReports, then CountProgramReportsUntil until it gives the counts (none:
  // `until` came first, call again). The program cursor is as it was after each call; the
  // buffers must not change meanwhile.
  void StartCountingProgramReports();
  std::optional<std::array<uint64_t, RegionSlots>> CountProgramReportsUntil(
      std::chrono::steady_clock::time_point until);

  // Writes the read-back request for CurrentAddress in region CurrentRegion, if that address lies
  // in the region, and advances CurrentAddress by one block. See WriteFailed.
  void RequestReadBack();
  // The block of the last read-back request.
  const ReadBackBlock& RequestedBlock() const { return Requested; }

  // Blocks the download's verify reads after its own sweep (rsDownloadVerify): those of the bytes
  // placed besides the file (PlaceImageAdditions), in sweep order; the sweep's own are skipped.
  // Set once the image is placed; every new map clears it.
  std::vector<ReadBackBlock> AddedVerifyBlocks;

  // Requests the verify's first block: region 0's first, or, when region 0 has none, the first
  // of AddedVerifyBlocks. False, with nothing written, when there is no block to read at all.
  bool StartVerify();

  // Compares one read-back reply with the image of region CurrentRegion, then requests the next
  // block the download's verify reads (rsDownloadVerify, then AddedVerifyBlocks), skipping the
  // others. vrComplete once every requested block has matched and none is left; vrMismatch when
  // the reply differs from the image or does not answer the request.
  VerifyResult HandleReadBackReply(std::span<const uint8_t, ReportSize> reply);

  // The comparison before an erase, over rsDownloadResult: requests the first block of the first
  // region the program phase writes. False, with nothing written, when no such region has a block.
  bool StartCompare();
  // Compares one reply with the image, as HandleReadBackReply does, then requests the next
  // block of the sweep. vrComplete once every block has matched; vrMismatch at the first that
  // does not.
  VerifyResult HandleCompareReply(std::span<const uint8_t, ReportSize> reply);

  // Address units per read-back block.
  uint32_t UnitsPerBlock() const { return ::UnitsPerBlock(*this); }

 protected:
  // Sends one report; false when it did not go out (the device failed or is gone).
  virtual bool WriteReport(const Report& report) = 0;
  virtual void SetProgramPosition(int /*position*/) {}
  virtual void SetVerifyPosition(int /*position*/) {}

 private:
  // Writes `report`; a failure is kept for WriteFailed. False when it failed.
  bool Send(const Report& report);
  // Moves the program cursor to the next region from CurrentRegion on that the phase writes;
  // false when none is left.
  bool EnterProgramRegion();
  // One packet of the region under the cursor, or its region-end report; false when a write
  // failed.
  bool ProgramNextPacket();
  // The program phase's writes: counted instead while CountProgramReports runs.
  bool SendProgramReport(const Report& report);
  bool ReplyMatchesImage(std::span<const uint8_t, ReportSize> reply) const;
  // Requests `block`, if there is one.
  bool RequestFrom(const std::optional<ReadBackBlock>& block);
  // Requests the next of AddedVerifyBlocks that the sweep itself does not read; false when none
  // is left.
  bool RequestNextAddedBlock();

  // The block the outstanding read-back request asked for.
  ReadBackBlock Requested{};
  // The verify is past its sweep of region 0: the next of AddedVerifyBlocks to request.
  std::optional<size_t> NextAddedBlock;
  std::array<uint64_t, RegionSlots>* ProgramCounts = nullptr;
  bool WriteFailure = false;
  // Where the program phase stands between slices (CurrentRegion and ByteInAddress with it).
  struct {
    // One buffer for the whole phase: the region-end program-end resends what it last held.
    Report Buffer{};
    bool InRegion = false;
    uint64_t PacketAddress = 0;
    size_t Position = 0;
    bool Gap = false;
  } Program;
  // A count in slices: its counts and its own cursor between them.
  struct {
    std::array<uint64_t, RegionSlots> Counts{};
    decltype(Program) Cursor{};
    uint8_t Region = 0;
    uint8_t ByteInAddress = 1;
  } Counting;
};

// Progress of `address` towards `end`, in percent, truncated; exact for any 32-bit values.
inline int ProgressPercent(uint64_t address, uint64_t end) {
  return end == 0 ? 0 : static_cast<int>(address * 100 / end);
}
