// The native window in this process: the form's controls as Windows controls, a whole download
// through the open dialog, the window timer and the reader thread's messages, the error box,
// and what happens to hand-offs that arrive when the window is gone.
#include "gui/windows/MainWindow.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>  // after windows.h
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "core/device/SimulatedDevice.h"
#include "tests/gui/windows/WindowDriver.h"
#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace {

using driver::ClassOf;
using driver::TextOf;

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());  // our captions are ASCII
}

// Runs this thread's messages until `done` holds; false after a limit far beyond any run.
bool PumpUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + driver::Patience;
  MSG message{};
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// The window posts WM_QUIT as it goes; the next test's modal dialogs must not take it.
struct QuitDrain {
  QuitDrain() = default;
  QuitDrain(const QuitDrain&) = delete;
  QuitDrain& operator=(const QuitDrain&) = delete;
  ~QuitDrain() {
    MSG message{};
    while (::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
};

struct WindowHarness {
  explicit WindowHarness(const SimulatedDeviceConfig& config = {})
      : Device(std::make_shared<SimulatedDevice>(config)),
        Hid(Device),
        Form(Services, Hid, nullptr),
        Window(Form, Services) {
    Created = Window.Create(::GetModuleHandleW(nullptr));
    if (Created) ::ShowWindow(Window.Handle(), SW_SHOWNORMAL);
  }
  HWND Of(const TControl& control) const { return Window.ControlWindow(control); }
  bool Shows(const TControl& control) const { return ::IsWindowVisible(Of(control)) != FALSE; }

  // Presses `button` and, from a second thread, answers the open dialog it brings up with
  // `path`. Returns when the click has been handled.
  // Returns the file type the dialog showed.
  std::wstring ChooseThroughTheDialog(const TControl& button, const std::wstring& path) {
    std::atomic<bool> answered = false;
    std::wstring fileType;
    std::thread user([&] {
      HWND dialog = driver::WaitForOpenDialog(::GetCurrentProcessId());
      if (dialog == nullptr) return;
      constexpr int FileTypeBox = 0x470;  // "cmb1"
      fileType = TextOf(::GetDlgItem(dialog, FileTypeBox));
      answered = driver::ChooseInOpenDialog(dialog, path);
    });
    // Sent, so that it returns when the dialog has closed and the handler is done.
    ::SendMessageW(Of(button), BM_CLICK, 0, 0);
    user.join();
    EXPECT_TRUE(answered) << "no open dialog";
    return fileType;
  }

  QuitDrain Drain;  // last to go
  Win32FormServices Services;
  std::shared_ptr<SimulatedDevice> Device;
  SimulatedHidLayer Hid;
  TMainForm Form;
  MainWindow Window;
  bool Created = false;
};

TEST(MainWindowTest, HasTheDesignedCaptionClientAreaFontAndPlace) {
  WindowHarness harness;
  ASSERT_TRUE(harness.Created);
  HWND window = harness.Window.Handle();

  EXPECT_EQ(ClassOf(window), L"TMainForm");
  EXPECT_EQ(TextOf(window), L"MIRELTA Application Loader Version: 1.00");
  const SIZE client = driver::ClientSize(window);
  EXPECT_EQ(client.cx, 445);
  EXPECT_EQ(client.cy, 230);

  // Tahoma, 8 pt at the screen's resolution (-11 at 96 pixels per inch).
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle comes back as the message's result
  auto font = reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTW description{};
  ASSERT_EQ(::GetObjectW(font, sizeof description, &description), sizeof description);
  EXPECT_STREQ(description.lfFaceName, L"Tahoma");
  HDC screen = ::GetDC(nullptr);
  EXPECT_EQ(description.lfHeight, -::MulDiv(8, ::GetDeviceCaps(screen, LOGPIXELSY), 72));
  // The font the system really gives for it, not a stand-in (under Wine: fonts-wine's Tahoma).
  HGDIOBJ previous = ::SelectObject(screen, font);
  wchar_t face[LF_FACESIZE] = {};
  ::GetTextFaceW(screen, LF_FACESIZE, face);
  ::SelectObject(screen, previous);
  ::ReleaseDC(nullptr, screen);
  EXPECT_STREQ(face, L"Tahoma");

  // Centred on the desktop's work area, give or take the odd pixel of the halving.
  RECT frame{};
  RECT desktop{};
  ASSERT_TRUE(::GetWindowRect(window, &frame));
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &desktop, 0);
  EXPECT_NEAR(frame.left - desktop.left, desktop.right - frame.right, 1);
  EXPECT_NEAR(frame.top - desktop.top, desktop.bottom - frame.bottom, 1);
}

TEST(MainWindowTest, EachControlIsAStandardControlWhereTheFormPutsIt) {
  WindowHarness harness;
  ASSERT_TRUE(harness.Created);
  HWND window = harness.Window.Handle();
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle comes back as the message's result
  auto font = reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));

  for (TControl* control : harness.Form.Controls()) {
    SCOPED_TRACE(control->Name);
    HWND child = harness.Of(*control);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(::GetParent(child), window);
    switch (control->Kind) {
      case ckButton:
        EXPECT_EQ(ClassOf(child), L"Button");
        break;
      case ckLabel:
        EXPECT_EQ(ClassOf(child), L"Static");
        break;
      case ckProgressBar:
        EXPECT_EQ(ClassOf(child), L"msctls_progress32");
        EXPECT_EQ(::SendMessageW(child, PBM_GETRANGE, TRUE, 0), 0);
        EXPECT_EQ(::SendMessageW(child, PBM_GETRANGE, FALSE, 0), 100);
        break;
    }
    if (control->Kind != ckProgressBar) {
      EXPECT_EQ(TextOf(child), Wide(control->Caption()));
    }
    EXPECT_EQ(::IsWindowVisible(child) != FALSE, control->Visible());
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle comes back as the message's result
    EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(child, WM_GETFONT, 0, 0)), font);

    RECT place{};
    ::GetWindowRect(child, &place);
    ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
    EXPECT_EQ(place.left, control->Left());
    EXPECT_EQ(place.top, control->Top());
    EXPECT_EQ(place.right - place.left, control->Width());
    if (control->Kind != ckLabel) {
      EXPECT_EQ(place.bottom - place.top, control->Height());
    }
  }

  // Labels are as wide as their text in the form's font, and the end labels sit centred over
  // their bars with that width.
  HDC dc = ::GetDC(window);
  HGDIOBJ previous = ::SelectObject(dc, font);
  const TMainForm& form = harness.Form;
  for (const TLabel* label : {&form.EraseLabel, &form.ProgramLabel, &form.VerifyLabel,
                              &form.EraseEndLabel, &form.ProgramEndLabel, &form.VerifyEndLabel}) {
    const std::wstring text = Wide(label->Caption());
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    EXPECT_EQ(label->Width(), size.cx) << label->Name;
  }
  ::SelectObject(dc, previous);
  ::ReleaseDC(window, dc);
  for (const auto& [label, bar] : {std::pair{&form.EraseEndLabel, &form.EraseProgressBar},
                                   std::pair{&form.ProgramEndLabel, &form.ProgramProgressBar},
                                   std::pair{&form.VerifyEndLabel, &form.VerifyProgressBar}}) {
    EXPECT_EQ(label->Left(), bar->Left() + bar->Width() / 2 - label->Width() / 2) << label->Name;
  }

  // Tab goes round the visible buttons in their tab order: Load Appware, Exit, Help.
  HWND load = harness.Of(form.LoadFirmwareButton);
  HWND exit = harness.Of(form.ExitButton);
  HWND help = harness.Of(form.HelpButton);
  // No help file beside this program: Help is hidden, and Tab skips it.
  EXPECT_FALSE(form.HelpButton.Visible());
  EXPECT_EQ(::GetNextDlgTabItem(window, load, FALSE), exit);
  EXPECT_EQ(::GetNextDlgTabItem(window, exit, FALSE), load);
  EXPECT_NE(help, nullptr);
}

