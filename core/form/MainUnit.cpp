#include "core/form/MainUnit.h"

#include <filesystem>
#include <utility>

#include "core/form/LoaderVersion.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include "core/device/Port1CommsUnit.h"

const char* const CaptionText = "MIRELTA Application Loader Version: ";
const char* const VersionText = LOADER_VERSION;
const char* const HelpFileBaseName = "application-loader.chm";

namespace {
// Where the events of a form that nobody listens to go.
DownloadListener& Nobody() {
  static DownloadListener nobody;
  return nobody;
}
}  // namespace

TMainForm::TMainForm(FormServices& services, HidLayer& hid, HelpProvider* help, FormOptions options,
                     DownloadListener* listener)
    : FirmwareOpenDialog{"Hex Files|*.hex|All Files|*.*", {}},
      LoadFirmwareButton("LoadFirmwareButton", {"Load Appware", 40, 32, 105, 25, 0, true}),
      DownloadFirmwareButton("DownloadFirmwareButton",
                             {"Download Appware", 216, 32, 105, 25, 1, false}),
      EraseEndLabel("EraseEndLabel", {"Erase Complete", 304, 84, 75, 13, -1, false}),
      ProgramEndLabel("ProgramEndLabel", {"Program Complete", 296, 108, 88, 13, -1, false}),
      VerifyEndLabel("VerifyEndLabel", {"Verify Complete", 312, 136, 76, 13, -1, false}),
      ExitButton("ExitButton", {"Exit", 216, 176, 105, 25, 2, true}),
      HelpButton("HelpButton", {"Help", 40, 176, 105, 25, 3, true}),
      VerifyLabel("VerifyLabel", {"Verify", 16, 136, 28, 13, -1, false}),
      ProgramLabel("ProgramLabel", {"Program", 16, 108, 40, 13, -1, false}),
      EraseLabel("EraseLabel", {"Erase", 16, 84, 27, 13, -1, false}),
      EraseProgressBar("EraseProgressBar", {"", 72, 80, 233, 17, 4, false}),
      ProgramProgressBar("ProgramProgressBar", {"", 72, 108, 233, 17, 5, false}),
      VerifyProgressBar("VerifyProgressBar", {"", 73, 136, 233, 17, 6, false}),
      Services(services),
      Listener(listener != nullptr ? *listener : Nobody()),
      Hid(hid),
      Help(help),
      Options(std::move(options)) {}

TMainForm::~TMainForm() {
  StopReader();
}

std::vector<TControl*> TMainForm::Controls() {
  return {&LoadFirmwareButton, &DownloadFirmwareButton,
          &EraseEndLabel,      &ProgramEndLabel,
          &VerifyEndLabel,     &ExitButton,
          &HelpButton,         &VerifyLabel,
          &ProgramLabel,       &EraseLabel,
          &EraseProgressBar,   &ProgramProgressBar,
          &VerifyProgressBar};
}

void TMainForm::FormCreate() {
  Caption = std::string(CaptionText) + VersionText;

  // End labels take their bar's place once the bar is hidden; the label widths are the ones the
  // front end measured for its font.
  const auto centre = [](TLabel& label, const TProgressBar& bar) {
    label.SetLeft(bar.Left() + bar.Width() / 2 - label.Width() / 2);
  };
  centre(EraseEndLabel, EraseProgressBar);
  centre(VerifyEndLabel, VerifyProgressBar);
  centre(ProgramEndLabel, ProgramProgressBar);

  EraseRunning = false;
  DeviceOpen = false;
  ProgramPending = false;
  LocateHelpFile();
  // A closed form's timer no longer fires; the front end may tick on until its loop ends.
  Services.StartTimer(Timer1.Interval, [this] {
    if (Timer1.Enabled) Timer1Timer();
  });
}

void TMainForm::LoadFirmwareButtonClick() {
  if (!Services.ExecuteOpenDialog(FirmwareOpenDialog)) return;
  ChooseHexFile(FirmwareOpenDialog.FileName);
}

