#include "cli/ConsoleDownload.h"

#include <algorithm>

#include "cli/ConsoleOutput.h"
#include "cli/Interrupts.h"
#include "cli/JsonEvents.h"
#include "cli/RunChecks.h"
#include "cli/TextFormat.h"
#include "core/run/DeviceWait.h"
#include "core/run/Interruptions.h"

namespace {

// The longest the loop's thread waits for a report at a time: the form's tick, its reply
// time-out and the signals are looked at between reads.
constexpr int ReadSliceMs = static_cast<int>(InterruptCheckInterval.count());

using Clock = std::chrono::steady_clock;

// One download: the form, its timer, and the device's reports read on the loop's own thread.
class ConsoleDownload final : public FormServices,
                              public DownloadListener,
                              public ConsoleDownloadTask,
                              private ControlObserver {
 public:
  ConsoleDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings, EventLoop& loop);
  ~ConsoleDownload() override;
  ConsoleDownload(const ConsoleDownload&) = delete;
  ConsoleDownload& operator=(const ConsoleDownload&) = delete;

  void Start(std::function<void(int code)> done) override;
  bool UnderWay() const override { return Started.load() && !Finished.load(); }
  const DownloadRecord& Record() const override { return Outcome; }
  void Interrupt(int code) override;

  // The window's services, as a console has them.
  bool ExecuteOpenDialog(TOpenDialog& dialog) override {
    dialog.FileName = ImageFilesName(Settings.HexPaths);
    return true;
  }
  // Every box ends its download: DownloadEnded writes its line and the exit code.
  void ShowError(const std::string& /*text*/) override {}
  void CloseForm() override {}
  std::string ProgramPath() override { return Settings.ProgramPath; }
  void PostToMainThread(std::function<void()> call) override { Loop.Post(std::move(call)); }
  void StartTimer(int intervalMs, std::function<void()> tick) override {
    Timer1 = Loop.AddTimer(std::chrono::milliseconds(intervalMs), std::move(tick));
  }

  // What the form tells.
  void DeviceOpened(const HidInterface& device) override;
  void MemoryMapReceived(const Report& reply) override;
  void ImagePlaced(const PlacedImage& image) override {
    Outcome.Placed = image;
    if (Events) Events->ImagePlaced(image);
  }
  std::optional<std::string> KeptBytesRead(const KeptImage& kept) override;
  void PhaseStarted(TDownloadPhase phase) override {
    EnterPhase(PhaseName(phase));
    if (Events) Events->PhaseStarted(phase);
  }
  void PhaseProgress(TDownloadPhase phase, int percent) override {
    if (Events) Events->PhaseProgress(phase, percent);
  }
  void PhaseEnded(TDownloadPhase phase) override {
    if (Events) Events->PhaseEnded(phase);
  }
  void DownloadEnded(const DownloadResult& result) override;

 private:
  void ControlChanged(TControl& control) override {
    if (!Silenced) Progress.Draw(control);
  }
  void Begin();
  DeviceAttempt TryDevice(bool last);
  bool ReadReport(Clock::duration wait);
  // Prints "error: <text>"; the first becomes the download's result.
  void Fail(const std::string& text);
  void Finish(int code);
  // After the erase, a download that did not verify says where the kept data is and how to
  // put it back.
  void TellRestore();
  // --serial: the board's number, taken as its map comes; false when none could be (the
  // download has ended then, before the erase).
  bool TakeSerial();
  // --serial: the number is the board's when it verified; otherwise given back, or recorded as
  // skipped.
  void SettleSerial(int code);
  // Closes the phase under way, if any, and starts `name` ("" for none).
  void EnterPhase(const std::string& name);

  void StopTimer(int& id) {
    if (id != 0) Loop.RemoveTimer(id);
    id = 0;
  }

