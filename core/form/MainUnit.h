#pragma once
// The loader's one window and all of its state. The download control lives here; the screen is
// reached only through the control objects and FormServices, and what a download does is told
// to a DownloadListener, so the same form runs under the Qt window, under a console front end
// and in tests.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/device/BootloaderSearch.h"
#include "core/device/HidLayer.h"
#include "core/form/Controls.h"
#include "core/form/DownloadListener.h"
#include "core/form/FormServices.h"
#include "core/form/HelpProvider.h"
#include "core/image/HexFile.h"
#include "core/protocol/BootloaderSession.h"
#include "core/protocol/ImageAdditions.h"
#include "core/protocol/ImagePlacement.h"
#include "core/protocol/KeptRanges.h"

class Port1Comms;

// lsCompare: the device read back before the erase (FormOptions::CompareFirst). lsKeep: the
// kept ranges read back before the erase (FormOptions::Keep).
enum TLoaderState : int32_t {
  lsIdle = 0,
  lsQuery = 1,
  lsErase = 2,
  lsVerify = 4,
  lsCompare = 8,
  lsKeep = 16,
};

// The HEX file "Download Appware" works with: none chosen yet, chosen, or refused by the last
// download (its error box shown, "Download Appware" hidden until a file is chosen again).
enum THexFileState : int32_t { hsNone = 0, hsChosen = 1, hsRefused = 2 };

extern const char* const CaptionText;  // "MIRELTA Application Loader Version: "
extern const char* const VersionText;  // "1.00"
extern const char* const HelpFileBaseName;

struct FormOptions {
  // Tests that feed input reports themselves run without the reader thread.
  bool StartReaderThread = true;
  // Downloads end at "Erase Complete": no file is loaded, nothing is programmed.
  bool EraseOnly = false;
  // Set: a download whose device sends nothing for this many seconds while a reply is due ends
  // with doTimeout. The windows' designed download waits.
  std::optional<double> ReplyTimeoutSeconds{};
  // Before the erase, every block of the regions a download programs is read back, blank ones
  // too; a device that holds the file already is left alone (doUnchanged). In the download's
  // own session, under its lock.
  bool CompareFirst = false;
  // Set: the HEX file's records (HexFileRecords) are placed this long at a time when the map
  // arrives, each slice posted to the main thread behind the last, so that a large file never
  // holds the thread (the page). Unset: placed in one go.
  std::optional<std::chrono::milliseconds> PlacementSlice{};
  // Device address ranges whose bytes survive the download: read back before the erase (after
  // the file is placed, before the compare), handed to the listener (KeptBytesRead) to be saved,
  // then placed into the image as additions (ImageAdditions), whose blocks the verify reads too.
  // A range the additions' rule refuses ends the download with doAdditionRefused before anything
  // is read. In the download's own session, under its lock.
  std::vector<KeptRange> Keep{};
};

class TMainForm : public BootloaderSession {
 public:
  // `listener` hears what each download does; none: nobody does (the windows draw the controls).
  TMainForm(FormServices& services, HidLayer& hid, HelpProvider* help, FormOptions options = {},
            DownloadListener* listener = nullptr);
  ~TMainForm() override;

  // Components, in declaration order.
  TTimer Timer1;
  TOpenDialog FirmwareOpenDialog;
  TButton LoadFirmwareButton;
  TButton DownloadFirmwareButton;
  TLabel EraseEndLabel;
  TLabel ProgramEndLabel;
  TLabel VerifyEndLabel;
  TButton ExitButton;
  TButton HelpButton;
  TLabel VerifyLabel;
  TLabel ProgramLabel;
  TLabel EraseLabel;
  TProgressBar EraseProgressBar;
  TProgressBar ProgramProgressBar;
  TProgressBar VerifyProgressBar;

  static constexpr int ClientWidth = 445;
  static constexpr int ClientHeight = 230;
  std::string Caption = "MainForm";

  // Every visible control, in declaration order, for the front end to build its widgets from.
  std::vector<TControl*> Controls();
  // One row of phase indicators: the phase's name label, its bar and its end label.
  struct TIndicatorRow {
    const TLabel* Name;
    const TProgressBar* Bar;
    const TLabel* End;
  };
  // The erase, program and verify rows, in that order, for a front end that draws by row.
  std::array<TIndicatorRow, 3> IndicatorRows() const {
    return {{{&EraseLabel, &EraseProgressBar, &EraseEndLabel},
             {&ProgramLabel, &ProgramProgressBar, &ProgramEndLabel},
             {&VerifyLabel, &VerifyProgressBar, &VerifyEndLabel}}};
  }

