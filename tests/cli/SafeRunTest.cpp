// application-loader-cli run in this process on the simulated device, with a user's mistakes:
// an output named like an input, a file with nothing for the device, a trace that cannot be
// written, names with control characters, --read onto a link, a FIFO or a device, and an input
// that never ends. Nothing the user gave is damaged, and no run reports a success it did not have.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "cli/Interrupts.h"
#include "cli/OutputPaths.h"
#include "cli/RunChecks.h"
#include "core/device/TracingHidLayer.h"
#include "core/protocol/Reports.h"
#include "tests/support/ConsoleRunner.h"
#include "tests/support/HexWriter.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Outcome = ConsoleRun;

std::shared_ptr<SimulatedDevice> FastDevice() {
  return std::make_shared<SimulatedDevice>(SimulatedDeviceConfig{});
}

// Runs the program with `arguments` on `device`.
Outcome RunCli(const Arguments& arguments, const std::shared_ptr<SimulatedDevice>& device) {
  Arguments line{"--simulate"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return RunConsoleOn(line, device);
}

std::string Joined(const Arguments& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += argument + " ";
  return text;
}

// The lines that are no progress bars.
Lines Messages(const std::string& text) {
  Lines messages;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.find('%') == std::string::npos && line.rfind("Try ", 0) != 0) {
      messages.push_back(line);
    }
  }
  return messages;
}

// The command bytes the device was sent, in order.
std::vector<uint8_t> Commands(const SimulatedDevice& device) {
  std::vector<uint8_t> commands;
  for (const Report& report : device.ReceivedReports()) commands.push_back(report[CommandByte]);
  return commands;
}