  const DownloadSettings Settings;
  // Counted as they are traced, before they go out.
  uint64_t ProgramReports = 0;
  uint8_t LastWrittenCommand = 0;
  // The erase report went out: from here on the device's own data is gone.
  bool EraseSent = false;
  ConsoleOutput& Output;
  TracingHidLayer Hid;
  EventLoop& Loop;
  TMainForm Form;
  ConsoleProgress Progress;
  int Timer1 = 0;
  // Read from another thread (a station asks whether the download is under way).
  std::atomic<bool> Started = false;
  std::atomic<bool> Finished = false;
  bool QuietNotFound = false;
  // Set when the loader itself ended the download (not the form's outcome): a signal.
  std::optional<RunOutcome> LoaderOutcome;
  // Ended by the loader itself in the middle of a handler: what the form shows afterwards is
  // not drawn.
  bool Silenced = false;
  std::function<void(int)> Done;
  DownloadRecord Outcome;
  std::string Phase;
  Clock::time_point PhaseStart;
  // Closed by Finish; a posted call that comes after the task is gone finds it expired.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
  std::optional<DownloadEventStream> Events;
  std::optional<VerifyDifference> Difference;
};

ConsoleDownload::ConsoleDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings,
                                 EventLoop& loop)
    : Settings(std::move(settings)),
      Output(output),
      Hid(hid,
          [this](char direction, std::span<const uint8_t> bytes) {
            if (Settings.Trace != nullptr) Settings.Trace->Write(direction, bytes);
            if (direction == '>' && bytes.size() > CommandByte) {
              LastWrittenCommand = bytes[CommandByte];
              if (LastWrittenCommand == bcProgram) ++ProgramReports;
              if (LastWrittenCommand == bcErase) EraseSent = true;
            }
            if (direction == '>' && bytes.size() > CommandByte && Events) {
              Events->ReportWritten(bytes[CommandByte]);
            }
          }),
      Loop(loop),
      Form(*this, Hid, nullptr,
           FormOptions{.StartReaderThread = false,
                       .EraseOnly = Settings.EraseOnly,
                       .ReplyTimeoutSeconds = Settings.TimeoutSeconds,
                       .CompareFirst = Settings.IfDifferent,
                       .Keep = Settings.Keep},
           this),
      Progress(Form, output) {
  Form.HexFileRecords = Settings.HexFileRecords;
  Form.ImageAdditions = Settings.ImageAdditions;
  if (Settings.Events != nullptr) Events.emplace(*Settings.Events);
  Loop.SetIdleWait([this](Clock::duration wait) { return ReadReport(wait); });
}

ConsoleDownload::~ConsoleDownload() {
  Loop.SetIdleWait(nullptr);
  StopTimer(Timer1);
  Form.FormClose();
}

void ConsoleDownload::Start(std::function<void(int code)> done) {
  Done = std::move(done);
  Outcome.Start = std::chrono::system_clock::now();
  Outcome.Manifest = Settings.Manifest;
  // FormCreate starts the window's timer, which moves the erase bar and starts the program phase.
  Form.FormCreate();
  for (TControl* control : Form.Controls()) control->SetObserver(this);
  Form.LoadFirmwareButtonClick();
  Loop.Post([this, alive = std::weak_ptr<bool>(Alive)] {
    if (!alive.expired()) Begin();
  });
}

void ConsoleDownload::Begin() {
  const DeviceAttempt attempt = WaitForDevice(
      Hid, Settings.WaitSeconds, [this](const std::string& text) { Output.Note(text); },
      [this](bool last) { return TryDevice(last); },
      Settings.Interrupts);
  if (attempt.Interrupted) Interrupt(InterruptExitCode());
}

// Clicks "Download Appware". Unless `last`, a device that is not there (yet) is no error.
DeviceAttempt ConsoleDownload::TryDevice(bool last) {
  QuietNotFound = !last;
  Form.DownloadFirmwareButtonClick();
  QuietNotFound = false;
  return {Form.DeviceSearch.Status, Form.DeviceSearch.Device.Path, Form.DeviceSearch.Reason};
}

void ConsoleDownload::DeviceOpened(const HidInterface& device) {
  Started = true;
  Outcome.Device = device;
  if (Events) Events->DeviceOpened(device);
}