  // Event handlers.
  void FormCreate();
  void LoadFirmwareButtonClick();
  void ExitButtonClick();
  void DownloadFirmwareButtonClick();
  void Timer1Timer();
  void HelpButtonClick();
  void FormClose();

  // State. Public so that front ends and tests can look; only the form changes it.
  std::string HelpFileName;
  std::shared_ptr<HidDevice> WriteHandle;
  std::atomic<std::shared_ptr<HidDevice>> ReadHandle;
  std::atomic<bool> DeviceOpen = false;
  std::array<uint8_t, ReportSize> InReport{};
  // How many bytes of InReport the device sent with its last report: fewer than ReportSize is a
  // short reply, whose tail is left over from before. Set with InReport by whoever reads.
  size_t InReportLength = ReportSize;
  TLoaderState LoaderState = lsIdle;
  std::string HexFileName;
  THexFileState HexFileState = hsNone;
  bool EraseRunning = false;
  bool ProgramPending = false;
  // The last FindDevice found the device locked by another loader and left it alone.
  bool DeviceInUse = false;
  // What the last FindDevice found: the device, and why it did not open, if it did not. The
  // handles and the lock are the form's.
  struct {
    SearchStatus Status = ssNotFound;
    HidInterface Device;
    std::string Reason;
  } DeviceSearch;
  // The HEX file's bytes, when the front end has read them already (a bench reads the file once
  // for all its devices); empty: LoadHexFile reads HexFileName.
  std::shared_ptr<const std::vector<uint8_t>> HexFileContents;
  // The HEX file read once into records (ReadHexRecords), for front ends that place one reading
  // of the file into several devices' maps; set, it is used before HexFileContents.
  std::shared_ptr<const HexRecords> HexFileRecords;
  // Bytes placed besides the file (--patch, --bin, a serial number, kept data), in order, after
  // the file's records and before the compare or the erase: read when the memory map arrives,
  // after the listener's MemoryMapReceived, so a front end may set them until then (a number for
  // this board). One that would land outside the regions a download programs, or over a byte the
  // file or an earlier addition placed, ends the download with doAdditionRefused, nothing
  // erased. The verify reads back every block they touch, in any region. None: the file alone.
  std::shared_ptr<const std::vector<ImageAddition>> ImageAdditions;

  void LocateHelpFile();
  void CloseHelp();
  void FindDevice();
  void ProgramDevice();
  void FinishVerify();
  // Handles the report in InReport; run on the main thread, one report at a time. A short one
  // (InReportLength) ends the download under way with doShortReply: its bytes are no reply.
  void HandleDeviceReport();
  // The reader's read failed and DeviceOpen is clear: a download under way ends with the box
  // DeviceLostText, its running bar and name hidden. Does nothing when no download runs or the
  // device has been opened again since.
  void HandleDeviceLost();
  // The one door of input reports into the form: `bytes` (a read's bytes, report-ID byte first)
  // replace the leading bytes of InReport, the rest stays from the report before (a short
  // report), and InReportLength becomes their count (at most ReportSize). The reader thread
  // stores each report with it before its hand-off; ReceiveInputReport also handles it.
  void StoreInputReport(std::span<const uint8_t> bytes);
  // StoreInputReport, then HandleDeviceReport: for a front end that reads on the main thread.
  void ReceiveInputReport(std::span<const uint8_t> bytes);
  // For a front end without the reader thread: waits up to `waitMs` for the device's next report
  // and handles it as the reader thread would, then looks at the reply time-out. False when no
  // device is open to read from.
  bool PumpDeviceReport(int waitMs);
  bool LoadHexFile();
  // What the last LoadHexFile placed into the buffers; none before the first.
  const ImagePlacement* Placement() const { return LastPlacement.get(); }
  void HidePhaseIndicators();
  // The program phase is under way: it writes a slice at a time, each posted to the main thread
  // behind the last.
  bool ProgramRunning() const { return ProgramRun != nullptr; }
  // The HEX file is being placed a slice at a time (FormOptions::PlacementSlice).
  bool PlacementRunning() const { return PlacementRun != nullptr; }
  // Stops the download under way where it is, with no outcome and no box: the running phase's
  // name and bar go, nothing more is written. For a front end that ends it itself (a signal).
  void StopDownload();
  // Ends the download under way: the box with `text` (none for doVerified and doErased), then the front
  // end's DownloadEnded. Front ends that watch the link themselves end a download with it too
  // (doTimeout).
  void EndDownload(TDownloadOutcome outcome, const std::string& text,
                   HexLoadResult hexError = hrLoaded,
                   const std::optional<VerifyDifference>& difference = std::nullopt);
  // Takes `path` as the chosen HEX file, as "Load Appware" does once its dialog returns: a file
  // named on the command line or dropped on the window.
  void ChooseHexFile(const std::string& path);
  // The running reader thread, if any (CommsThread).
  const Port1Comms* ReaderThread() const { return CommsThread.get(); }

