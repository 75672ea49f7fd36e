// Every mode of the command-line loader, and the window program, run in a folder of their own:
// afterwards the folder holds its inputs and exactly the files the run named, none when it
// named none; in a folder the run cannot write, only its inputs. A bench without --trace once
// left a trace per board ("-1-1", "-1-2") in the working folder.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/HexWriter.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/QtTestMain.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// What every run finds in its folder.
const Names Inputs{"fast.json", "held.hex", "held.json", "sample.hex"};

struct FolderCase {
  std::string Name;
  std::vector<std::string> Arguments;
  // What the run creates in a folder it can write.
  Names Outputs;
  // The exit code there.
  int Code;
  // Set: the run goes on until stopped; it is stopped with SIGINT once standard error shows
  // this.
  std::optional<std::string> StopAt = std::nullopt;
  std::string Program = CLI_PROGRAM;
};

std::ostream& operator<<(std::ostream& out, const FolderCase& row) {
  return out << row.Name;
}

// In the child, before the program: as root, a folder's modes bind no one. Root stays root (a
// clone under /root, mode 700, is out of nobody's reach, and the program with it) but loses, for
// the program it starts, the capabilities that override them; where that is refused, the run
// becomes nobody.
void DropRoot() {
  if (::geteuid() != 0) return;
  if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0) {
    return;
  }
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
}

ProgramRun RunIn(const FolderCase& row, const std::string& folder, bool readOnly) {
  ProgramStart start{row.Program, row.Arguments, folder, {}};
  if (readOnly) start.ChildSetup = DropRoot;
  if (row.StopAt) return StopProgram(start, *row.StopAt, SIGINT, 200);
  return RunProgram(start);
}

class WorkingFolderTest : public testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    const std::vector<uint8_t> code(3000, 0x42);
    const std::string hex = HexText(HexImage{{0x1000, code}});
    Folder.Write("sample.hex", hex);
    Folder.Write("held.hex", hex);
    Folder.Write("fast.json", R"({"eraseMs":20,"reportMs":0})");
    Folder.Write("held.json", R"({"eraseMs":20,"reportMs":0,"contents":"held.hex"})");
    ASSERT_EQ(Folder.Entries(), Inputs);
  }

  TempFolder Folder{"cwd"};
};

TEST_P(WorkingFolderTest, HoldsExactlyTheFilesTheRunNamed) {
  const FolderCase& row = GetParam();
  const ProgramRun run = RunIn(row, Folder.Path, false);
  EXPECT_EQ(run.Code, row.Code) << run.Err;
  Names expected = Inputs;
  expected.insert(expected.end(), row.Outputs.begin(), row.Outputs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Folder.Entries(), expected) << run.Err;
}

TEST_P(WorkingFolderTest, AFolderThatCannotBeWrittenGetsNothing) {
  const FolderCase& row = GetParam();
  fs::permissions(Folder.Path, fs::perms::owner_write | fs::perms::group_write |
                                   fs::perms::others_write,
                  fs::perm_options::remove);
  const ProgramRun run = RunIn(row, Folder.Path, true);
  fs::permissions(Folder.Path, fs::perms::owner_write, fs::perm_options::add);
  // A run that names nothing to write does as well as anywhere; one that does fails, and says
  // so, rather than leave a part of it.
  if (row.Outputs.empty()) {
    EXPECT_EQ(run.Code, row.Code) << run.Err;
  } else {
    EXPECT_NE(run.Code, 0) << run.Err;
    EXPECT_NE(run.Code, -1) << run.Err;
  }
  EXPECT_EQ(Folder.Entries(), Inputs) << run.Err;
}

const std::string Fast = "--simulate=fast.json";
const std::string Held = "--simulate=held.json";

INSTANTIATE_TEST_SUITE_P(
    EveryMode, WorkingFolderTest,
    testing::Values(
        FolderCase{"Download", {Fast, "sample.hex"}, {}, 0},
        FolderCase{"DownloadWithTraceAndLog",
                   {Fast, "--trace", "t.txt", "--log=l.jsonl", "sample.hex"},
                   {"l.jsonl", "t.txt"},
                   0},
        FolderCase{"DownloadWithJson", {"--json", Fast, "sample.hex"}, {}, 0},
        FolderCase{"All", {Fast, Fast, "--all", "sample.hex"}, {}, 0},
        FolderCase{"AllWithTrace",
                   {Fast, Fast, "--all", "--trace=t.txt", "sample.hex"},
                   {"t-1-1.txt", "t-1-2.txt"},
                   0},
        // Ctrl-C ends a station with its boards' verdict.
        FolderCase{"Station", {Fast, "--station", "sample.hex"}, {}, 0, "(exit code "},
        FolderCase{"StationWithTrace",
                   {Fast, "--station", "--trace", "t.txt", "sample.hex"},
                   {"t-1-1.txt"},
                   0,
                   "(exit code "},
        FolderCase{"Check", {"--check", "sample.hex"}, {}, 0},
        FolderCase{"List", {Fast, "--list"}, {}, 0},
        FolderCase{"Info", {Fast, "--info"}, {}, 0},
        FolderCase{"InfoWithTrace", {Fast, "--info", "--trace=t.txt"}, {"t.txt"}, 0},
        FolderCase{"Verify", {Held, "--verify", "sample.hex"}, {}, 0},
        FolderCase{"Read", {Held, "--read", "out.hex"}, {"out.hex"}, 0},
        FolderCase{"ReadToStandardOutput", {Held, "--read", "-"}, {}, 0},
        FolderCase{"Erase", {Fast, "--erase"}, {}, 0},
        FolderCase{"Watch", {Fast, "--watch", "sample.hex"}, {}, 130, "Verify Complete"},
        FolderCase{"WindowProgram",
                   {Fast, "sample.hex"},
                   {},
                   -2,
                   "",
                   WINDOW_PROGRAM},
        FolderCase{"WindowProgramWithTrace",
                   {Fast, "--trace=t.txt", "sample.hex"},
                   {"t.txt"},
                   -2,
                   "",
                   WINDOW_PROGRAM}),
    [](const testing::TestParamInfo<FolderCase>& row) { return row.param.Name; });

}  // namespace

LOADER_QT_TEST_MAIN(QCoreApplication)
