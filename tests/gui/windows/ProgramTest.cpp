// The Windows programs as a user or a bench script starts them: the command-line loader's exit
// codes and output on a pipe and on a console, and the window program found by its title,
// clicked through a download against the simulated device, its error box and its help.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/windows/WindowDriver.h"
#include "tests/support/HexWriter.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TempFolder.h"

namespace {

using driver::TextOf;

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());  // ASCII paths and options only
}

// The command line of the program `name` beside this test program.
std::wstring CommandLineBeside(const std::string& name, const std::vector<std::wstring>& arguments) {
  return CommandLine(WideOfAnsi(ProgramBeside(name)), arguments);
}

// Runs the program `name` beside this test program, with standard output and error on pipes,
// until it ends.
ProgramRun RunToEnd(const std::string& name, const std::vector<std::string>& arguments) {
  // Generous: a download takes about a second; a hang shows as a failure, not a stuck test.
  return RunProgram({ProgramBeside(name), arguments, "", nullptr}, 60000);
}

// A profile for the simulated device that takes no time, plus `fields`.
std::string FastProfile(const std::string& fields = {}) {
  return std::string(R"({"eraseMs": 0, "reportMs": 0)") + (fields.empty() ? "" : ", ") + fields +
         "}";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(ProgramTest, ExitCodesOfTheCommandLineLoader) {
  std::vector<uint8_t> code(300);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i + 1);
  const TempHexFile image(HexImage{{0x1000, code}});
  const TempHexFile checksumError(":0400000001020304F1\r\n");
  const struct {
    const char* Name;
    std::string Profile;
    std::string Hex;
    int Code;
    const char* Error;
  } cases[] = {
      {"verified", FastProfile(), image.Path, 0, ""},
      {"profile refused", FastProfile(R"("shortReads": "soon")"), image.Path, 1,
       "profile refused: "},
      {"HEX file error", FastProfile(), checksumError.Path, 3,
       "error: Hex file checksum error (2)."},
      {"verify fail", FastProfile(R"("corruptReadBackAt": 4096)"), image.Path, 4,
       "error: Download Verify Fail"},
      {"device lost", FastProfile(R"("disconnectAfterReports": 8)"), image.Path, 5, ""},
      {"invalid memory map", FastProfile(R"("bytesPerPacket": 59)"), image.Path, 6,
       "error: Device reported an invalid memory map."},
  };
  for (const auto& c : cases) {
    const TempHexFile profile(c.Profile, "profile.json");
    const ProgramRun run =
        RunToEnd("application-loader-cli.exe", {"--simulate=" + profile.Path, c.Hex});
    EXPECT_EQ(run.Code, c.Code) << c.Name << "\n" << run.Err;
    EXPECT_NE(run.Err.find(c.Error), std::string::npos) << c.Name << "\n" << run.Err;
  }
}

TEST(ProgramTest, ProgressOnAPipeIsPlainLines) {
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(3000, 0x5A)}});
  const TempHexFile profile(FastProfile(), "profile.json");
  const ProgramRun run =
      RunToEnd("application-loader-cli.exe", {"--simulate=" + profile.Path, image.Path});
  ASSERT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(run.Out, "");
  // Windows' line ends, and no other control character: no carriage return alone, no escape.
  EXPECT_EQ(run.Err.find("\r\r"), std::string::npos);
  for (size_t at = 0; at < run.Err.size(); ++at) {
    const char c = run.Err[at];
    if (c == '\n') continue;
    if (c == '\r') {
      EXPECT_EQ(run.Err[at + 1], '\n') << "a carriage return alone at " << at;
      continue;
    }
    EXPECT_FALSE(c < ' ' || c == 0x7F) << "control character " << int{c} << " at " << at;
  }
  const std::regex bar(R"((Erase|Program|Verify) +\[([#.]{30})\] +(\d+)%)");
  std::vector<std::string> order;
  for (const std::string& line : Lines(run.Err)) {
    std::smatch match;
    if (!std::regex_match(line, match, bar)) {
      order.push_back(line);
    } else if (order.empty() || order.back() != match[1]) {
      order.push_back(match[1]);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Erase", "Erase Complete", "Program",
                                             "Program Complete", "Verify", "Verify Complete"}));
}