 protected:
  // False when the device did not take the report.
  bool WriteReport(const Report& report) override;
  void SetProgramPosition(int position) override {
    ProgramProgressBar.SetPosition(position);
    Listener.PhaseProgress(dpProgram, position);
  }
  void SetVerifyPosition(int position) override {
    VerifyProgressBar.SetPosition(position);
    Listener.PhaseProgress(dpVerify, position);
  }

 private:
  void HandleQueryReply();
  // The HEX file was refused: its box is shown, "Download Appware" hides.
  void RefuseHexFile();
  // Placement in slices (FormOptions::PlacementSlice): the first slice, and each next one.
  void StartPlacement();
  void ContinuePlacement();
  void EndPlacementRun();
  // Places ImageAdditions after the file; false, with the download ended, when one is refused.
  bool PlaceAdditions();
  // The file is placed: the front end hears it, then the compare or the erase.
  void UsePlacement();
  void UsePlacement(const PlacedImage& image);
  void HandleEraseDone();
  void HandleCompareReply();
  // The kept ranges (FormOptions::Keep): checked against the map and the file, then read back
  // a block at a time; once all are read the listener saves them and the download goes on.
  void StartKeep();
  void HandleKeepReply();
  void UseKeptBytes();
  // The compare or the erase, once the image is whole.
  void CompareOrErase();
  void StartErase();
  // What the placement set, with the program reports of each region and the verify's read-backs
  // (rsDownloadVerify) that the image takes.
  PlacedImage DescribePlacement(const std::array<uint64_t, RegionSlots>& reports,
                                uint64_t verifyReadBacks);
  void HandleReadBackReply();
  void VerifyFailed();
  // One slice of the program phase; posts the next, or goes on to the verify once all is sent.
  void ContinueProgramPhase();
  // A write of this download failed: it ends lost, at once (true). False when none failed.
  bool EndOnFailedWrite();
  // The download under way stops where it is: the running phase's name and bar go, the end
  // labels of the phases before it stay, the timer's pending work is dropped.
  void AbandonDownload();
  void StartReader();
  void StopReader();
  // The download that LoaderState describes has ended: none runs, or its HEX file was refused
  // (the state then stays lsQuery).
  bool DownloadOver() const { return LoaderState == lsIdle || HexFileState != hsChosen; }
  // A download is under way and waits for the device (not for its own tick).
  bool WaitingForReply() const;
  void CheckReplyTimeout();

  FormServices& Services;
  DownloadListener& Listener;
  HidLayer& Hid;
  HelpProvider* Help;
  FormOptions Options;
  std::unique_ptr<Port1Comms> CommsThread;
  // One loader per device: held from before the first report for as long as the handles are.
  std::unique_ptr<DeviceLock> DeviceLockHeld;
  std::unique_ptr<ImagePlacement> LastPlacement;
  // Set while the program phase runs in slices; a posted slice that finds it gone does nothing.
  std::shared_ptr<bool> ProgramRun;
  // The same for a placement in slices, with the records it places (kept should the front end
  // take another file meanwhile).
  std::shared_ptr<bool> PlacementRun;
  std::shared_ptr<const HexRecords> PlacingRecords;
  std::unique_ptr<HexRecordPlacer> Placer;
  std::optional<std::array<uint64_t, RegionSlots>> PlacementReports;
  std::optional<ReadBackBlockCounter> PlacementReadBacks;
  // The kept ranges' read-back: its blocks, the next to request, and what it read.
  std::vector<ReadBackBlock> KeepBlocks;
  size_t NextKeepBlock = 0;
  std::unique_ptr<KeptImage> Kept;
  // This download's kept bytes are in the image.
  bool KeepDone = false;
  // The last report written to or handled from the device.
  std::chrono::steady_clock::time_point LastDeviceTraffic{};
};