TEST(MainWindowTest, DownloadsThroughTheOpenDialogTimerAndReaderMessages) {
  WindowHarness harness;
  ASSERT_TRUE(harness.Created);
  const TMainForm& form = harness.Form;
  std::vector<uint8_t> code(3000);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
  const TempHexFile file(HexImage{{0x1000, code}});

  EXPECT_FALSE(harness.Shows(form.DownloadFirmwareButton));
  // HEX files are the file type the dialog offers first.
  EXPECT_EQ(harness.ChooseThroughTheDialog(form.LoadFirmwareButton, Wide(file.Path)), L"Hex Files");
  EXPECT_EQ(form.HexFileName, file.Path);
  EXPECT_TRUE(harness.Shows(form.DownloadFirmwareButton));

  ::SendMessageW(harness.Of(form.DownloadFirmwareButton), BM_CLICK, 0, 0);
  // The replies come as messages from the reader thread; the program phase starts on a tick.
  ASSERT_TRUE(PumpUntil([&] { return harness.Shows(form.VerifyEndLabel); }));
  EXPECT_EQ(TextOf(harness.Of(form.VerifyEndLabel)), L"Verify Complete");
  EXPECT_TRUE(harness.Shows(form.EraseEndLabel));
  EXPECT_TRUE(harness.Shows(form.ProgramEndLabel));
  for (const TControl* hidden : std::initializer_list<const TControl*>{
           &form.EraseProgressBar, &form.ProgramProgressBar, &form.VerifyProgressBar,
           &form.EraseLabel, &form.ProgramLabel, &form.VerifyLabel}) {
    EXPECT_FALSE(harness.Shows(*hidden)) << hidden->Name;
  }
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, code.size()), code);

  // Choosing again hides the phase indicators, in the window too.
  harness.ChooseThroughTheDialog(form.LoadFirmwareButton, Wide(file.Path));
  EXPECT_FALSE(harness.Shows(form.VerifyEndLabel));
  EXPECT_FALSE(harness.Shows(form.EraseEndLabel));
}

