// The download control: from the "Download Appware" click through the query, the HEX file, the
// erase, the program phase and the verify phase.

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/device/BootloaderSearch.h"
#include "core/form/MainUnit.h"
#include "core/image/HexFile.h"
#include "core/protocol/AwaitedReply.h"
#include "core/protocol/ReadBackPlan.h"

namespace {
constexpr int EraseStartPosition = 10;
constexpr int EraseStepPerTick = 5;
// The program phase writes this long at a time, then lets its loop run what came meanwhile (a
// signal, a click, a paint): short enough that a signal is heard well within 100 ms, long
// enough that the hand-back costs nothing against the reports written in it.
constexpr std::chrono::milliseconds ProgramSlice{20};
// A placement in slices looks at the clock after this many records: a few hundred microseconds
// of placing.
constexpr size_t PlacementStep = 512;
}  // namespace

void TMainForm::DownloadFirmwareButtonClick() {
  HidePhaseIndicators();
  // A program phase still pending from an interrupted download must not run into this one.
  ProgramPending = false;
  ProgramRun.reset();
  EndPlacementRun();
  KeepDone = false;
  Kept.reset();
  if (!DeviceOpen) FindDevice();
  if (DeviceOpen) {
    LoaderState = lsQuery;
    Listener.PhaseStarted(dpQuery);
    SendQuery();
    EndOnFailedWrite();
    return;
  }
  LoaderState = lsIdle;
  if (DeviceSearch.Status == ssSearchFailed) {
    EndDownload(doNotFound, DeviceSearch.Reason);
    return;
  }
  EndDownload(DeviceInUse ? doInUse : doNotFound,
              DeviceInUse ? DeviceInUseText : DeviceNotFoundText);
}

void TMainForm::EndDownload(TDownloadOutcome outcome, const std::string& text,
                            HexLoadResult hexError,
                            const std::optional<VerifyDifference>& difference) {
  // The box first, as the window shows it; then the front end hears how it ended.
  if (ShowsBox(outcome)) Services.ShowError(text);
  Listener.DownloadEnded({outcome, text, hexError, difference});
}

void TMainForm::Timer1Timer() {
  if (EraseRunning) {
    EraseProgressBar.SetPosition(
        std::min(EraseProgressBar.Position() + EraseStepPerTick, TProgressBar::Max));
    Listener.PhaseProgress(dpErase, EraseProgressBar.Position());
  }
  if (ProgramPending) {
    ProgramPending = false;
    ProgramDevice();
  }
}

void TMainForm::HandleDeviceReport() {
  LastDeviceTraffic = std::chrono::steady_clock::now();
  // Each state takes only the reply it waits for: a reply to an interrupted download, or any
  // other stray report, is never taken for it. A read-back for another block is taken: the
  // verify tells it as a difference.
  std::optional<AwaitedReply> awaited;
  switch (LoaderState) {
    case lsQuery:
    case lsErase:
      awaited = AwaitedReply{bcQuery, std::nullopt};
      break;
    case lsVerify:
    case lsCompare:
    case lsKeep:
      awaited = AwaitedReply{bcReadBack, std::nullopt};
      break;
    case lsIdle:
      break;
  }
  switch (ClassifyReply(InReport, InReportLength, awaited)) {
    case rcShort:
      // A short report keeps the tail of the one before it: read as a reply, it would be taken
      // for a map that places nothing or a block that differs, and the file would be blamed.
      if (!WaitingForReply()) return;
      AbandonDownload();
      EndDownload(doShortReply, ShortReportText(InReportLength));
      return;
    case rcStray:
      return;
    case rcAnswer:
      break;
  }
  switch (LoaderState) {
    case lsQuery:
      HandleQueryReply();
      break;
    case lsErase:
      // Once the erase is done the program phase runs in this state: a stray query reply must
      // not start it again.
      if (EraseRunning) HandleEraseDone();
      break;
    case lsVerify:
      HandleReadBackReply();
      break;
    case lsCompare:
      HandleCompareReply();
      break;
    case lsKeep:
      HandleKeepReply();
      break;
    case lsIdle:
      break;
  }
}