// The rows of this process's console, trailing blanks cut, up to the last that is not empty.
std::vector<std::wstring> ConsoleRows() {
  HANDLE screen =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ::GetConsoleScreenBufferInfo(screen, &info);
  std::vector<std::wstring> rows;
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(screen, row.data(), info.dwSize.X, COORD{0, y}, &read);
    row.resize(row.find_last_not_of(L' ') + 1);
    rows.push_back(row);
  }
  ::CloseHandle(screen);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

TEST(ProgramTest, ProgressOnAConsoleIsRedrawnInPlace) {
  // Few packets: Wine's console draws each change slowly.
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(300, 0x5A)}});
  const TempHexFile profile(FastProfile(), "profile.json");
  // A console of this test's own, which the loader writes to and leaves its text in.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = console;
  startup.hStdError = console;
  PROCESS_INFORMATION process{};
  std::wstring line = CommandLineBeside("application-loader-cli.exe",
                                        {L"--simulate=" + Wide(profile.Path), Wide(image.Path)});
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process));
  ::CloseHandle(console);
  if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 99);
    ADD_FAILURE() << "did not end";
  }
  DWORD code = 99;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u);
  // Each bar was drawn over itself and cleared for its end label: no bar is left, and no
  // escape sequence shows as text.
  EXPECT_EQ(ConsoleRows(), (std::vector<std::wstring>{L"Erase Complete", L"Program Complete",
                                                      L"Verify Complete"}));
  ::FreeConsole();
}

TEST(ProgramTest, TheWindowProgramRefusesBadOptionsBeforeItOpens) {
  const TempHexFile badProfile("{\"regions\": [", "profile.json");
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(300, 0x5A)}});
  const std::string imageText = FileText(image.Path);
  const struct {
    std::vector<std::string> Arguments;
    std::string Error;
  } cases[] = {
      {{"--simulate=" + badProfile.Path},
       "application-loader: profile refused: " + badProfile.Path + ": line 1, column 14: "},
      {{"--simulate", "--trace", "C:\\nonexistent-folder\\trace.txt"},
       "application-loader: cannot write the trace file C:\\nonexistent-folder\\trace.txt: "},
      {{"--bogus"}, "application-loader: "},
      // The trace onto its own input: refused before the trace is opened, which would empty it.
      {{"--simulate", "--trace", image.Path, image.Path},
       "application-loader: --trace '" + image.Path + "' is the same file as FILE.hex"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunToEnd("application-loader.exe", c.Arguments);
    EXPECT_EQ(run.Code, 1) << run.Err;
    EXPECT_NE(run.Err.find(c.Error), std::string::npos) << run.Err;
  }
  EXPECT_EQ(FileText(image.Path), imageText);
}