void ConsoleDownload::MemoryMapReceived(const Report& reply) {
  Outcome.QueryReply = reply;
  if (Events) Events->MapReceived(reply);
  // Another product's device: refused before anything is placed or erased.
  if (Settings.ExpectedMap && !SameMemoryMap(*Settings.ExpectedMap, ExpectedMapOf(Form))) {
    Form.LoaderState = lsIdle;
    Form.EndDownload(doMapDiffers,
                     MapDiffersText(EscapedText(Settings.Manifest ? Settings.Manifest->Path : ""),
                                    DescribeMemoryMap(ExpectedMapOf(Form)),
                                    DescribeMemoryMap(*Settings.ExpectedMap)));
  }
  // A board refused already takes no number.
  if (Settings.Serials && !Finished) TakeSerial();
}

bool ConsoleDownload::TakeSerial() {
  std::string error;
  Outcome.Serial = Settings.Serials->Take(error);
  if (!Outcome.Serial) {
    // Only the query has been sent: the board is left as it was.
    Fail(Capitalized(error) + ".");
    LoaderOutcome = roSerialRefused;
    Form.StopDownload();
    Finish(ExitCodeOf(roSerialRefused));
    return false;
  }
  // One more addition, after the run's own: the form places the additions once this returns.
  auto additions = Form.ImageAdditions ? std::make_shared<std::vector<ImageAddition>>(
                                             *Form.ImageAdditions)
                                       : std::make_shared<std::vector<ImageAddition>>();
  additions->push_back({"--serial", Settings.Serials->Address(), Outcome.Serial->Bytes});
  Form.ImageAdditions = std::move(additions);
  Output.Note("Serial number " + Outcome.Serial->Text + " at " +
              DeviceAddressText(Settings.Serials->Address()) + ".");
  return true;
}

void ConsoleDownload::SettleSerial(int code) {
  if (!Outcome.Serial || !Settings.Serials) return;
  const bool onBoard = !LoaderOutcome && code == ecVerified &&
                       (Outcome.Outcome == doVerified || Outcome.Outcome == doUnchanged);
  // Counted as traced, so a report that went out counts even if its write then failed.
  const TSerialFate fate = onBoard                ? sfOnBoard
                           : ProgramReports == 0 ? sfNotWritten
                                                 : sfMaybeWritten;
  Settings.Serials->Settle(*Outcome.Serial, fate);
  if (!onBoard) Output.Note(Capitalized(BoardSerialText(*Outcome.Serial)) + ".");
}

void ConsoleDownload::Interrupt(int code) {
  if (Finished) return;
  Outcome.InterruptedIn = Phase;
  Outcome.End = std::chrono::system_clock::now();
  Output.Error(Phase.empty() ? std::string("Interrupted.")
                             : "Interrupted in the " + Phase +
                                   " phase: the device is left as it is; download again.");
  TellRestore();
  Outcome.Result = InterruptedText;
  LoaderOutcome = InterruptOutcomeOf(code);
  Silenced = true;
  // Nothing more goes to the device, also not the rest of a program phase under way.
  Form.StopDownload();
  Finish(code);
}

// The loop has nothing to run until `wait` has passed: the form waits for the device's next
// report meanwhile, a slice at a time, and hands it on as the reader thread would.
bool ConsoleDownload::ReadReport(Clock::duration wait) {
  const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
      std::min<Clock::duration>(wait, std::chrono::milliseconds(ReadSliceMs)));
  return Form.PumpDeviceReport(static_cast<int>(slice.count()));
}

void ConsoleDownload::DownloadEnded(const DownloadResult& result) {
  if (Finished) return;
  if (QuietNotFound && result.Outcome == doNotFound) return;
  Outcome.Outcome = result.Outcome;
  if (result.Outcome == doVerifyFail) Difference = result.Difference;
  if (result.Outcome == doVerified || result.Outcome == doErased) {
    if (Outcome.Result.empty()) Outcome.Result = result.Text;
  } else if (result.Outcome == doUnchanged) {
    Outcome.Result = AlreadyOnDeviceText(ImageFilesName(Settings.HexPaths));
    Output.Note(Outcome.Result);
  } else if (result.Outcome == doNothingToLoad) {
    // The line names the way to erase a device on purpose.
    Fail(NothingToLoadText(ImageFilesName(Settings.HexPaths)));
  } else {
    Fail(result.Text);
  }
  if (result.Outcome != doVerified && result.Outcome != doUnchanged) TellRestore();
  if (result.Outcome == doNotFound) {
    if (Form.DeviceSearch.Status == ssNotOpenable) {
      Output.Error(NotOpenableText(
          {ssNotOpenable, Form.DeviceSearch.Device.Path, Form.DeviceSearch.Reason}));
    }
    if (Settings.ExplainNotFound) {
      if (const std::string line = Settings.ExplainNotFound(); !line.empty()) Output.Error(line);
    }
  }
  Finish(ExitCodeOf(result.Outcome));
}

