// The built command-line loader under real signals, closed pipes and a full disk: every
// download that was started leaves its log line, and the exit code tells what happened.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/HexWriter.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/QtTestMain.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Names of what `folder` holds that look like a temporary file.
std::vector<std::string> Leftovers(const TempFolder& folder) {
  std::vector<std::string> found;
  for (const std::string& name : folder.Entries()) {
    if (Has(name, ".partial-")) found.push_back(name);
  }
  return found;
}

// A folder where files cannot grow: a small tmpfs, filled up, where the test may mount one;
// otherwise the program runs with a file size limit of 0 (and SIGXFSZ ignored), so that every
// write to a file fails as on a full disk.
class FullFolder {
 public:
  FullFolder() {
    if (::mount("tmpfs", Folder.Path.c_str(), "tmpfs", 0, "size=64k") != 0) return;
    Mounted = true;
    std::ofstream filler(Folder / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  ~FullFolder() {
    if (Mounted) ::umount2(Folder.Path.c_str(), MNT_DETACH);
  }
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;

  std::string operator/(const std::string& name) const { return Folder / name; }
  // What the program's process must do first to meet the full disk; nothing on the tmpfs.
  std::function<void()> ChildSetup() const {
    if (Mounted) return {};
    return [] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &none);
    };
  }

 private:
  TempFolder Folder;
  bool Mounted = false;
};

ProgramRun RunCli(const std::vector<std::string>& arguments, const FullFolder* full = nullptr) {
  return RunProgram({CLI_PROGRAM, arguments, "", full != nullptr ? full->ChildSetup() : nullptr});
}

// Starts the program, waits until standard error shows `marker`, sends `signal` and waits for
// the end.
ProgramRun Interrupt(const std::vector<std::string>& arguments, const std::string& marker,
                     int signal) {
  ProgramRun run = StopProgram({CLI_PROGRAM, arguments, "", nullptr}, marker, signal);
  EXPECT_TRUE(run.MarkerSeen) << run.Err;
  EXPECT_NE(run.Code, -1) << "did not end";
  return run;
}

std::vector<uint8_t> Code(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// Ctrl-C and SIGTERM during the erase of a slow device: the log says where it stopped, the
// exit code which signal, and no temporary file is left.
TEST(SafeProgramTest, AnInterruptedDownloadIsLoggedAndEndsWith128PlusTheSignal) {
  const TempHexFile image(HexImage{{0x1000, Code(3000)}});
  const TempHexFile profile(R"({"eraseMs": 5000, "reportMs": 1})", "profile.json");
  for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    const TempFolder folder;
    const std::string log = folder / "bench.jsonl";
    const ProgramRun run = Interrupt({"--simulate=" + profile.Path, "--log", log, "--trace",
                                      folder / "trace.txt", image.Path},
                                     "Erase", signal);
    EXPECT_EQ(run.Code, code) << run.Err;
    EXPECT_TRUE(Has(run.Err, "error: Interrupted in the erase phase")) << run.Err;
    const std::vector<std::string> lines = FileLines(log);
    ASSERT_EQ(lines.size(), 1u) << signal;
    EXPECT_TRUE(Has(lines[0], R"("result":"interrupted","interruptedIn":"erase","exitCode":)" +
                                  std::to_string(code) + "}"))
        << lines[0];
    EXPECT_TRUE(Leftovers(folder).empty());
  }
}

// --all stopped by Ctrl-C: every device's line in the log, and the table of what ran.
TEST(SafeProgramTest, AllInterruptedPrintsTheTableAndLogsEveryDevice) {
  const TempHexFile image(HexImage{{0x1000, Code(3000)}});
  const TempHexFile profile(R"({"eraseMs": 5000, "reportMs": 1})", "profile.json");
  const TempFolder folder;
  const std::string log = folder / "bench.jsonl";
  const std::string simulate = "--simulate=" + profile.Path;
  const ProgramRun run = Interrupt({simulate, simulate, "--all", "--log", log, image.Path},
                                   "usb:1-2: Erase", SIGINT);
  EXPECT_EQ(run.Code, 130) << run.Err;
  EXPECT_TRUE(Has(run.Out, "usb:1-1  interrupted   130")) << run.Out;
  EXPECT_TRUE(Has(run.Out, "usb:1-2  interrupted   130")) << run.Out;
  const std::vector<std::string> lines = FileLines(log);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(Has(line, R"("result":"interrupted")"));
}