void TMainForm::HandleQueryReply() {
  // The buffers are being placed into: a stray map now is no reason to blank them and start over.
  if (PlacementRun) return;
  switch (ApplyQueryReply(InReport)) {
    case mrInvalid:
      LoaderState = lsIdle;
      EndDownload(doInvalidMap, InvalidMemoryMapText);
      return;
    case mrAllocationFailed:
      // The window shows no box for it (the outcome table); a front end that must tell the
      // outcome hears it.
      LoaderState = lsIdle;
      EndDownload(doBuffersUnavailable, BuffersUnavailableText);
      return;
    case mrReady:
      break;
  }
  Listener.MemoryMapReceived(InReport);
  // The front end refused the map (EndDownload): nothing is placed or erased.
  if (LoaderState == lsIdle) return;
  if (Options.EraseOnly) {
    StartErase();
    return;
  }
  if (Options.PlacementSlice && HexFileRecords && !HexFileRecords->TooLong) {
    StartPlacement();
    return;
  }
  if (!LoadHexFile()) {
    RefuseHexFile();
    return;
  }
  if (!PlaceAdditions()) return;
  UsePlacement();
}

bool TMainForm::PlaceAdditions() {
  if (!ImageAdditions || ImageAdditions->empty()) return true;
  AdditionResult result = PlaceImageAdditions(*this, *LastPlacement, *ImageAdditions);
  if (result.Refusal) {
    LoaderState = lsIdle;
    EndDownload(doAdditionRefused, AdditionRefusedText(*result.Refusal, HexFileName));
    return false;
  }
  AddedVerifyBlocks = std::move(result.Blocks);
  return true;
}

void TMainForm::RefuseHexFile() {
  HexFileState = hsRefused;
  DownloadFirmwareButton.Hide();
}

void TMainForm::StartPlacement() {
  LastPlacement = std::make_unique<ImagePlacement>(*this);
  PlacingRecords = HexFileRecords;
  Placer = std::make_unique<HexRecordPlacer>(*PlacingRecords, *this, LastPlacement.get());
  PlacementRun = std::make_shared<bool>(true);
  ContinuePlacement();
}

void TMainForm::ContinuePlacement() {
  const auto until = std::chrono::steady_clock::now() + *Options.PlacementSlice;
  const auto more = [this, until] {
    if (std::chrono::steady_clock::now() < until) return false;
    // Behind what the loop holds already; a download stopped meanwhile finds its run over.
    Services.PostToMainThread([this, run = std::weak_ptr<bool>(PlacementRun)] {
      if (!run.expired()) ContinuePlacement();
    });
    return true;
  };
  // The records, then what the image takes to program and to verify, each as the one-go path
  // works it out.
  if (Placer) {
    while (!Placer->PlaceSome(PlacementStep)) {
      if (more()) return;
    }
    const HexLoadResult result = Placer->Result();
    Placer.reset();
    if (result != hrLoaded) {
      EndPlacementRun();
      EndDownload(doHexError, HexLoadErrorText(result), result);
      RefuseHexFile();
      return;
    }
    if (!PlaceAdditions()) {
      EndPlacementRun();
      return;
    }
    StartCountingProgramReports();
    if (more()) return;
  }
  if (!PlacementReports) {
    PlacementReports = CountProgramReportsUntil(until);
    if (!PlacementReports) {
      more();
      return;
    }
    PlacementReadBacks.emplace(*this, rsDownloadVerify);
    if (more()) return;
  }
  if (!PlacementReadBacks->CountUntil(until)) {
    more();
    return;
  }
  const PlacedImage image = DescribePlacement(*PlacementReports, PlacementReadBacks->Count);
  EndPlacementRun();
  UsePlacement(image);
}

void TMainForm::EndPlacementRun() {
  Placer.reset();
  PlacementReports.reset();
  PlacementReadBacks.reset();
  PlacingRecords.reset();
  PlacementRun.reset();
}

void TMainForm::UsePlacement() {
  UsePlacement(DescribePlacement(CountProgramReports(), ReadBackBlockCount(*this, rsDownloadVerify)));
}

void TMainForm::UsePlacement(const PlacedImage& image) {
  // The kept bytes first: what the listener hears placed, and what is compared, holds them.
  if (!Options.Keep.empty() && !KeepDone && LastPlacement->FileBytesProgrammed(*this) != 0) {
    StartKeep();
    return;
  }
  Listener.ImagePlaced(image);
  // The front end refused what the file placed (EndDownload): nothing is erased.
  if (LoaderState == lsIdle) return;
  // A file for another device, or none at all: erasing would wipe the board for nothing, also
  // when bytes besides it would land.
  if (LastPlacement->FileBytesProgrammed(*this) == 0) {
    LoaderState = lsIdle;
    EndDownload(doNothingToLoad, NothingPlacedText(HexFileName));
    return;
  }
  CompareOrErase();
}

void TMainForm::CompareOrErase() {
  if (Options.CompareFirst && StartCompare()) {
    LoaderState = lsCompare;
    EndOnFailedWrite();
    return;
  }
  StartErase();
}