std::vector<uint8_t> Code(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

TEST(SafeRunTest, AnOutputThatIsAnInputOrAnotherOutputIsRefusedWhateverItsSpelling) {
  const TempFolder folder;
  const std::string firmware = folder / "fw.hex";
  std::ofstream(firmware, std::ios::binary) << HexText(HexImage{{0x1000, Code(100)}});
  const std::string original = FileText(firmware);
  const std::string sameByPath = (fs::path(folder.Path) / "." / "fw.hex").string();
  const std::string hardLink = folder / "hard-link.hex";
  fs::create_hard_link(firmware, hardLink);
  const std::string profile = folder / "profile.json";
  std::ofstream(profile) << R"({"eraseMs": 0, "reportMs": 0})";
  const std::string profileText = FileText(profile);
  const std::string trace = folder / "trace.txt";
  const struct {
    const char* Name;
    Arguments Line;
    std::string Error;
  } cases[] = {
      {"trace over FILE.hex", {"--trace", firmware, firmware}, "--trace '" + firmware + "'"},
      {"log over FILE.hex", {"--log", firmware, firmware}, "--log '" + firmware + "'"},
      {"another spelling", {"--trace", sameByPath, firmware}, "is the same file as FILE.hex"},
      {"a hard link", {"--log", hardLink, firmware}, "is the same file as FILE.hex"},
      {"trace over the profile",
       {"--simulate=" + profile, "--trace", profile, firmware},
       "is the same file as --simulate"},
      {"log and trace in one file",
       {"--trace", trace, "--log", trace, firmware},
       "give each output a file of its own"},
      {"log and trace in one new file, spelt two ways",
       {"--trace", trace, "--log", (fs::path(folder.Path) / "." / "trace.txt").string(), firmware},
       "give each output a file of its own"},
      {"trace over --verify's file", {"--verify", firmware, "--trace", sameByPath}, "--verify"},
      {"--read over the trace",
       {"--read", trace, "--trace", trace},
       "give each output a file of its own"},
  };
  for (const auto& c : cases) {
    const auto device = FastDevice();
    const Outcome outcome = RunCli(c.Line, device);
    EXPECT_EQ(outcome.Code, ecUsage) << c.Name << "\n" << outcome.Err;
    EXPECT_NE(outcome.Err.find(c.Error), std::string::npos) << c.Name << "\n" << outcome.Err;
    EXPECT_TRUE(device->ReceivedReports().empty()) << c.Name;
    EXPECT_EQ(FileText(firmware), original) << c.Name;
    EXPECT_EQ(FileText(profile), profileText) << c.Name;
    EXPECT_FALSE(fs::exists(trace)) << c.Name;
  }
}

// The trace is made once the file has been read: a broken file leaves an earlier trace alone.
TEST(SafeRunTest, ARunThatStopsAtTheFileLeavesAnEarlierTraceAsItWas) {
  const TempHexFile broken(":0400000001020304F1\r\n");
  const TempHexFile earlier("the trace of yesterday's run\n", "trace.txt");
  for (const Arguments& line : {Arguments{"--trace", earlier.Path, broken.Path},
                                Arguments{"--trace", earlier.Path, "/nonexistent/fw.hex"},
                                Arguments{"--verify", broken.Path, "--trace", earlier.Path}}) {
    const auto device = FastDevice();
    EXPECT_EQ(RunCli(line, device).Code, ecHexFile) << Joined(line);
    EXPECT_EQ(FileText(earlier.Path), "the trace of yesterday's run\n") << Joined(line);
    EXPECT_TRUE(device->ReceivedReports().empty()) << Joined(line);
  }
}

// Nothing for a programmed region: refused after the query, before the erase, so an
// application on the board stays; --verify refuses it too instead of passing on no block. A
// text without an end-of-file record (empty, or cut by a NUL) is refused before the query.
TEST(SafeRunTest, AFileThatPlacesNothingInAProgrammedRegionIsRefusedBeforeTheErase) {
  std::u32string utf32 = U":10100000000102030405060708090A0B0C0D0E0F68\r\n:00000001FF\r\n";
  const struct {
    const char* Name;
    std::string Text;
    bool EndRecord = true;
  } cases[] = {
      {"empty", "", false},
      {"only the end record", ":00000001FF\r\n"},
      {"outside every region", HexText(HexImage{{0x100000, Code(64)}})},
      {"only the region that is not programmed", HexText(HexImage{{0x300000, Code(14)}})},
      {"UTF-32 text",
       std::string(reinterpret_cast<const char*>(utf32.data()), utf32.size() * sizeof(char32_t)),
       false},
  };
  const TempHexFile application(HexImage{{0x1000, Code(300)}});
  for (const auto& c : cases) {
    const TempHexFile file(c.Text);
    const auto device = FastDevice();
    ASSERT_EQ(RunCli({application.Path}, device).Code, ecVerified);
    const std::vector<uint8_t> before = device->ReadMemory(0x1000, 300);
    const size_t reportsBefore = device->ReceivedReports().size();

    const Outcome download = RunCli({file.Path}, device);
    EXPECT_EQ(download.Code, ecHexFile) << c.Name << "\n" << download.Err;
    EXPECT_EQ(Messages(download.Err), Lines{"error: " + (c.EndRecord ? NothingToLoadText(file.Path)
                                                                     : NoEndRecordText(file.Path))})
        << c.Name;
    const std::vector<Report> reports = device->ReceivedReports();
    ASSERT_EQ(reports.size(), reportsBefore + (c.EndRecord ? 1 : 0)) << c.Name << ": the query";
    if (c.EndRecord) {
      EXPECT_EQ(reports.back()[CommandByte], bcQuery) << c.Name;
    }
    EXPECT_EQ(device->ReadMemory(0x1000, 300), before) << c.Name;

    const Outcome verify = RunCli({"--verify", file.Path}, device);
    EXPECT_EQ(verify.Code, ecHexFile) << c.Name << "\n" << verify.Err;
    EXPECT_EQ(Messages(verify.Err), Lines{"error: " + (c.EndRecord ? NothingToVerifyText(file.Path)
                                                                   : NoEndRecordText(file.Path))})
        << c.Name;

    // A blank board holds what such a file places: --if-different refuses it all the same.
    const auto blank = FastDevice();
    const Outcome ifDifferent = RunCli({"--if-different", file.Path}, blank);
    EXPECT_EQ(ifDifferent.Code, ecHexFile) << c.Name << "\n" << ifDifferent.Err;
    EXPECT_EQ(Messages(ifDifferent.Err),
              Lines{"error: " +
                    (c.EndRecord ? NothingToLoadText(file.Path) : NoEndRecordText(file.Path))})
        << c.Name;
    for (const Report& report : blank->ReceivedReports()) {
      EXPECT_NE(report[CommandByte], bcErase) << c.Name;
    }
  }
  // One byte in the programmed region is enough.
  const TempHexFile oneByte(HexImage{{0x7FFF, {0x42}}});
  EXPECT_EQ(RunCli({oneByte.Path}, FastDevice()).Code, ecVerified);
}

// The simulated device behind a tracing layer: `onErase` runs once, as the erase is written,
// and the device's lockings are counted in `lockings` (the loader frees the layer at its end).
class EraseWatch final : public HidLayer {
 public:
  EraseWatch(std::shared_ptr<SimulatedDevice> device, std::function<void()> onErase,
             int& lockings)
      : Lockings(lockings),
        Inner(std::move(device)),
        Tracing(Inner,
                [this](char direction, std::span<const uint8_t> bytes) {
                  if (direction != '>' || bytes.size() <= CommandByte ||
                      bytes[CommandByte] != bcErase || !OnErase) {
                    return;
                  }
                  const std::function<void()> call = std::exchange(OnErase, nullptr);
                  call();
                }),
        OnErase(std::move(onErase)) {}
  std::vector<HidInterface> Enumerate() override { return Tracing.Enumerate(); }
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override {
    return Tracing.Open(path, access);
  }
  DeviceLockAttempt LockDevice(const std::string& path) override {
    ++Lockings;
    return Tracing.LockDevice(path);
  }

 private:
  int& Lockings;
  SimulatedHidLayer Inner;
  TracingHidLayer Tracing;
  std::function<void()> OnErase;
};

// --if-different compares in the download's own session: the device stays locked from the
// comparison to the end, and a second loader that tries it once the comparison has found a
// difference, as the erase goes out, is told it is in use.
TEST(SafeRunTest, IfDifferentKeepsTheDeviceFromItsComparisonToItsEnd) {
  const TempHexFile image(HexImage{{0x1000, Code(300)}});
  const auto device = FastDevice();
  std::optional<Outcome> second;
  int lockings = 0;
  const HidLayerMaker watched = [&](const std::vector<SimulatedDeviceConfig>&) {
    return std::unique_ptr<HidLayer>(std::make_unique<EraseWatch>(
        device, [&] { std::thread([&] { second = RunCli({image.Path}, device); }).join(); },
        lockings));
  };
  const Outcome run = RunConsole({"--simulate", "--if-different", image.Path}, {watched, {}});
  EXPECT_EQ(run.Code, ecVerified) << run.Err;
  EXPECT_EQ(lockings, 1) << "one session";
  ASSERT_TRUE(second.has_value()) << "no erase";
  EXPECT_EQ(second->Code, ecDeviceNotFound) << second->Err;
  EXPECT_EQ(Messages(second->Err), Lines{"error: The device is in use by another loader."});
  EXPECT_EQ(device->ReadMemory(0x1000, 300), Code(300));
}

TEST(SafeRunTest, EraseErasesThroughTheErasePhaseAndProgramsNothing) {
  const TempHexFile application(HexImage{{0x1000, Code(300)}});
  const auto device = FastDevice();
  ASSERT_EQ(RunCli({application.Path}, device).Code, ecVerified);
  const size_t reportsBefore = device->ReceivedReports().size();
  const Outcome erase = RunCli({"--erase"}, device);
  EXPECT_EQ(erase.Code, ecVerified) << erase.Err;
  EXPECT_EQ(Messages(erase.Err), Lines{"Erase Complete"});
  const std::vector<uint8_t> commands = Commands(*device);
  EXPECT_EQ(std::vector<uint8_t>(commands.begin() + static_cast<ptrdiff_t>(reportsBefore),
                                 commands.end()),
            (std::vector<uint8_t>{bcQuery, bcErase, bcQuery}));
  EXPECT_EQ(device->ReadMemory(0x1000, 300), std::vector<uint8_t>(300, 0xFF));

  for (const Arguments& line :
       {Arguments{"--erase", application.Path}, Arguments{"--erase", "--all"},
        Arguments{"--erase", "--log", "erase.jsonl"}, Arguments{"--erase", "--info"}}) {
    const auto untouched = FastDevice();
    EXPECT_EQ(RunCli(line, untouched).Code, ecUsage) << Joined(line);
    EXPECT_TRUE(untouched->ReceivedReports().empty()) << Joined(line);
  }
}

TEST(SafeRunTest, MessagesNameTheFileAndShowControlCharactersEscaped) {
  const std::string name = "/nonexistent/fw\033[2J\a.hex";
  const Outcome missing = RunCli({"/nonexistent/fw.hex"}, FastDevice());
  EXPECT_EQ(missing.Code, ecHexFile);
  EXPECT_EQ(Messages(missing.Err), (Lines{"error: Unable to open Hex file.",
                                          "/nonexistent/fw.hex: No such file or directory"}));
  // The reason is the system's (Windows takes no control characters in a name at all).
  const Outcome escaped = RunCli({name}, FastDevice());
  EXPECT_EQ(escaped.Code, ecHexFile);
  EXPECT_EQ(escaped.Err.find('\033'), std::string::npos) << escaped.Err;
  EXPECT_NE(escaped.Err.find("\n/nonexistent/fw\\x1B[2J\\x07.hex: "), std::string::npos)
      << escaped.Err;
  const Outcome usage = RunCli({"--timeout", "1\r\033[K", "fw.hex"}, FastDevice());
  EXPECT_EQ(usage.Code, ecUsage);
  EXPECT_EQ(usage.Err.find('\033'), std::string::npos) << usage.Err;
  EXPECT_NE(usage.Err.find("1\\x0D\\x1B[K"), std::string::npos) << usage.Err;
  EXPECT_EQ(EscapedText("tab\there\x7f"), "tab\\x09here\\x7F");
  // Well-formed UTF-8 stays as it is; a byte of a broken sequence is shown by its code.
  const struct {
    std::string Text;
    std::string Shown;
  } utf8[] = {
      {"gr\xC3\xBC\xC3\x9F.hex", "gr\xC3\xBC\xC3\x9F.hex"},  // "grüß.hex"
      {"\xF0\x9F\x94\xA5.hex", "\xF0\x9F\x94\xA5.hex"},      // an emoji
      {"bad\xFF.hex", "bad\\xFF.hex"},                       // never in UTF-8
      {"cut\xC3", "cut\\xC3"},                               // sequence cut by the end
      {"over\xC0\xAF", "over\\xC0\\xAF"},                    // overlong '/'
      {"sur\xED\xA0\x80", R"(sur\xED\xA0\x80)"},             // a surrogate
      {"lone\x80x", "lone\\x80x"},                           // a continuation alone
  };
  for (const auto& c : utf8) EXPECT_EQ(EscapedText(c.Text), c.Shown) << c.Shown;
#if !defined(_WIN32)
  const TempFolder folder;
  const Outcome aFolder = RunCli({folder.Path}, FastDevice());
  EXPECT_EQ(aFolder.Code, ecHexFile);
  EXPECT_EQ(Messages(aFolder.Err).back(), folder.Path + ": Is a directory");
#endif
}

#if !defined(_WIN32)
// A trace that loses lines: the download goes to its end, then the run ends with 8.
TEST(SafeRunTest, ATraceThatCannotBeWrittenEndsWithExitCode8) {
  const TempHexFile application(HexImage{{0x1000, Code(300)}});
  const auto device = FastDevice();
  const Outcome outcome = RunCli({"--trace", "/dev/full", application.Path}, device);
  EXPECT_EQ(outcome.Code, ecWriteFailed) << outcome.Err;
  EXPECT_EQ(Messages(outcome.Err).back(),
            "error: could not write /dev/full: No space left on device");
  // The device work went to its safe end first.
  EXPECT_EQ(device->ReadMemory(0x1000, 300), Code(300));
  const Outcome verify = RunCli({"--verify", application.Path, "--trace", "/dev/full"}, device);
  EXPECT_EQ(verify.Code, ecWriteFailed) << verify.Err;
  // A failure of the download itself keeps its own code.
  SimulatedDeviceConfig corrupt;
  corrupt.CorruptReadBackAddress = 0x1010;
  const Outcome failed = RunCli({"--trace", "/dev/full", application.Path},
                                std::make_shared<SimulatedDevice>(corrupt));
  EXPECT_EQ(failed.Code, ecVerifyFail) << failed.Err;
}

// --read replaces a file as a careful tool does.
TEST(SafeRunTest, ReadFollowsALinkKeepsTheModeAndRefusesWhatIsNoFile) {
  const TempFolder folder;
  const TempHexFile application(HexImage{{0x1000, Code(300)}});
  const auto device = FastDevice();
  ASSERT_EQ(RunCli({application.Path}, device).Code, ecVerified);

  const std::string target = folder / "target.hex";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0600);
  const std::string link = folder / "link.hex";
  fs::create_symlink("target.hex", link);
  const Outcome read = RunCli({"--read", link}, device);
  ASSERT_EQ(read.Code, ecVerified) << read.Err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "target.hex");
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_NE(FileText(target).find(":10100000"), std::string::npos);

  const Outcome toOut = RunCli({"--read", "-"}, device);
  EXPECT_EQ(toOut.Code, ecVerified) << toOut.Err;
  EXPECT_EQ(toOut.Out, FileText(target));

  const std::string fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string Path;
    std::string Reason;
  } refused[] = {{fifo, "it is a FIFO"}, {"/dev/null", "it is a device"}, {folder.Path, "folder"}};
  for (const auto& c : refused) {
    const Outcome outcome = RunCli({"--read", c.Path}, device);
    EXPECT_EQ(outcome.Code, ecUsage) << c.Path << "\n" << outcome.Err;
    EXPECT_NE(outcome.Err.find(c.Reason), std::string::npos) << outcome.Err;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  for (const auto& entry : fs::directory_iterator(folder.Path)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
        << entry.path();
  }
}