// A station stopped at once logs the board it left half done.
TEST(SafeProgramTest, AStationStoppedAtOnceLogsTheBoardItLeft) {
  const TempHexFile image(HexImage{{0x1000, Code(3000)}});
  const TempHexFile profile(R"({"eraseMs": 5000, "reportMs": 1})", "profile.json");
  const TempFolder folder;
  const std::string log = folder / "bench.jsonl";
  QProcess process;
  process.start(CLI_PROGRAM,
                {"--simulate=" + Q(profile.Path), "--station", "--log", Q(log), Q(image.Path)});
  ASSERT_TRUE(process.waitForStarted());
  process.setReadChannel(QProcess::StandardError);
  std::string err;
  while (!Has(err, "Erase") && process.waitForReadyRead(20000)) {
    err += process.readAllStandardError().toStdString();
  }
  for (int press = 0; press < 2; ++press) {
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    // The second press must come as a second: the first is seen on the loop's next check.
    while (press == 0 && !Has(err, "Stopping") && process.waitForReadyRead(20000)) {
      err += process.readAllStandardError().toStdString();
    }
  }
  ASSERT_TRUE(process.waitForFinished(30000));
  EXPECT_EQ(process.exitCode(), 7);
  EXPECT_EQ(process.readAllStandardOutput().toStdString(), "Passed: 0, failed: 1\n");
  const std::vector<std::string> lines = FileLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], R"("result":"interrupted","interruptedIn":"erase")")) << lines[0];
}

// Nobody reads the progress any more (`... 2>&1 | head -1`): the download still goes to its end.
TEST(SafeProgramTest, AClosedPipeNeverStopsADownload) {
  const TempHexFile image(HexImage{{0x1000, Code(3000)}});
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 1})", "profile.json");
  const TempFolder folder;
  const std::string log = folder / "bench.jsonl";
  QProcess shell;
  shell.start("bash",
              {"-c", R"("$0" "$@" 2>&1 | head -1 >/dev/null; exit "${PIPESTATUS[0]}")", CLI_PROGRAM,
               "--simulate=" + Q(profile.Path), "--log", Q(log), Q(image.Path)});
  ASSERT_TRUE(shell.waitForFinished(60000));
  EXPECT_EQ(shell.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(shell.exitCode(), 0) << "128 + 13 is SIGPIPE";
  const std::vector<std::string> lines = FileLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], R"("result":"Verify Complete")"));
}

// The faults of a download with a log on a full disk: a success becomes 8, a failure keeps its
// own code, and the message names the file.
TEST(SafeProgramTest, ALogOnAFullDiskEndsWithExitCode8) {
  const TempHexFile image(HexImage{{0x1000, Code(600)}});
  const FullFolder full;
  const std::string log = full / "bench.jsonl";
  const struct {
    const char* Name;
    std::string Profile;
    int Code;
  } cases[] = {
      {"verified", "", 8},
      {"read-back differs", R"(, "corruptReadBackAt": "0x1010")", 4},
      {"device drops off", R"(, "disconnectAfterReports": 8)", 5},
      {"device goes silent", R"(, "silentAfterReports": 8)", 5},
  };
  for (const auto& c : cases) {
    const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 0)" + c.Profile + "}", "profile.json");
    const ProgramRun run =
        RunCli({"--simulate=" + profile.Path, "--timeout", "1", "--log", log, image.Path}, &full);
    EXPECT_EQ(run.Code, c.Code) << c.Name << "\n" << run.Err;
    EXPECT_TRUE(Has(run.Err, "error: could not write " + log + ": ")) << c.Name << "\n" << run.Err;
  }
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 0})", "profile.json");
  const ProgramRun trace =
      RunCli({"--simulate=" + profile.Path, "--trace", full / "trace.txt", image.Path}, &full);
  EXPECT_EQ(trace.Code, 8) << trace.Err;
  EXPECT_TRUE(Has(trace.Err, "error: could not write " + (full / "trace.txt") + ": "));
}

// A station whose log cannot be written stops after the board it has: the record is what a
// station is for, so that board is no PASS. --all finishes every device first; so it does when
// its traces lose lines.
TEST(SafeProgramTest, BenchesWithALogOnAFullDisk) {
  const TempHexFile image(HexImage{{0x1000, Code(600)}});
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 0})", "profile.json");
  const FullFolder full;
  const std::string log = full / "bench.jsonl";
  const std::string simulate = "--simulate=" + profile.Path;
  const ProgramRun station = RunCli({simulate, "--station", "--log", log, image.Path}, &full);
  EXPECT_EQ(station.Code, 8) << station.Err;
  EXPECT_EQ(station.Out, "Passed: 0, failed: 1\n");
  EXPECT_TRUE(Has(station.Err, "error: could not write " + log + ": ")) << station.Err;
  EXPECT_FALSE(Has(station.Err, "PASS")) << station.Err;
  EXPECT_TRUE(Has(station.Err, "FAIL  usb:1-1  its record could not be written (exit code 8"))
      << station.Err;
  const ProgramRun all = RunCli({simulate, simulate, "--all", "--log", log, image.Path}, &full);
  EXPECT_EQ(all.Code, 8) << all.Err;
  EXPECT_TRUE(Has(all.Out, "usb:1-1  Verify Complete")) << all.Out;
  EXPECT_TRUE(Has(all.Out, "usb:1-2  Verify Complete")) << all.Out;
  // One trace per device, each on the full disk.
  const ProgramRun traced =
      RunCli({simulate, simulate, "--all", "--trace", full / "trace.txt", image.Path}, &full);
  EXPECT_EQ(traced.Code, 8) << traced.Err;
  EXPECT_TRUE(Has(traced.Err, "error: could not write " + (full / "trace-1-1.txt") + ": "))
      << traced.Err;
}

}  // namespace

LOADER_QT_TEST_MAIN(QCoreApplication)