void TMainForm::ChooseHexFile(const std::string& path) {
  HexFileName = path;
  HexFileState = hsChosen;
  DownloadFirmwareButton.Show();
  HidePhaseIndicators();
}

void TMainForm::ExitButtonClick() {
  Services.CloseForm();
}

void TMainForm::FormClose() {
  Timer1.Enabled = false;
  ProgramRun.reset();
  CloseHelp();
  // The program must not end with its reader thread still running: stop it and let go of both
  // handles.
  StopReader();
  DeviceOpen = false;
  ReadHandle.store(nullptr);
  WriteHandle.reset();
  DeviceLockHeld.reset();
}

void TMainForm::HidePhaseIndicators() {
  for (TControl* control : std::initializer_list<TControl*>{
           &EraseLabel, &EraseProgressBar, &EraseEndLabel, &ProgramLabel, &ProgramProgressBar,
           &ProgramEndLabel, &VerifyLabel, &VerifyProgressBar, &VerifyEndLabel}) {
    control->Hide();
  }
}

void TMainForm::LocateHelpFile() {
#if defined(_WIN32)
  // The path stays 8-bit text in the ANSI code page throughout, as HTML Help takes it;
  // std::filesystem would hand a name with letters beyond ASCII back in UTF-8.
  const std::string program = Services.ProgramPath();
  HelpFileName = program.substr(0, program.find_last_of("\\/") + 1) + HelpFileBaseName;
  char full[MAX_PATH] = {};
  const DWORD length = ::GetFullPathNameA(HelpFileName.c_str(), MAX_PATH, full, nullptr);
  if (length > 0 && length < MAX_PATH) HelpFileName.assign(full, length);
  const DWORD attributes = ::GetFileAttributesA(HelpFileName.c_str());
  const bool exists =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
#elif defined(__EMSCRIPTEN__)
  // The web page's guide is served beside the page, as HTML pages; the page's help provider
  // opens it.
  HelpFileName = "guide/index.html";
  const bool exists = true;
#else
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder = fs::path(Services.ProgramPath()).parent_path();
  fs::path path = fs::absolute(folder / HelpFileBaseName, error).lexically_normal();
  // Beside the program first (a build tree), then in the installed data folder.
  if (!fs::is_regular_file(path, error)) {
    const fs::path installed =
        fs::absolute(folder / LOADER_DATA_DIR_FROM_BIN / HelpFileBaseName, error)
            .lexically_normal();
    if (fs::is_regular_file(installed, error)) path = installed;
  }
  HelpFileName = path.string();
  const bool exists = fs::is_regular_file(path, error);
#endif
  if (!exists || Help == nullptr || !Help->Initialize(HelpFileName)) HelpButton.Hide();
}

void TMainForm::HelpButtonClick() {
  if (Help != nullptr && HelpButton.Visible()) Help->DisplayTopic();
}

void TMainForm::CloseHelp() {
  if (!HelpButton.Visible() || Help == nullptr) return;
  Help->CloseAll();
}

void TMainForm::StartReader() {
  StopReader();  // the previous reader has ended after a failed read; collect it
  ReaderLink link;
  link.DeviceOpen = &DeviceOpen;
  link.ReadHandle = [this] { return ReadHandle.load(); };
  link.StoreReport = [this](std::span<const uint8_t> bytes) { StoreInputReport(bytes); };
  link.HandleDeviceReport = [this] { HandleDeviceReport(); };
  link.PostToMainThread = [this](std::function<void()> call) {
    Services.PostToMainThread(std::move(call));
  };
  link.DeviceLost = [this] { HandleDeviceLost(); };
  CommsThread = std::make_unique<Port1Comms>(std::move(link));  // starts reading at once
}

void TMainForm::StopReader() {
  if (CommsThread) CommsThread->Stop();
  CommsThread.reset();
}