// A signal that ends the program takes the files named for it along.
TEST(SafeRunTest, AnInterruptRemovesTheFilesNamedForIt) {
  const TempFolder folder;
  const std::string partial = folder / "out.hex.partial-1-0";
  for (const int signal : {SIGINT, SIGTERM}) {
    std::ofstream(partial) << "half";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RemoveOnInterrupt({partial});
      ::raise(signal);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_FALSE(fs::exists(partial)) << signal;
  }
}

// An endless input ends with exit code 3 instead of filling the memory.
TEST(SafeRunTest, AnEndlessPipeOfBlankLinesEndsWithExitCode3) {
  const TempFolder folder;
  const std::string pipe = folder / "endless.hex";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::jthread writer([pipe] {
    std::signal(SIGPIPE, SIG_IGN);
    std::FILE* file = std::fopen(pipe.c_str(), "wb");
    if (file == nullptr) return;
    const std::string lines(1 << 16, '\n');
    while (std::fwrite(lines.data(), 1, lines.size(), file) == lines.size()) {
    }
    std::fclose(file);
  });
  const auto device = FastDevice();
  const Outcome outcome = RunCli({pipe}, device);
  EXPECT_EQ(outcome.Code, ecHexFile) << outcome.Err;
  EXPECT_EQ(Messages(outcome.Err), Lines{"error: " + HexAcceptanceText(haTooLong, pipe, MaxHexTextBytes)});
  EXPECT_TRUE(device->ReceivedReports().empty());
}
#endif

}  // namespace