// The Program bar and label of a download, watched through their window procedures: the bar's
// position at each paint of either, and the label made to need a paint (as if uncovered) once
// the bar passes UncoverAt.
struct ProgramPhaseWatch {
  static constexpr int UncoverAt = 30;
  const TProgressBar* Bar = nullptr;
  HWND Label = nullptr;
  WNDPROC BarProcedure = nullptr;
  WNDPROC LabelProcedure = nullptr;
  std::vector<int> BarPainted;
  std::vector<int> LabelPainted;
};
ProgramPhaseWatch* Watch = nullptr;

LRESULT CALLBACK WatchBar(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT && ::IsWindowVisible(window) != FALSE) {
    Watch->BarPainted.push_back(Watch->Bar->Position());
  }
  if (message == PBM_SETPOS && static_cast<int>(wParam) == ProgramPhaseWatch::UncoverAt) {
    ::InvalidateRect(Watch->Label, nullptr, TRUE);
  }
  return ::CallWindowProcW(Watch->BarProcedure, window, message, wParam, lParam);
}

LRESULT CALLBACK WatchLabel(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) Watch->LabelPainted.push_back(Watch->Bar->Position());
  return ::CallWindowProcW(Watch->LabelProcedure, window, message, wParam, lParam);
}

WNDPROC Subclass(HWND window, WNDPROC procedure) {
  return reinterpret_cast<WNDPROC>(  // NOLINT(performance-no-int-to-ptr)
      ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure)));
}

