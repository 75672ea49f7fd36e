// The built programs as a bench script runs them: exit codes, and what lands on standard error
// when it is a pipe.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/support/HexWriter.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/QtTestMain.h"
#include "tests/support/TempFolder.h"

namespace {

using Arguments = std::vector<std::string>;

ProgramRun Start(const char* program, const Arguments& arguments) {
  // Generous: a download takes about a second; a hang shows as a failure, not a stuck test.
  return RunProgram({program, arguments, "", nullptr}, 60000);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(ProgramTest, ExitCodesOfTheCommandLineLoader) {
  std::vector<uint8_t> code(300);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i + 1);
  const TempHexFile image(HexImage{{0x1000, code}});
  const TempHexFile checksumError(":0400000001020304F1\r\n");
  const struct {
    const char* Name;
    const char* Profile;
    std::string Hex;
    int Code;
  } cases[] = {
      {"verified", "{}", image.Path, 0},
      {"profile refused", R"({"shortReads": "soon"})", image.Path, 1},
      {"HEX file error", "{}", checksumError.Path, 3},
      {"verify fail", R"({"corruptReadBackAt": 4096})", image.Path, 4},
      {"device lost", R"({"disconnectAfterReports": 8})", image.Path, 5},
      {"invalid memory map", R"({"bytesPerPacket": 59})", image.Path, 6},
  };
  for (const auto& c : cases) {
    std::string fields = c.Profile;
    fields.insert(1,
                  std::string(R"("eraseMs": 0, "reportMs": 0)") + (fields.size() > 2 ? ", " : ""));
    const TempHexFile profile(fields, "profile.json");
    const ProgramRun run = Start(CLI_PROGRAM, {"--simulate=" + profile.Path, c.Hex});
    EXPECT_EQ(run.Code, c.Code) << c.Name << "\n" << run.Err;
  }
}

TEST(ProgramTest, ProgressOnAPipeIsPlainLines) {
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(3000, 0x5A)}});
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 0})", "profile.json");
  const ProgramRun run = Start(CLI_PROGRAM, {"--simulate=" + profile.Path, image.Path});
  ASSERT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_TRUE(std::none_of(run.Err.begin(), run.Err.end(),
                           [](char c) { return c != '\n' && (c < ' ' || c == 0x7F); }));

  // Every line is a bar or an end label; each bar climbs, a line per further 10 %.
  const std::regex bar(R"((Erase|Program|Verify) +\[([#.]{30})\] +(\d+)%)");
  std::vector<std::string> order;
  std::string phase;
  int lastStep = -1;
  for (const std::string& line : Lines(run.Err)) {
    std::smatch match;
    if (!std::regex_match(line, match, bar)) {
      order.push_back(line);
      continue;
    }
    const int percent = std::stoi(match[3]);
    const auto filled = static_cast<int>(std::count(line.begin(), line.end(), '#'));
    EXPECT_EQ(filled, percent * 30 / 100) << line;
    if (match[1] != phase) {
      phase = match[1];
      order.push_back(phase);
    } else {
      EXPECT_GT(percent / 10, lastStep) << line;
    }
    lastStep = percent / 10;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Erase", "Erase Complete", "Program",
                                             "Program Complete", "Verify", "Verify Complete"}));
}

// --json: standard output carries the events and not one byte else, whatever the run meets;
// the people's lines are all on standard error.
TEST(ProgramTest, JsonKeepsStandardOutputForTheEvents) {
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(2000, 0x3C)}});
  const TempHexFile checksumError(":0400000001020304F1\r\n");
  const std::regex event(R"(\{"v":1,"event":"[a-z]+","time":"[0-9T:.-]+Z".*\})");
  const struct {
    const char* Name;
    const char* Profile;
    std::string Hex;
    int Code;
  } cases[] = {
      {"verified", "{}", image.Path, 0},
      {"verify fail", R"({"corruptReadBackAt": 4096})", image.Path, 4},
      {"HEX file error", "{}", checksumError.Path, 3},
  };
  for (const auto& c : cases) {
    std::string fields = c.Profile;
    fields.insert(1,
                  std::string(R"("eraseMs": 0, "reportMs": 0)") + (fields.size() > 2 ? ", " : ""));
    const TempHexFile profile(fields, "profile.json");
    const ProgramRun run = Start(CLI_PROGRAM, {"--json", "--simulate=" + profile.Path, c.Hex});
    EXPECT_EQ(run.Code, c.Code) << c.Name << "\n" << run.Err;
    ASSERT_FALSE(run.Out.empty()) << c.Name;
    EXPECT_EQ(run.Out.back(), '\n') << c.Name;
    for (const std::string& line : Lines(run.Out)) {
      EXPECT_TRUE(std::regex_match(line, event)) << c.Name << ": " << line;
    }
    EXPECT_EQ(Lines(run.Out).back().find(R"("event":"result")"), 7u) << c.Name;
    EXPECT_NE(run.Err.find(c.Code == 0 ? "Verify Complete" : "error: "), std::string::npos)
        << c.Name;
  }
}

