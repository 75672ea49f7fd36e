// The console's drawing of the phase indicators, its messages, its exit codes and the
// command-line helpers, without running a program.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cli/ConsoleFrontEnd.h"
#include "cli/ConsoleOutput.h"
#include "cli/Modes.h"
#include "cli/Options.h"
#include "core/startup/CommandLine.h"
#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

namespace {

// What a terminal shows after `text`: carriage return, erase to the end of the line, new line.
std::vector<std::string> Screen(const std::string& text) {
  std::vector<std::string> lines{""};
  size_t column = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    std::string& line = lines.back();
    if (text.compare(at, 3, "\033[K") == 0) {
      line.resize(column);
      at += 2;
    } else if (text[at] == '\r') {
      column = 0;
    } else if (text[at] == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = text[at];
      } else {
        line += text[at];
      }
      ++column;
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// A whole download on a form with no thread, drawn by a console front end's progress.
struct DrawnDownload : ControlObserver {
  DrawnDownload(bool terminal, bool quiet) : Output(Stream, terminal, quiet) {
    for (TControl* control : Harness.Form.Controls()) control->SetObserver(this);
  }
  void ControlChanged(TControl& control) override { Progress.Draw(control); }
  void Run(const HexImage& image) {
    TempHexFile file(image);
    Harness.Choose(file.Path);
    Harness.Form.DownloadFirmwareButtonClick();
    Harness.Deliver();  // query reply: erase bar at 10
    for (int tick = 0; tick < 20; ++tick) Harness.Tick();  // 15 ... 100, then stays
    Harness.Deliver();                                                 // erase done
    Harness.Tick();
    Harness.DeliverAll();
  }

  FormHarness Harness;
  std::ostringstream Stream;
  ConsoleOutput Output;
  ConsoleProgress Progress{Harness.Form, Output};
};

const HexImage Image{{0x1000, std::vector<uint8_t>(2000, 0x42)}};

TEST(ConsoleOutputTest, PlainLinesWhenNotATerminal) {
  DrawnDownload download(false, false);
  download.Run(Image);
  const std::string text = download.Stream.str();
  EXPECT_TRUE(std::none_of(text.begin(), text.end(),
                           [](char c) { return c != '\n' && (c < ' ' || c == 0x7F); }));
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // A line when a bar appears and at each further 10 %; the end labels as lines.
  const std::vector<std::string> erase = {
      "Erase    [###...........................]  10%",
      "Erase    [######........................]  20%",
      "Erase    [#########.....................]  30%",
      "Erase    [############..................]  40%",
      "Erase    [###############...............]  50%",
      "Erase    [##################............]  60%",
      "Erase    [#####################.........]  70%",
      "Erase    [########################......]  80%",
      "Erase    [###########################...]  90%",
      "Erase    [##############################] 100%",
      "Erase Complete",
      "Program  [..............................]   0%",
  };
  ASSERT_GT(lines.size(), erase.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + erase.size()), erase);
  const std::regex bar(R"((Erase|Program|Verify) +\[[#.]{30}\] +\d+%)");
  std::vector<std::string> labels;
  for (const std::string& line : lines) {
    if (!std::regex_match(line, bar)) labels.push_back(line);
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Erase Complete", "Program Complete", "Verify Complete"}));
  EXPECT_EQ(lines.back(), "Verify Complete");
}

TEST(ConsoleOutputTest, OnATerminalEachBarIsRedrawnInPlaceAndGivesWayToItsEndLabel) {
  DrawnDownload download(true, false);
  download.Run(Image);
  const std::string text = download.Stream.str();
  EXPECT_NE(text.find("\rErase    [####"), std::string::npos);
  EXPECT_EQ(Screen(text),
            (std::vector<std::string>{"Erase Complete", "Program Complete", "Verify Complete"}));
}

TEST(ConsoleOutputTest, ErrorsKeepTheBarWhereItStoppedAndAreAllThatQuietShows) {
  const struct {
    bool Terminal, Quiet;
    std::vector<std::string> Screen;
  } cases[] = {
      {true, false, {"Program  [###############...............]  50%", "error: gone"}},
      {false,
       false,
       {"Program  [..............................]   0%",
        "Program  [###############...............]  50%", "error: gone"}},
      {true, true, {"error: gone"}},
  };
  for (const auto& c : cases) {
    std::ostringstream stream;
    ConsoleOutput output(stream, c.Terminal, c.Quiet);
    output.Progress("Program", 0, true);
    output.Progress("Program", 50, false);
    output.Error("gone");
    EXPECT_EQ(Screen(stream.str()), c.Screen) << c.Terminal << c.Quiet;
  }
}

// A mode's end: a failure is said once and keeps its outcome; a success gives way to a later
// failure (a trace that lost a line after a read that worked), never the other way round.
TEST(ConsoleOutputTest, AFailureIsTheRunsLastWordOverASuccess) {
  std::ostringstream stream;
  ConsoleOutput output(stream, false, false);
  EXPECT_FALSE(output.Ending());
  output.Note("Read Complete");
  EXPECT_EQ(output.End(roDone), 0);
  EXPECT_EQ(output.Ending()->Text, "Read Complete");
  EXPECT_EQ(output.End(roWriteFailed, "could not write t.txt: No space left on device"), 8);
  EXPECT_EQ(output.End(roLost, "later"), 8);
  EXPECT_EQ(output.Ending()->Outcome, roWriteFailed);
  EXPECT_EQ(stream.str(),
            "Read Complete\nerror: could not write t.txt: No space left on device\nerror: later\n");
}

TEST(ConsoleOutputTest, CommandLinesParseAsGnuToolsDo) {
  const std::vector<OptionSpec> specs{{"simulate", 0, ovOptional, "PROFILE.json", ""},
                                      {"timeout", 0, ovRequired, "SECONDS", ""},
                                      {"quiet", 'q', ovNone, "", ""},
                                      {"list", 'l', ovNone, "", ""}};
  using Options = std::map<std::string, std::vector<std::string>>;
  using Files = std::vector<std::string>;
  const struct {
    std::vector<std::string> Arguments;
    Options Given;
    Files Left;
    std::string Error;
  } cases[] = {
      // An optional value never takes the next argument: that stays a file.
      {{"cli", "--simulate", "a.hex"}, {{"simulate", {""}}}, {"a.hex"}, ""},
      {{"cli", "--simulate=p.json", "--simulate", "--simulate=b=c"},
       {{"simulate", {"p.json", "", "b=c"}}},
       {},
       ""},
      // "--wait=$LIMIT" with an empty variable must not become a wait without limit.
      {{"cli", "--simulate="}, {}, {}, "Missing value after '--simulate='."},
      {{"cli", "--timeout", "5", "--timeout=7", "a.hex"}, {{"timeout", {"5", "7"}}}, {"a.hex"}, ""},
      {{"cli", "-ql", "-", "a.hex"}, {{"quiet", {""}}, {"list", {""}}}, {"-", "a.hex"}, ""},
      {{"cli", "--", "--quiet", "-q"}, {}, {"--quiet", "-q"}, ""},
      {{"cli", "--simulated=x"}, {}, {}, "Unknown option 'simulated'."},
      {{"cli", "-x"}, {}, {}, "Unknown option 'x'."},
      {{"cli", "--quiet=yes"}, {}, {}, "Unexpected value after '--quiet'."},
      {{"cli", "a.hex", "--timeout"}, {}, {"a.hex"}, "Missing value after '--timeout'."},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = ParseCommandLine(c.Arguments, specs);
    const std::string line = c.Arguments.size() > 1 ? c.Arguments[1] : "";
    EXPECT_EQ(parsed.Error, c.Error) << line;
    if (!c.Error.empty()) continue;
    EXPECT_EQ(parsed.Options, c.Given) << line;
    EXPECT_EQ(parsed.Files, c.Left) << line;
  }
}

// A file option not given is absent, never an empty name that a later copy takes for one: a
// bench without --trace once wrote a trace per board named "-1-1" into the working folder.
// Each kind of run goes to its own mode.
TEST(ConsoleOutputTest, OptionsNotGivenAreAbsentAndEachKindHasItsMode) {
  using Path = std::optional<std::string>;
  const struct {
    std::vector<std::string> Arguments;
    RunKind Kind;
    ModeFunction Mode;
    Path Hex, Trace, Log, Verify, Read;
    std::vector<Path> Profiles;
  } cases[] = {
      {{"cli", "--simulate", "--simulate", "--all", "a.hex"}, rkDownload, DownloadMode, "a.hex",
       {}, {}, {}, {}, {std::nullopt, std::nullopt}},
      {{"cli", "--station", "--trace=t.txt", "--log=l.jsonl", "a.hex"}, rkDownload, DownloadMode,
       "a.hex", "t.txt", "l.jsonl", {}, {}, {}},
      {{"cli", "--simulate=p.json", "--simulate", "--erase"}, rkErase, DownloadMode, {}, {}, {},
       {}, {}, {"p.json", std::nullopt}},
      {{"cli", "--list"}, rkList, ListMode, {}, {}, {}, {}, {}, {}},
      {{"cli", "--check", "a.hex"}, rkCheck, CheckMode, "a.hex", {}, {}, {}, {}, {}},
      {{"cli", "--info"}, rkInfo, ContentsMode, {}, {}, {}, {}, {}, {}},
      {{"cli", "--verify=v.hex"}, rkVerify, ContentsMode, {}, {}, {}, "v.hex", {}, {}},
      {{"cli", "--read", "-", "--trace", "t.txt"}, rkRead, ContentsMode, {}, "t.txt", {}, {},
       "-", {}},
      {{"cli", "--watch", "a.hex"}, rkDownload, DownloadMode, "a.hex", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const ParsedRunOptions parsed = ParseRunOptions(c.Arguments);
    const std::string line = c.Arguments[1];
    ASSERT_EQ(parsed.Error, "") << line;
    const RunOptions& options = parsed.Options;
    EXPECT_EQ(options.Kind, c.Kind) << line;
    EXPECT_EQ(ModeOf(options.Kind), c.Mode) << line;
    const std::vector<std::string> hexPaths =
        c.Hex ? std::vector<std::string>{*c.Hex} : std::vector<std::string>{};
    EXPECT_EQ(options.HexPaths, hexPaths) << line;
    EXPECT_EQ(options.TracePath, c.Trace) << line;
    EXPECT_EQ(options.LogPath, c.Log) << line;
    EXPECT_EQ(options.VerifyPath, c.Verify) << line;
    EXPECT_EQ(options.ReadPath, c.Read) << line;
    EXPECT_EQ(options.Profiles, c.Profiles) << line;
    // The download's settings are made from the options alone, and keep "absent".
    const DownloadSettings settings = RunSettingsOf(options, "/bin/cli");
    EXPECT_EQ(settings.HexPaths, hexPaths) << line;
    EXPECT_EQ(settings.EraseOnly, c.Kind == rkErase) << line;
    EXPECT_EQ(settings.Trace, nullptr) << line;
  }
  // Several files: all of them, in order; --verify's own file comes first among those it
  // compares with.
  const struct {
    std::vector<std::string> Arguments;
    std::vector<std::string> Images;
  } several[] = {
      {{"cli", "a.hex", "b.elf", "c.hex"}, {"a.hex", "b.elf", "c.hex"}},
      {{"cli", "--check", "b.hex", "a.hex"}, {"b.hex", "a.hex"}},
      {{"cli", "--verify", "v.hex", "w.hex"}, {"v.hex", "w.hex"}},
      {{"cli", "--watch", "--if-different", "a.hex", "b.hex"}, {"a.hex", "b.hex"}},
  };
  for (const auto& c : several) {
    const ParsedRunOptions parsed = ParseRunOptions(c.Arguments);
    ASSERT_EQ(parsed.Error, "") << c.Arguments[1];
    EXPECT_EQ(parsed.Options.ImagePaths(), c.Images) << c.Arguments[1];
  }
  // An empty name is refused, not taken for none.
  const std::vector<std::vector<std::string>> emptyNames{{"cli", "--trace=", "a.hex"},
                                                          {"cli", "--log=", "a.hex"},
                                                          {"cli", "--verify="},
                                                          {"cli", "--read="}};
  for (const std::vector<std::string>& arguments : emptyNames) {
    EXPECT_NE(ParseRunOptions(arguments).Error, "") << arguments[1];
  }
}

TEST(ConsoleOutputTest, SecondsAreFiniteNumbersInRange) {
  EXPECT_EQ(ParseSeconds("0.25", 0, 10), 0.25);
  EXPECT_EQ(ParseSeconds("10", 0, 10), 10.0);
  for (const char* text : {"", "abc", "1s", "-1", "11", "inf", "nan", "1e400", " 1", "0,5"}) {
    EXPECT_EQ(ParseSeconds(text, 0, 10), std::nullopt) << text;
  }
}

}  // namespace