PlacedImage TMainForm::DescribePlacement(const std::array<uint64_t, RegionSlots>& reports,
                                         uint64_t verifyReadBacks) {
  PlacedImage image;
  for (uint8_t index = 0; index < RegionCount && index < RegionSlots; ++index) {
    image.Regions.push_back({Regions[index], LastPlacement->Placed(index), reports[index]});
    image.ProgramReports += reports[index];
  }
  // The verify's own plan, not region 0's program reports: it also reads a blank first block and
  // leaves out a block whose only data sit in pad positions.
  image.VerifyReadBacks = verifyReadBacks;
  for (const ReadBackBlock& block : AddedVerifyBlocks) {
    if (!ScopeReads(*this, rsDownloadVerify, block)) ++image.VerifyReadBacks;
  }
  return image;
}

void TMainForm::HandleCompareReply() {
  switch (BootloaderSession::HandleCompareReply(InReport)) {
    case vrPending:
      EndOnFailedWrite();
      return;
    case vrComplete:
      LoaderState = lsIdle;
      Listener.PhaseEnded(dpQuery);
      EndDownload(doUnchanged, AlreadyOnDeviceText(HexFileName));
      return;
    case vrMismatch:
      StartErase();
      return;
  }
}

void TMainForm::StartKeep() {
  // Every range goes by the additions' rule before anything is read: the device's map, the
  // file's data and the other additions are known now.
  const std::span<const ImageAddition> earlier =
      ImageAdditions ? std::span<const ImageAddition>(*ImageAdditions)
                     : std::span<const ImageAddition>();
  for (const KeptRange& range : Options.Keep) {
    if (const std::optional<AdditionRefusal> refused = AdditionRefusalOf(
            *this, *LastPlacement, earlier, range.Source, range.Range.Start,
            (range.Range.End - range.Range.Start) * BytesPerAddress)) {
      LoaderState = lsIdle;
      EndDownload(doAdditionRefused, AdditionRefusedText(*refused, HexFileName));
      return;
    }
  }
  Kept = std::make_unique<KeptImage>();
  if (!StartKeptImage(*Kept, *this, Options.Keep)) {
    Kept.reset();
    LoaderState = lsIdle;
    EndDownload(doBuffersUnavailable, BuffersUnavailableText);
    return;
  }
  KeepBlocks = KeptBlocks(*Kept);
  NextKeepBlock = 0;
  LoaderState = lsKeep;
  HandleKeepReply();
}

void TMainForm::HandleKeepReply() {
  if (NextKeepBlock > 0 && !KeepReplyBytes(*Kept, InReport, RequestedBlock())) {
    // A reply for another block or count: the kept bytes are not known, so nothing is erased.
    const ReadBackReply answered = DecodeReadBackReply(InReport);
    LoaderState = lsIdle;
    EndDownload(doLost, "The device answered the read-back of " +
                            DeviceAddressText(answered.Address) + " with " +
                            std::to_string(answered.Count) + " bytes instead of " +
                            std::to_string(RequestedBlock().Count) + ".");
    return;
  }
  if (NextKeepBlock < KeepBlocks.size()) {
    const ReadBackBlock& block = KeepBlocks[NextKeepBlock++];
    CurrentRegion = block.Region;
    CurrentAddress = block.Address;
    RequestReadBack();
    EndOnFailedWrite();
    return;
  }
  UseKeptBytes();
}

void TMainForm::UseKeptBytes() {
  // Saved before anything is erased: a download lost from here on leaves them safe.
  if (const std::optional<std::string> failed = Listener.KeptBytesRead(*Kept)) {
    LoaderState = lsIdle;
    EndDownload(doBackupFailed, *failed);
    return;
  }
  const std::vector<ImageAddition> kept = KeptAdditions(*Kept);
  AdditionResult result = PlaceImageAdditions(*this, *LastPlacement, kept);
  if (result.Refusal) {
    LoaderState = lsIdle;
    EndDownload(doAdditionRefused, AdditionRefusedText(*result.Refusal, HexFileName));
    return;
  }
  // The verify reads the kept bytes' blocks back too, with those of the other additions.
  AddedVerifyBlocks.insert(AddedVerifyBlocks.end(), result.Blocks.begin(), result.Blocks.end());
  std::sort(AddedVerifyBlocks.begin(), AddedVerifyBlocks.end(),
            [](const ReadBackBlock& a, const ReadBackBlock& b) {
              return a.Region != b.Region ? a.Region < b.Region : a.Address < b.Address;
            });
  AddedVerifyBlocks.erase(std::unique(AddedVerifyBlocks.begin(), AddedVerifyBlocks.end()),
                          AddedVerifyBlocks.end());
  KeepDone = true;
  LoaderState = lsQuery;
  UsePlacement();
}