// An endless input reads as the empty text before its first NUL: the program ends as with an
// empty file, where it used to read on until memory ran out. A download and --check refuse both:
// they have no end-of-file record (exit code 3).
TEST(ProgramTest, AnEndlessInputEndsAsAnEmptyFile) {
  const TempHexFile empty("");
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 0})", "profile.json");
  for (const auto& [mode, code] :
       {std::pair{Arguments{"--simulate=" + profile.Path}, 3},
        std::pair{Arguments{"--check", "--simulate=" + profile.Path}, 3}}) {
    const auto with = [&mode = mode](const std::string& file) {
      Arguments arguments = mode;
      arguments.push_back(file);
      return arguments;
    };
    const ProgramRun expected = Start(CLI_PROGRAM, with(empty.Path));
    const ProgramRun endless = Start(CLI_PROGRAM, with("/dev/zero"));
    EXPECT_EQ(expected.Code, code) << expected.Err;
    EXPECT_EQ(endless.Code, expected.Code) << endless.Err;
    EXPECT_EQ(endless.Out, expected.Out);
    std::string expectedErr = expected.Err;
    if (const size_t at = expectedErr.find(empty.Path); at != std::string::npos) {
      expectedErr.replace(at, empty.Path.size(), "/dev/zero");
    }
    EXPECT_EQ(endless.Err, expectedErr);
  }
}

// Ctrl-C is a real signal here: the station lets the board being programmed finish, then ends.
TEST(ProgramTest, CtrlCLetsTheStationsRunningDownloadFinish) {
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(3000, 0x5A)}});
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 1})", "profile.json");
  // The erase is over; the program phase waits for the one-second tick.
  const ProgramRun run =
      StopProgram({CLI_PROGRAM, {"--station", "--simulate=" + profile.Path, image.Path}, "", nullptr},
                  "Erase Complete", SIGINT);
  ASSERT_TRUE(run.MarkerSeen) << run.Err;
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(run.Out, "Passed: 1, failed: 0\n");
  EXPECT_NE(run.Err.find("PASS  usb:1-1  Verify Complete"), std::string::npos) << run.Err;
}

// A bench without --trace writes no trace: the folder it runs in keeps only what was there (a
// station once left a file per board and cycle, "-1-1", "-1-1-2", ...).
TEST(ProgramTest, BenchesWithoutTraceLeaveTheirFolderAlone) {
  const TempHexFile image(HexImage{{0x1000, std::vector<uint8_t>(300, 0x5A)}});
  const TempHexFile profile(R"({"eraseMs": 0, "reportMs": 0})", "profile.json");
  const std::string simulate = "--simulate=" + profile.Path;
  const struct {
    const char* Name;
    Arguments Line;
    const char* Marker;  // the station runs until Ctrl-C
  } cases[] = {
      {"--all", {simulate, simulate, "--all", image.Path}, nullptr},
      {"--all --station", {simulate, simulate, "--all", "--station", image.Path},
       "PASS  usb:1-2"},
  };
  for (const auto& c : cases) {
    const TempFolder folder("bench");
    const ProgramStart start{CLI_PROGRAM, c.Line, folder.Path, nullptr};
    const ProgramRun run = c.Marker ? StopProgram(start, c.Marker, SIGINT) : RunProgram(start);
    EXPECT_EQ(run.Code, 0) << c.Name << "\n" << run.Err;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << c.Name;
  }
}

TEST(ProgramTest, TheWindowProgramRefusesBadOptionsBeforeItOpens) {
  const TempHexFile badProfile("{\"regions\": [", "profile.json");
  const struct {
    std::vector<std::string> Arguments;
    std::string Error;
  } cases[] = {
      {{"--simulate=" + badProfile.Path},
       "application-loader: profile refused: " + badProfile.Path + ": line 1, column 14: "},
      {{"--simulate", "--trace", "/nonexistent-folder/trace.txt"},
       "application-loader: cannot write the trace file /nonexistent-folder/trace.txt: "},
      {{"--simulate", "first.hex", "second.hex"}, "application-loader: only one FILE.hex, please."},
  };
  for (const auto& c : cases) {
    const ProgramRun run = Start(WINDOW_PROGRAM, c.Arguments);
    EXPECT_EQ(run.Code, 1) << run.Err;
    EXPECT_NE(run.Err.find(c.Error), std::string::npos) << run.Err;
  }
}

}  // namespace

LOADER_QT_TEST_MAIN(QCoreApplication)