// The program phase runs in slices, each posted behind the last, and posted messages come before
// paints: the window paints what needs it between the slices, as the Qt window does, and not
// only once the phase is over. The Program bar is painted on its way.
TEST(MainWindowTest, TheWindowPaintsBetweenTheSlicesOfTheProgramPhase) {
  SimulatedDeviceConfig slow;
  // 512 program reports at 0.3 ms each: the phase takes several slices.
  slow.ReportTime = std::chrono::microseconds{300};
  WindowHarness harness(slow);
  ASSERT_TRUE(harness.Created);
  const TMainForm& form = harness.Form;
  std::vector<uint8_t> code(0x7000);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 13 + 5);
  const TempHexFile file(HexImage{{0x1000, code}});
  harness.Form.ChooseHexFile(file.Path);

  HWND bar = harness.Of(form.ProgramProgressBar);
  ProgramPhaseWatch watch;
  watch.Bar = &form.ProgramProgressBar;
  watch.Label = harness.Of(form.ProgramLabel);
  Watch = &watch;
  watch.BarProcedure = Subclass(bar, WatchBar);
  watch.LabelProcedure = Subclass(watch.Label, WatchLabel);
  ::SendMessageW(harness.Of(form.DownloadFirmwareButton), BM_CLICK, 0, 0);
  const bool ended = PumpUntil([&] { return harness.Shows(form.VerifyEndLabel); });
  Subclass(bar, watch.BarProcedure);
  Subclass(watch.Label, watch.LabelProcedure);
  Watch = nullptr;
  ASSERT_TRUE(ended);
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, code.size()), code);

  const auto text = [](const std::vector<int>& positions) {
    std::string list;
    for (const int position : positions) list += " " + std::to_string(position);
    return list;
  };
  // The label is painted while the phase goes on, not after its last slice.
  const bool labelInPhase =
      std::any_of(watch.LabelPainted.begin(), watch.LabelPainted.end(), [](int position) {
        return position >= ProgramPhaseWatch::UncoverAt && position < TProgressBar::Max;
      });
  EXPECT_TRUE(labelInPhase) << "label painted with the bar at" << text(watch.LabelPainted);
  std::vector<int> onItsWay;
  std::copy_if(watch.BarPainted.begin(), watch.BarPainted.end(), std::back_inserter(onItsWay),
               [](int position) { return position > TProgressBar::Min && position < TProgressBar::Max; });
  EXPECT_GE(onItsWay.size(), 3u) << "bar painted at" << text(watch.BarPainted);
  EXPECT_TRUE(std::is_sorted(onItsWay.begin(), onItsWay.end())) << text(watch.BarPainted);
}

// A file with nothing for the device is refused in the error box after the query: the board
// is not erased, and no end label shows.
TEST(MainWindowTest, AFileThatPlacesNothingIsRefusedInTheErrorBoxBeforeTheErase) {
  WindowHarness harness;
  ASSERT_TRUE(harness.Created);
  const TMainForm& form = harness.Form;
  const std::vector<uint8_t> application(300, 0x42);
  harness.Device->WriteMemory(0x1000, application);
  const TempHexFile elsewhere(HexImage{{0x100000, std::vector<uint8_t>(64, 0x5A)}});
  harness.Form.ChooseHexFile(elsewhere.Path);

  driver::MessageBoxView seen;
  std::atomic<bool> pressed = false;
  std::thread user([&] {
    seen = driver::WaitForMessageBox(::GetCurrentProcessId(), L"Error");
    driver::Press(seen.Ok);
    pressed = true;
  });
  ::SendMessageW(harness.Of(form.DownloadFirmwareButton), BM_CLICK, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return pressed.load(); }));
  user.join();
  EXPECT_EQ(seen.Text, Wide(NothingPlacedText(elsewhere.Path)));
  const std::vector<Report> received = harness.Device->ReceivedReports();
  ASSERT_EQ(received.size(), 1u) << "only the query";
  EXPECT_EQ(received[0][CommandByte], bcQuery);
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, application.size()), application);
  for (const TControl* hidden : std::initializer_list<const TControl*>{
           &form.EraseEndLabel, &form.ProgramEndLabel, &form.VerifyEndLabel, &form.EraseLabel}) {
    EXPECT_FALSE(harness.Shows(*hidden)) << hidden->Name;
  }
  EXPECT_TRUE(harness.Shows(form.DownloadFirmwareButton));
}

// Where `child` lies in its parent's client area.
RECT PlaceInParent(HWND child) {
  RECT place{};
  ::GetWindowRect(child, &place);
  ::MapWindowPoints(nullptr, ::GetParent(child), reinterpret_cast<POINT*>(&place), 2);
  return place;
}

