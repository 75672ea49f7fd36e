#pragma once
// The bootloader conversation of one download: the query, the memory map it returns, the erase,
// the program phase and the verify phase. Plain C++: the window supplies the report writer and
// the progress bars through the virtual hooks.

#include <array>
#include <cstdint>
#include <span>

#include "core/image/MemoryMap.h"
#include "core/protocol/ReadBackPlan.h"
#include "core/protocol/Reports.h"

enum MapResult { mrReady, mrInvalid, mrAllocationFailed };
enum VerifyResult { vrPending, vrComplete, vrMismatch };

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
  // SetProgramPosition before each packet. Leaves CurrentRegion past the last region.
  void ProgramRegions();

  // The program reports ProgramRegions would write for each region from the buffers as they
  // stand (0 for a region of type 3), counted without writing any.
  std::array<uint64_t, RegionSlots> CountProgramReports();

  // Writes the read-back request for CurrentAddress in region CurrentRegion, if that address lies
  // in the region, and advances CurrentAddress by one block.
  void RequestReadBack();
  // The block of the last read-back request.
  const ReadBackBlock& RequestedBlock() const { return Requested; }

  // Compares one read-back reply with the image of region CurrentRegion, then requests the next
  // block the download's verify reads (rsDownloadVerify), skipping the others. vrComplete once
  // every requested block has matched and none is left; vrMismatch when the reply differs from
  // the image or does not answer the request.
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
  virtual void WriteReport(const Report& report) = 0;
  virtual void SetProgramPosition(int /*position*/) {}
  virtual void SetVerifyPosition(int /*position*/) {}

 private:
  void ProgramRegion(const MemoryRegion& region, std::span<const uint8_t> image, Report& report);
  // The program phase's writes: counted instead while CountProgramReports runs.
  void SendProgramReport(const Report& report);
  bool ReplyMatchesImage(std::span<const uint8_t, ReportSize> reply) const;
  // Requests `block`, if there is one.
  bool RequestFrom(const std::optional<ReadBackBlock>& block);

  // The block the outstanding read-back request asked for.
  ReadBackBlock Requested{};
  std::array<uint64_t, RegionSlots>* ProgramCounts = nullptr;
};

// Progress of `address` towards `end`, in percent, truncated; exact for any 32-bit values.
inline int ProgressPercent(uint64_t address, uint64_t end) {
  return end == 0 ? 0 : static_cast<int>(address * 100 / end);
}