void TMainForm::StartErase() {
  Listener.PhaseEnded(dpQuery);
  EraseLabel.Show();
  EraseProgressBar.SetPosition(EraseStartPosition);
  EraseProgressBar.Show();
  EraseRunning = true;
  LoaderState = lsErase;
  Listener.PhaseStarted(dpErase);
  Listener.PhaseProgress(dpErase, EraseProgressBar.Position());
  SendErase();
  EndOnFailedWrite();
}

void TMainForm::HandleEraseDone() {
  EraseRunning = false;
  EraseProgressBar.Hide();
  EraseEndLabel.Show();
  EraseEndLabel.Refresh();
  Listener.PhaseEnded(dpErase);
  EraseLabel.Hide();
  if (Options.EraseOnly) {
    LoaderState = lsIdle;
    EndDownload(doErased, EraseEndLabel.Caption());
    return;
  }
  ProgramLabel.Show();
  ProgramProgressBar.SetPosition(0);
  ProgramProgressBar.Show();
  ProgramPending = true;
  Listener.PhaseStarted(dpProgram);
  Listener.PhaseProgress(dpProgram, 0);
}

void TMainForm::ProgramDevice() {
  StartProgram();
  ProgramRun = std::make_shared<bool>(true);
  ContinueProgramPhase();
}

void TMainForm::ContinueProgramPhase() {
  switch (ContinueProgram(std::chrono::steady_clock::now() + ProgramSlice)) {
    case psWriteFailed:
      EndOnFailedWrite();
      return;
    case psMore:
      // Behind what the loop holds already; a download stopped or a form gone meanwhile finds
      // its run over.
      Services.PostToMainThread([this, run = std::weak_ptr<bool>(ProgramRun)] {
        if (!run.expired()) ContinueProgramPhase();
      });
      return;
    case psDone:
      break;
  }
  ProgramRun.reset();
  ProgramProgressBar.Hide();
  ProgramEndLabel.Show();
  ProgramLabel.Hide();
  Listener.PhaseEnded(dpProgram);
  VerifyLabel.Show();
  VerifyProgressBar.SetPosition(0);
  VerifyProgressBar.Show();
  Listener.PhaseStarted(dpVerify);
  Listener.PhaseProgress(dpVerify, 0);

  // Every program report went out: a first request that fails is lost in the verify phase.
  LoaderState = lsVerify;
  const bool requested = StartVerify();
  if (EndOnFailedWrite()) return;
  // A first region of length 0 and no addition: no block to read back, nothing to wait for.
  if (!requested) FinishVerify();
}

void TMainForm::HandleReadBackReply() {
  switch (BootloaderSession::HandleReadBackReply(InReport)) {
    case vrPending:
      EndOnFailedWrite();
      return;
    case vrComplete:
      FinishVerify();
      return;
    case vrMismatch:
      VerifyFailed();
      return;
  }
}

void TMainForm::FinishVerify() {
  LoaderState = lsIdle;
  VerifyEndLabel.Show();
  VerifyLabel.Hide();
  VerifyProgressBar.Hide();
  Listener.PhaseEnded(dpVerify);
  EndDownload(doVerified, VerifyEndLabel.Caption());
}

void TMainForm::VerifyFailed() {
  // A failed verify never shows "Verify Complete": the end label stays hidden.
  VerifyLabel.Hide();
  VerifyProgressBar.Hide();
  LoaderState = lsIdle;
  EndDownload(doVerifyFail, VerifyFailText, hrLoaded,
              FirstReplyDifference(InReport, *this, RequestedBlock()));
}

void TMainForm::HandleDeviceLost() {
  if (DeviceOpen) return;  // opened again since the read failed
  if (DownloadOver()) return;
  AbandonDownload();
  EndDownload(doLost, DeviceLostText);
}

bool TMainForm::EndOnFailedWrite() {
  if (!WriteFailed()) return false;
  // The device did not take a report: the download is lost here, in the phase that wrote, and
  // no later phase runs on as if it had it. The handles are as good as gone: open afresh next.
  DeviceOpen = false;
  AbandonDownload();
  EndDownload(doLost, DeviceLostText);
  return true;
}

void TMainForm::StopDownload() {
  AbandonDownload();
}

void TMainForm::AbandonDownload() {
  LoaderState = lsIdle;
  EraseRunning = false;
  ProgramPending = false;
  ProgramRun.reset();
  EndPlacementRun();
  // Only the running phase has its name and bar on view.
  for (TControl* control :
       std::initializer_list<TControl*>{&EraseLabel, &EraseProgressBar, &ProgramLabel,
                                        &ProgramProgressBar, &VerifyLabel, &VerifyProgressBar}) {
    control->Hide();
  }
}