TEST(MainWindowTest, MovedToAMonitorOfAnotherSettingEverythingTakesItsSize) {
  WindowHarness harness;
  ASSERT_TRUE(harness.Created);
  HWND window = harness.Window.Handle();
  const TMainForm& form = harness.Form;
  const auto designed = [&](const TControl& control) {
    return RECT{control.Left(), control.Top(), control.Left() + control.Width(),
                control.Top() + control.Height()};
  };

  // Windows proposes a frame for the new setting; the window takes it and scales the rest.
  // Then back to 96: the designed places again.
  for (const int dpi : {144, 120, 96}) {
    SCOPED_TRACE(dpi);
    const auto scaled = [dpi](int length) { return ::MulDiv(length, dpi, 96); };
    RECT proposed{0, 0, scaled(TMainForm::ClientWidth), scaled(TMainForm::ClientHeight)};
    ::AdjustWindowRectEx(&proposed, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT);
    ::OffsetRect(&proposed, 50 - proposed.left, 40 - proposed.top);
    ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                   reinterpret_cast<LPARAM>(&proposed));
    EXPECT_EQ(harness.Window.Dpi(), dpi);
    const SIZE client = driver::ClientSize(window);
    EXPECT_EQ(client.cx, scaled(TMainForm::ClientWidth));
    EXPECT_EQ(client.cy, scaled(TMainForm::ClientHeight));

    // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle comes back as the message's result
    auto font = reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));
    LOGFONTW description{};
    ASSERT_EQ(::GetObjectW(font, sizeof description, &description), sizeof description);
    EXPECT_EQ(description.lfHeight, -::MulDiv(8, dpi, 72));
    for (const TControl* control : harness.Form.Controls()) {
      HWND child = harness.Of(*control);
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle comes back as the message's result
      EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(child, WM_GETFONT, 0, 0)), font)
          << control->Name;
      if (control->Kind == ckLabel) continue;
      const RECT want = designed(*control);
      const RECT place = PlaceInParent(child);
      EXPECT_EQ(place.left, scaled(want.left)) << control->Name;
      EXPECT_EQ(place.top, scaled(want.top)) << control->Name;
      EXPECT_EQ(place.right - place.left, scaled(control->Width())) << control->Name;
      EXPECT_EQ(place.bottom - place.top, scaled(control->Height())) << control->Name;
    }
    for (const auto& [label, bar] : {std::pair{&form.EraseEndLabel, &form.EraseProgressBar},
                                     std::pair{&form.ProgramEndLabel, &form.ProgramProgressBar},
                                     std::pair{&form.VerifyEndLabel, &form.VerifyProgressBar}}) {
      const RECT end = PlaceInParent(harness.Of(*label));
      const RECT under = PlaceInParent(harness.Of(*bar));
      EXPECT_NEAR((end.left + end.right) / 2.0, (under.left + under.right) / 2.0, 2.0)
          << label->Name;
      EXPECT_EQ(end.top, scaled(label->Top())) << label->Name;
    }
  }
  // At 96 the labels are exactly where the form put them.
  for (const TLabel* label : {&form.EraseEndLabel, &form.ProgramEndLabel, &form.VerifyEndLabel}) {
    const RECT end = PlaceInParent(harness.Of(*label));
    EXPECT_EQ(end.left, label->Left()) << label->Name;
    EXPECT_EQ(end.right - end.left, label->Width()) << label->Name;
  }
}

// A drop of `files` as Explorer hands it to a window: a DROPFILES block with the names, each
// ended by a zero, and one more zero at the end. The window frees it (DragFinish).
HDROP DropOf(const std::vector<std::wstring>& files) {
  std::wstring names;
  for (const std::wstring& file : files) names += file + L'\0';
  names += L'\0';
  const size_t size = sizeof(DROPFILES) + names.size() * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GHND, size);
  auto* drop = static_cast<DROPFILES*>(::GlobalLock(memory));
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), names.data(),
              names.size() * sizeof(wchar_t));
  ::GlobalUnlock(memory);
  return static_cast<HDROP>(memory);
}

TEST(MainWindowTest, ADroppedHexFileIsChosenAndDownloads) {
  WindowHarness harness;
  ASSERT_TRUE(harness.Created);
  const TMainForm& form = harness.Form;
  HWND window = harness.Window.Handle();
  EXPECT_NE(::GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);
  std::vector<uint8_t> code(1500);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 3 + 7);
  const TempHexFile hex(HexImage{{0x1000, code}});
  const TempHexFile upper(HexText(HexImage{{0x1000, code}}), "IMAGE.IHEX");
  const TempHexFile text("not a HEX file", "notes.txt");

  // Only a drop of one HEX file chooses; anything else leaves the choice as it was.
  const struct {
    const char* Name;
    std::vector<std::wstring> Files;
    std::string Chosen;
  } drops[] = {
      {"a text file", {Wide(text.Path)}, ""},
      {"two HEX files", {Wide(hex.Path), Wide(upper.Path)}, ""},
      {".IHEX in capitals", {Wide(upper.Path)}, upper.Path},
      {"one HEX file", {Wide(hex.Path)}, hex.Path},
      {"a text file after it", {Wide(text.Path)}, hex.Path},
  };
  for (const auto& drop : drops) {
    ::SendMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(DropOf(drop.Files)), 0);
    EXPECT_EQ(form.HexFileName, drop.Chosen) << drop.Name;
    EXPECT_EQ(harness.Shows(form.DownloadFirmwareButton), !drop.Chosen.empty()) << drop.Name;
  }

  ::SendMessageW(harness.Of(form.DownloadFirmwareButton), BM_CLICK, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return harness.Shows(form.VerifyEndLabel); }));
  EXPECT_EQ(harness.Device->ReadMemory(0x1000, code.size()), code);
}