// The window program, started as a user starts it, and its main window.
class WindowProgram {
 public:
  explicit WindowProgram(const std::vector<std::wstring>& arguments) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring line = CommandLineBeside("application-loader.exe", arguments);
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &Process)) {
      return;
    }
    ::WaitForInputIdle(Process.hProcess, 20000);
    Window = driver::WaitForTopWindow(Process.dwProcessId, L"TMainForm",
                                      L"MIRELTA Application Loader Version: 1.00");
  }
  ~WindowProgram() {
    if (Process.hProcess == nullptr) return;
    if (::WaitForSingleObject(Process.hProcess, 0) != WAIT_OBJECT_0) {
      ::TerminateProcess(Process.hProcess, 99);
    }
    ::CloseHandle(Process.hThread);
    ::CloseHandle(Process.hProcess);
  }
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  DWORD Id() const { return Process.dwProcessId; }
  HWND Control(const wchar_t* className, const wchar_t* text) const {
    return driver::FindChild(Window, className, text);
  }
  HWND Button(const wchar_t* caption) const { return Control(L"Button", caption); }
  bool Shows(const wchar_t* className, const wchar_t* text) const {
    HWND control = Control(className, text);
    return control != nullptr && ::IsWindowVisible(control);
  }
  // Presses "Load Appware" and types `path` into the open dialog.
  bool Choose(const std::wstring& path) const {
    if (!driver::Press(Button(L"Load Appware"))) return false;
    HWND dialog = driver::WaitForOpenDialog(Id());
    return dialog != nullptr && driver::ChooseInOpenDialog(dialog, path) &&
           driver::WaitUntil([&] { return !::IsWindow(dialog); });
  }
  // Waits for the program to end; its exit code, or none when it did not end.
  std::optional<DWORD> WaitForExit() const {
    if (::WaitForSingleObject(Process.hProcess, 60000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(Process.hProcess, &code);
    return code;
  }

  PROCESS_INFORMATION Process{};
  HWND Window = nullptr;
};

// The screen setting the run is made at: LOADER_TEST_DPI (tests/gui/windows/scaling-test.sh sets
// Wine's to it), else Windows' default of 96 pixels per inch.
int TestDpi() {
  char value[16] = {};
  if (::GetEnvironmentVariableA("LOADER_TEST_DPI", value, sizeof value) == 0) return 96;
  const int dpi = std::atoi(value);
  return dpi > 0 ? dpi : 96;
}

// A length of the designed window (96 pixels per inch) at the setting under test.
int Scaled(int designed) {
  return ::MulDiv(designed, TestDpi(), 96);
}

// With LOADER_SCREENSHOT_DIR set (tests/gui/windows/screenshot.sh), the window waits on screen after
// its download for the picture: the window's place goes to DIR\ready, and the test goes on once
// DIR\done appears.
void OfferScreenshot(HWND window) {
  char folder[MAX_PATH] = {};
  if (::GetEnvironmentVariableA("LOADER_SCREENSHOT_DIR", folder, MAX_PATH) == 0) return;
  RECT frame{};
  ::GetWindowRect(window, &frame);
  std::ofstream(std::string(folder) + "\\ready")
      << frame.left << ' ' << frame.top << ' ' << frame.right - frame.left << ' '
      << frame.bottom - frame.top << '\n';
  driver::WaitUntil([&] { return std::filesystem::exists(std::string(folder) + "\\done"); });
}

TEST(ProgramTest, TheWindowDownloadsToTheSimulatedDeviceAndOpensItsHelp) {
  const TempFolder temp("window");
  const std::filesystem::path folder = temp.Path;
  const TempHexFile profile(FastProfile(), "profile.json");
  // Names with spaces, and one with a letter of the ANSI code page (1252 here).
  std::vector<uint8_t> code(5000);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::filesystem::path image = folder / L"Appware image \u00e9.hex";
  std::ofstream(image, std::ios::binary) << HexText(HexImage{{0x1000, code}});
  const std::filesystem::path trace = folder / "reports trace.txt";

  WindowProgram program({L"--simulate=" + Wide(profile.Path), L"--trace", trace.wstring()});
  ASSERT_NE(program.Window, nullptr) << "no window";
  EXPECT_EQ(TextOf(program.Window), L"MIRELTA Application Loader Version: 1.00");
  const SIZE client = driver::ClientSize(program.Window);
  EXPECT_EQ(client.cx, Scaled(445));
  EXPECT_EQ(client.cy, Scaled(230));
  EXPECT_TRUE(program.Shows(L"Button", L"Help"));  // the help file lies beside the program
  EXPECT_FALSE(program.Shows(L"Button", L"Download Appware"));

  ASSERT_TRUE(program.Choose(image.wstring()));
  ASSERT_TRUE(driver::WaitUntil([&] { return program.Shows(L"Button", L"Download Appware"); }));
  ASSERT_TRUE(driver::Press(program.Button(L"Download Appware")));
  ASSERT_TRUE(driver::WaitUntil([&] { return program.Shows(L"Static", L"Verify Complete"); }));
  EXPECT_TRUE(program.Shows(L"Static", L"Erase Complete"));
  EXPECT_TRUE(program.Shows(L"Static", L"Program Complete"));
  EXPECT_TRUE(driver::TopWindows(program.Id(), L"#32770").empty()) << "an error box";
  OfferScreenshot(program.Window);
  // The trace has the reports, a line each.
  {
    std::ifstream traced(trace, std::ios::binary);
    std::string first;
    std::getline(traced, first);
    EXPECT_EQ(first, "> 0002" + std::string(126, '0'));
  }

  // A name the code page cannot spell has no 8-bit form: the file cannot be opened, and says so.
  const std::filesystem::path unspellable = folder / L"Appware \u0416\u4e2d.hex";
  std::ofstream(unspellable, std::ios::binary) << HexText(HexImage{{0x1000, code}});
  ASSERT_TRUE(program.Choose(unspellable.wstring()));
  ASSERT_TRUE(driver::Press(program.Button(L"Download Appware")));
  const driver::MessageBoxView box = driver::WaitForMessageBox(program.Id(), L"Error");
  ASSERT_NE(box.Box, nullptr) << "no error box";
  EXPECT_EQ(box.Text, L"Unable to open Hex file.");
  EXPECT_EQ(box.Owner, program.Window);
  EXPECT_NE(box.Icon, nullptr);
  ASSERT_TRUE(driver::Press(box.Ok));
  ASSERT_TRUE(driver::WaitUntil([&] { return !::IsWindow(box.Box); }));
  EXPECT_FALSE(program.Shows(L"Button", L"Download Appware"));

  // Help opens the guide in HTML Help's window; closing the loader closes it.
  ASSERT_TRUE(driver::Press(program.Button(L"Help")));
  EXPECT_NE(driver::WaitForTopWindow(program.Id(), L"HH Parent"), nullptr) << "no help window";
  // HTML Help goes on starting on the window's thread after its window shows: on a busy machine
  // the loader answers only then. Exit is pressed once it can be found.
  ASSERT_TRUE(driver::WaitUntil([&] { return driver::Press(program.Button(L"Exit")); }));
  EXPECT_EQ(program.WaitForExit(), std::optional<DWORD>(0));
}

// Where `control` lies in its parent's client area.
RECT PlaceInParent(HWND control) {
  RECT place{};
  ::GetWindowRect(control, &place);
  ::MapWindowPoints(nullptr, ::GetParent(control), reinterpret_cast<POINT*>(&place), 2);
  return place;
}

TEST(ProgramTest, TheWindowScalesWithTheScreenSetting) {
  // At 96, 120 and 144 pixels per inch (scaling-test.sh): the client area and every control
  // scaled from the designed 96, the labels as wide as their text, the end labels centred over
  // their bars.
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(300, 0x5A)}});
  const TempHexFile profile(FastProfile(), "profile.json");
  WindowProgram program({L"--simulate=" + Wide(profile.Path), Wide(image.Path)});
  ASSERT_NE(program.Window, nullptr) << "no window";
  const SIZE client = driver::ClientSize(program.Window);
  EXPECT_NEAR(client.cx, Scaled(445), 1);
  EXPECT_NEAR(client.cy, Scaled(230), 1);

  const struct {
    const wchar_t* Caption;
    int Left, Top, Width, Height;
  } buttons[] = {
      {L"Load Appware", 40, 32, 105, 25},
      {L"Download Appware", 216, 32, 105, 25},
      {L"Exit", 216, 176, 105, 25},
      {L"Help", 40, 176, 105, 25},
  };
  for (const auto& b : buttons) {
    HWND button = program.Button(b.Caption);
    ASSERT_NE(button, nullptr) << b.Caption;
    const RECT place = PlaceInParent(button);
    EXPECT_NEAR(place.left, Scaled(b.Left), 1) << b.Caption;
    EXPECT_NEAR(place.top, Scaled(b.Top), 1) << b.Caption;
    EXPECT_NEAR(place.right - place.left, Scaled(b.Width), 1) << b.Caption;
    EXPECT_NEAR(place.bottom - place.top, Scaled(b.Height), 1) << b.Caption;
  }

  // A download shows every row; then the bars and labels can be measured where they stand.
  ASSERT_TRUE(driver::Press(program.Button(L"Download Appware")));
  ASSERT_TRUE(driver::WaitUntil([&] { return program.Shows(L"Static", L"Verify Complete"); }));
  std::vector<HWND> bars;
  for (HWND bar = nullptr;
       (bar = ::FindWindowExW(program.Window, bar, L"msctls_progress32", nullptr)) != nullptr;) {
    bars.push_back(bar);
  }
  ASSERT_EQ(bars.size(), 3u);
  std::sort(bars.begin(), bars.end(),
            [](HWND a, HWND b) { return PlaceInParent(a).top < PlaceInParent(b).top; });
  const struct {
    const wchar_t* Name;
    const wchar_t* End;
    int NameTop, BarLeft, BarTop;
  } rows[] = {
      {L"Erase", L"Erase Complete", 84, 72, 80},
      {L"Program", L"Program Complete", 108, 72, 108},
      {L"Verify", L"Verify Complete", 136, 73, 136},
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto& row = rows[i];
    const RECT bar = PlaceInParent(bars[i]);
    EXPECT_NEAR(bar.left, Scaled(row.BarLeft), 1) << row.Name;
    EXPECT_NEAR(bar.top, Scaled(row.BarTop), 1) << row.Name;
    EXPECT_NEAR(bar.right - bar.left, Scaled(233), 1) << row.Name;
    EXPECT_NEAR(bar.bottom - bar.top, Scaled(17), 1) << row.Name;
    const RECT name = PlaceInParent(program.Control(L"Static", row.Name));
    EXPECT_NEAR(name.left, Scaled(16), 1) << row.Name;
    EXPECT_NEAR(name.top, Scaled(row.NameTop), 1) << row.Name;
    // The form centres in its designed pixels, so the scaled label may sit a pixel or two off
    // the exact middle; the text of 8 points grows with the setting like everything else.
    const RECT end = PlaceInParent(program.Control(L"Static", row.End));
    EXPECT_NEAR((end.left + end.right) / 2.0, (bar.left + bar.right) / 2.0, 2.0) << row.End;
    EXPECT_EQ(end.top, name.top) << row.End;
    EXPECT_GE(end.bottom - end.top, Scaled(13) - 1) << row.End;
  }
  ASSERT_TRUE(driver::Press(program.Button(L"Exit")));
  EXPECT_EQ(program.WaitForExit(), std::optional<DWORD>(0));
}