std::optional<std::string> ConsoleDownload::KeptBytesRead(const KeptImage& kept) {
  if (!Settings.Backup) return std::string("no --backup file to keep the data in: nothing erased.");
  HexWriteOptions options;
  options.Ranges = kept.Ranges;
  const HexOutputResult saved =
      SaveHexOutput(*Settings.Backup, kept.Map, options, Settings.Interrupts != nullptr, hmNewOnly);
  if (!saved.Save.Saved) return saved.Save.Error + ": the device is left as it was.";
  if (!saved.ModeError.empty()) Output.Error(saved.ModeError);
  Outcome.Backup = Settings.BackupName.value_or(Settings.Backup->Path);
  Output.Note("Kept " + Plural(saved.Save.Summary.DataBytes, "byte", "bytes") + " in " +
              Settings.BackupName.value_or(Settings.Backup->Path) + ".");
  return std::nullopt;
}

void ConsoleDownload::TellRestore() {
  if (!EraseSent || !Settings.Backup) return;
  const std::string backup = Settings.BackupName.value_or(Settings.Backup->Path);
  Output.Error("The kept data is in " + backup +
               "; to put it back: " + RestoreCommand(Settings.HexPaths, backup));
}

void ConsoleDownload::Fail(const std::string& text) {
  Output.Error(text);
  if (Outcome.Result.empty()) Outcome.Result = text;
}

void ConsoleDownload::EnterPhase(const std::string& name) {
  const Clock::time_point now = Clock::now();
  if (!Phase.empty()) {
    Outcome.PhaseSeconds.emplace_back(Phase,
                                      std::chrono::duration<double>(now - PhaseStart).count());
  }
  Phase = name;
  PhaseStart = now;
}

void ConsoleDownload::Finish(int code) {
  if (Finished) return;
  Finished = true;
  StopTimer(Timer1);
  EnterPhase("");
  // A program report that did not go out is no report the device got.
  Outcome.ProgramReports =
      ProgramReports - (Form.WriteFailed() && LastWrittenCommand == bcProgram ? 1 : 0);
  Outcome.ExitCode = code;
  // Before the result is told or logged (a station logs an interrupted download at once).
  SettleSerial(code);
  // Out of the form's handler before the device is let go and the owner hears of it.
  Loop.Post([this, code, alive = std::weak_ptr<bool>(Alive)] {
    if (alive.expired()) return;
    Form.FormClose();
    Outcome.End = std::chrono::system_clock::now();
    if (Events) {
      Events->Result(code, RunOutcomeName(LoaderOutcome.value_or(RunOutcomeOf(Outcome.Outcome))),
                     Outcome.Result, Outcome.Seconds(), Difference, Outcome.Serial);
    }
    if (Done) Done(code);
  });
}

}  // namespace

std::string RestoreCommand(const std::vector<std::string>& hexPaths, const std::string& backup) {
  // The files the download placed, then the backup: a download of all of them.
  std::string command = "application-loader-cli ";
  for (const std::string& path : hexPaths) command += path + " ";
  return (hexPaths.empty() ? command + "FILE.hex " : command) + backup;
}

std::unique_ptr<ConsoleDownloadTask> MakeConsoleDownload(HidLayer& hid, ConsoleOutput& output,
                                                         DownloadSettings settings,
                                                         EventLoop& loop) {
  return std::make_unique<ConsoleDownload>(hid, output, std::move(settings), loop);
}