TEST(MainWindowTest, ErrorsAreMessageBoxesWithTheErrorIconAndOk) {
  WindowHarness harness;
  ASSERT_TRUE(harness.Created);
  driver::MessageBoxView seen;
  std::thread user([&] {
    seen = driver::WaitForMessageBox(::GetCurrentProcessId(), L"Error");
    driver::Press(seen.Ok);
  });
  harness.Services.ShowError("Download Verify Fail");  // returns once OK is pressed
  user.join();
  ASSERT_NE(seen.Box, nullptr);
  EXPECT_EQ(seen.Text, L"Download Verify Fail");
  EXPECT_EQ(seen.Icon, ::LoadIconW(nullptr, IDI_ERROR));  // NOLINT(performance-no-int-to-ptr)
  EXPECT_EQ(seen.Owner, harness.Window.Handle());
}

TEST(MainWindowTest, HandOffsThatFindNoWindowAreFreedUnrun) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran = 0;
  {
    WindowHarness harness;
    ASSERT_TRUE(harness.Created);
    // Queued before the window goes, never delivered: freed with it.
    harness.Services.PostToMainThread([token, &ran] { ++ran; });
    harness.Services.PostToMainThread([token, &ran] { ++ran; });
    EXPECT_EQ(token.use_count(), 3);
    ::SendMessageW(harness.Window.Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(harness.Window.Handle(), nullptr);
    EXPECT_EQ(token.use_count(), 1);
    // Posted when there is no window any more: freed at once.
    harness.Services.PostToMainThread([token, &ran] { ++ran; });
    EXPECT_EQ(token.use_count(), 1);
  }
  MSG message{};
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(token.use_count(), 1);
}

// Keeps the path it is asked to show help for.
struct RecordingHelp : HelpProvider {
  bool Initialize(const std::string& path) override {
    Path = path;
    return true;
  }
  void DisplayTopic() override {}
  void CloseAll() override {}
  std::string Path;
};

TEST(MainWindowTest, HelpFileOfAProgramInAFolderWithAnAnsiName) {
  // "Prüfung" in the ANSI code page (1252): the 8-bit form HTML Help is given.
  const std::filesystem::path folder =
      std::filesystem::path(UniqueTempPath("program")) / L"Pr\u00fcfung";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / L"application-loader.chm") << "not read here";
  char ansiFolder[MAX_PATH] = {};
  ::WideCharToMultiByte(CP_ACP, 0, folder.wstring().c_str(), -1, ansiFolder, MAX_PATH, nullptr,
                        nullptr);
  ASSERT_NE(std::string(ansiFolder).find("Pr\374fung"), std::string::npos);

  FakeServices services;
  services.Program = std::string(ansiFolder) + "\\.\\application-loader.exe";
  SimulatedHidLayer hid(std::make_shared<SimulatedDevice>());
  RecordingHelp help;
  TMainForm form(services, hid, &help, FormOptions{.StartReaderThread = false});
  form.FormCreate();
  EXPECT_EQ(form.HelpFileName, std::string(ansiFolder) + "\\application-loader.chm");
  EXPECT_EQ(help.Path, form.HelpFileName);
  EXPECT_TRUE(form.HelpButton.Visible());
  std::filesystem::remove_all(folder.parent_path());
}

TEST(MainWindowTest, OpenDialogFilterIsTheDesignedOne) {
  using namespace std::string_literals;
  EXPECT_EQ(OpenDialogFilter("Hex Files|*.hex|All Files|*.*"),
            "Hex Files\0*.hex\0All Files\0*.*\0\0"s);
}

}  // namespace