TEST(ProgramTest, TheWindowStartsWithTheFileOfItsCommandLine) {
  // As "Open with" starts it: FILE.hex chosen at start, "Download Appware" on view.
  const TempFolder temp("window");
  const std::filesystem::path folder = temp.Path;
  const std::filesystem::path image = folder / "open with.hex";
  std::ofstream(image, std::ios::binary)
      << HexText(HexImage{{0x1000, std::vector<uint8_t>(2000, 0xA5)}});
  const TempHexFile profile(FastProfile(), "profile.json");
  WindowProgram program({L"--simulate=" + Wide(profile.Path), image.wstring()});
  ASSERT_NE(program.Window, nullptr) << "no window";
  ASSERT_TRUE(driver::WaitUntil([&] { return program.Shows(L"Button", L"Download Appware"); }));
  ASSERT_TRUE(driver::Press(program.Button(L"Download Appware")));
  ASSERT_TRUE(driver::WaitUntil([&] { return program.Shows(L"Static", L"Verify Complete"); }));
  EXPECT_TRUE(driver::TopWindows(program.Id(), L"#32770").empty()) << "an error box";

  // The open dialog starts in the folder of that file: a bare name typed into it is found
  // there, and a second download of that file verifies too.
  const std::filesystem::path second = folder / "second.hex";
  std::ofstream(second, std::ios::binary)
      << HexText(HexImage{{0x2000, std::vector<uint8_t>(700, 0x3C)}});
  ASSERT_TRUE(program.Choose(L"second.hex"));
  ASSERT_TRUE(driver::WaitUntil([&] { return !program.Shows(L"Static", L"Verify Complete"); }));
  ASSERT_TRUE(driver::Press(program.Button(L"Download Appware")));
  ASSERT_TRUE(driver::WaitUntil([&] { return program.Shows(L"Static", L"Verify Complete"); }));
  EXPECT_TRUE(driver::TopWindows(program.Id(), L"#32770").empty()) << "an error box";
  ASSERT_TRUE(driver::Press(program.Button(L"Exit")));
  EXPECT_EQ(program.WaitForExit(), std::optional<DWORD>(0));
}

}  // namespace
