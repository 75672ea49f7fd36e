// The download control: from the "Download Appware" click through the query, the HEX file, the
// erase, the program phase and the verify phase.

#include <algorithm>
#include <initializer_list>

#include "core/device/HardwareId.h"
#include "core/form/MainUnit.h"
#include "core/image/HexFile.h"

const char* const InvalidMemoryMapText = "Device reported an invalid memory map.";
const char* const DeviceNotFoundText = "Cannot find MIRELTA";
const char* const VerifyFailText = "Download Verify Fail";
const char* const DeviceLostText = "Lost the device during the download.";
const char* const DeviceInUseText = "The device is in use by another loader.";
namespace {
constexpr int EraseStartPosition = 10;
constexpr int EraseStepPerTick = 5;
}  // namespace

void TMainForm::DownloadFirmwareButtonClick() {
  HidePhaseIndicators();
  // A program phase still pending from an interrupted download must not run into this one.
  ProgramPending = false;
  if (!DeviceOpen) FindDevice();
  if (DeviceOpen) {
    LoaderState = lsQuery;
    SendQuery();
    return;
  }
  LoaderState = lsIdle;
  Services.ShowError(DeviceInUse ? DeviceInUseText : DeviceNotFoundText);
}

void TMainForm::Timer1Timer() {
  if (EraseRunning) {
    EraseProgressBar.SetPosition(
        std::min(EraseProgressBar.Position() + EraseStepPerTick, TProgressBar::Max));
  }
  if (ProgramPending) {
    ProgramPending = false;
    ProgramDevice();
  }
}

void TMainForm::HandleDeviceReport() {
  // Each state takes only the reply it waits for: a reply to an interrupted download, or any
  // other stray report, is never taken for it.
  const uint8_t command = InReport[CommandByte];
  switch (LoaderState) {
    case lsQuery:
      if (command == bcQuery) HandleQueryReply();
      break;
    case lsErase:
      if (command == bcQuery) HandleEraseDone();
      break;
    case lsVerify:
      if (command == bcReadBack) HandleReadBackReply();
      break;
    case lsIdle:
      break;
  }
}

void TMainForm::HandleQueryReply() {
  switch (ApplyQueryReply(InReport)) {
    case mrInvalid:
      LoaderState = lsIdle;
      Services.ShowError(InvalidMemoryMapText);
      return;
    case mrAllocationFailed:
      LoaderState = lsIdle;
      Services.ImageBuffersUnavailable();
      return;
    case mrReady:
      break;
  }
  if (!LoadHexFile()) {
    DownloadFirmwareButton.Hide();
    return;
  }
  EraseLabel.Show();
  EraseProgressBar.SetPosition(EraseStartPosition);
  EraseProgressBar.Show();
  EraseRunning = true;
  LoaderState = lsErase;
  SendErase();
}

void TMainForm::HandleEraseDone() {
  EraseRunning = false;
  EraseProgressBar.Hide();
  EraseEndLabel.Show();
  EraseEndLabel.Refresh();
  EraseLabel.Hide();
  ProgramLabel.Show();
  ProgramProgressBar.SetPosition(0);
  ProgramProgressBar.Show();
  ProgramPending = true;
}

void TMainForm::ProgramDevice() {
  ProgramRegions();
  CurrentRegion = 0;
  CurrentAddress = Regions[0].StartAddress;
  LoaderState = lsVerify;
  RequestReadBack();

  ProgramProgressBar.Hide();
  ProgramEndLabel.Show();
  ProgramLabel.Hide();
  VerifyLabel.Show();
  VerifyProgressBar.SetPosition(0);
  VerifyProgressBar.Show();
  // A first region of length 0 has no block to read back: nothing is left to wait for.
  if (Regions[0].Length == 0) FinishVerify();
}

void TMainForm::HandleReadBackReply() {
  switch (BootloaderSession::HandleReadBackReply(InReport)) {
    case vrPending:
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
}

void TMainForm::VerifyFailed() {
  // A failed verify never shows "Verify Complete": the end label stays hidden.
  VerifyLabel.Hide();
  VerifyProgressBar.Hide();
  Services.ShowError(VerifyFailText);
  LoaderState = lsIdle;
}

void TMainForm::HandleDeviceLost() {
  if (DeviceOpen) return;  // opened again since the read failed
  // After a HEX file error the state stays lsQuery with "Download Appware" hidden, but that
  // download is over.
  if (LoaderState == lsIdle || !DownloadFirmwareButton.Visible()) return;
  LoaderState = lsIdle;
  EraseRunning = false;
  ProgramPending = false;
  // Only the running phase has its name and bar on view; the end labels of the phases before it
  // stay.
  for (TControl* control :
       std::initializer_list<TControl*>{&EraseLabel, &EraseProgressBar, &ProgramLabel,
                                        &ProgramProgressBar, &VerifyLabel, &VerifyProgressBar}) {
    control->Hide();
  }
  Services.ShowError(DeviceLostText);
}

bool TMainForm::LoadHexFile() {
  const HexLoadResult result =
      HexFileContents ? LoadHexText(*HexFileContents, *this) : LoadHexImage(HexFileName, *this);
  if (result == hrLoaded) return true;
  Services.ShowError(HexLoadErrorText(result));
  return false;
}

uint32_t TMainForm::HexToInt(std::string_view text) {
  return ::HexToInt(text);
}

void TMainForm::WriteReport(const Report& report) {
  // The write's result is not looked at: a device that is gone shows up as a failed read.
  if (WriteHandle) WriteHandle->Write(report);
}

void TMainForm::FindDevice() {
  DeviceInUse = false;
  for (const HidInterface& candidate : Hid.Enumerate()) {
    if (!MatchesBootloader(candidate.HardwareId)) continue;
    // The first match is the one used: if it cannot be opened, no other is tried. Our lock from
    // an earlier opening goes first: a lock is per open, and it would stand in our own way.
    DeviceLockHeld.reset();
    DeviceLockAttempt lock = Hid.LockDevice(candidate.Path);
    if (lock.Outcome == dlInUse) {
      // Another loader's download: not a single report from us.
      DeviceInUse = true;
      return;
    }
    // dlUnavailable: no one can hold it; the open says what is wrong, if anything.
    std::shared_ptr<HidDevice> writer = Hid.Open(candidate.Path, haWrite);
    std::shared_ptr<HidDevice> reader = Hid.Open(candidate.Path, haRead);
    WriteHandle = writer;
    ReadHandle.store(reader);
    if (writer && reader) {
      DeviceLockHeld = std::move(lock.Lock);
      if (!DeviceOpen && Options.StartReaderThread) StartReader();
      DeviceOpen = true;
    }
    return;
  }
}