bool TMainForm::LoadHexFile() {
  LastPlacement = std::make_unique<ImagePlacement>(*this);
  ImagePlacement* placement = LastPlacement.get();
  if (!HexFileRecords && !HexFileContents) {
    // The window's own reading: the bound and the check for a file saved while it is read that
    // every front end applies, and then exactly those bytes placed.
    const AcceptedHexFile file = ReadAcceptedHexFile(HexFileName);
    if (file.Result != haAccepted) {
      EndDownload(doHexError, HexAcceptanceText(file.Result, HexFileName), hrCannotOpen);
      return false;
    }
    const HexLoadResult result = LoadHexText(file.Bytes, *this, placement);
    if (result == hrLoaded) return true;
    EndDownload(doHexError, HexLoadErrorText(result), result);
    return false;
  }
  // Records read past the bound (the page's feed) are refused as the file would be.
  if (HexFileRecords && HexFileRecords->TooLong) {
    EndDownload(doHexError, HexAcceptanceText(haTooLong, HexFileName), hrCannotOpen);
    return false;
  }
  const HexLoadResult result = HexFileRecords
                                   ? PlaceHexRecords(*HexFileRecords, *this, placement)
                                   : LoadHexText(*HexFileContents, *this, placement);
  if (result == hrLoaded) return true;
  EndDownload(doHexError, HexLoadErrorText(result), result);
  return false;
}

void TMainForm::StoreInputReport(std::span<const uint8_t> bytes) {
  const size_t length = std::min(bytes.size(), InReport.size());
  std::copy_n(bytes.begin(), length, InReport.begin());
  InReportLength = length;
}

void TMainForm::ReceiveInputReport(std::span<const uint8_t> bytes) {
  StoreInputReport(bytes);
  HandleDeviceReport();
}

bool TMainForm::PumpDeviceReport(int waitMs) {
  if (!DeviceOpen) return false;
  const std::shared_ptr<HidDevice> device = ReadHandle.load();
  if (!device) return false;
  std::array<uint8_t, HidReportSize> buffer{};
  const int count = device->Read(buffer, waitMs);
  if (count < 0) {
    DeviceOpen = false;
    HandleDeviceLost();
    return true;
  }
  if (count > 0) ReceiveInputReport(std::span(buffer).first(static_cast<size_t>(count)));
  CheckReplyTimeout();
  return true;
}

bool TMainForm::WaitingForReply() const {
  if (!DeviceOpen || DownloadOver()) return false;
  switch (LoaderState) {
    case lsQuery:
      // While the file is placed the download waits for its own slices.
      return !PlacementRun;
    case lsVerify:
    case lsCompare:
    case lsKeep:
      return true;
    case lsErase:
      // After the erase-done reply the download waits for its own tick.
      return EraseRunning;
    case lsIdle:
      return false;
  }
  return false;
}

void TMainForm::CheckReplyTimeout() {
  if (!Options.ReplyTimeoutSeconds || !WaitingForReply()) return;
  const double seconds = *Options.ReplyTimeoutSeconds;
  if (std::chrono::steady_clock::now() - LastDeviceTraffic <= std::chrono::duration<double>(seconds)) {
    return;
  }
  LoaderState = lsIdle;
  EraseRunning = false;
  ProgramPending = false;
  ProgramRun.reset();
  EndDownload(doTimeout, NoReplyText(seconds));
}

bool TMainForm::WriteReport(const Report& report) {
  LastDeviceTraffic = std::chrono::steady_clock::now();
  return WriteHandle && WriteHandle->Write(report) >= 0;
}

void TMainForm::FindDevice() {
  // Our lock from an earlier opening goes first: a lock is per open, and it would stand in our
  // own way.
  DeviceLockHeld.reset();
  BootloaderSearch search = SearchBootloader(Hid);
  DeviceInUse = search.Status == ssInUse;
  DeviceSearch.Status = search.Status;
  DeviceSearch.Device = search.Device;
  DeviceSearch.Reason = search.Reason;
  if (search.Status == ssNotFound || search.Status == ssInUse || search.Status == ssSearchFailed) {
    return;
  }
  WriteHandle = search.Writer;
  ReadHandle.store(search.Reader);
  if (search.Status != ssOpened) return;
  DeviceLockHeld = std::move(search.Lock);
  if (!DeviceOpen && Options.StartReaderThread) StartReader();
  DeviceOpen = true;
  Listener.DeviceOpened(search.Device);
}
