// The plan of a run's files: two names are one file when they are one inode, when their links
// lead to one name (a target that does not exist yet included), or when both are standard
// output; the per-device outputs of a pattern are matched by their names and by what is already
// there under them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/run/FilePlan.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// ppImage: an input placed into the image (FILE.hex and the files after it).
enum PlanPart { ppInput, ppImage, ppOutput, ppPerDevice };

// One call on the plan: Part picks the method, Name is what a refusal calls the file (an option
// such as --trace, or FILE.hex), and Path is the file itself.
struct PlannedName {
  PlanPart Part;
  std::string Name;
  std::string Path;  // in the case's folder unless absolute
};

// One row of the table: the folder to build, the names planned over it and the verdict expected. A
// row that stops after Names must be accepted; a refused one has to write out the false of
// StandardOutputTaken to reach the last field.
struct PlanCase {
  // Also the suffix of the test's name, so it has to be unique and free of spaces and punctuation.
  std::string Title;
  // Files, links and hard links the case's folder holds first.
  std::vector<std::string> Files;
  // A relative target is read from the folder the link lies in and need not exist: a link to
  // new.txt without that file is a dangling link.
  std::vector<std::pair<std::string, std::string>> Links;      // link, target (as written)
  // The existing file has to be listed in Files, because a hard link is another name for an inode
  // already there. Resolving paths cannot find this kind of match; only comparing inodes does.
  std::vector<std::pair<std::string, std::string>> HardLinks;  // new name, existing file
  std::vector<PlannedName> Names;
  // Set: the run writes its own stream on standard output.
  bool StandardOutputTaken = false;
  // A part of the refusal; none: the plan is accepted.
  std::optional<std::string> Refused = std::nullopt;
};

// GoogleTest prints a parameter through this operator; without it a failed case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const PlanCase& plan) {
  return out << plan.Title;
}

// Standard output sent to a file of the case's folder while the plan is made, so that the
// cases do not depend on where the test runner sends it.
class StandardOutputInto {
 public:
  // Works on the descriptor, not on the stream, so /dev/stdout and /dev/fd/1 lead to the new file
  // as well. The flush comes first: text still buffered from earlier output would otherwise land
  // in the file.
  explicit StandardOutputInto(const std::string& path) {
    std::fflush(stdout);
    // A second descriptor for the original output, kept open until the destructor puts it back.
    Saved = ::dup(STDOUT_FILENO);
    // Creates the file, so it already exists under its own name when the plan compares names with
    // standard output. After dup2 this descriptor is no longer needed, as descriptor 1 keeps the
    // file open.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
  }
  // Flushed before the switch back, so that what was printed meanwhile goes to the file and not to
  // the test runner's output.
  ~StandardOutputInto() {
    std::fflush(stdout);
    ::dup2(Saved, STDOUT_FILENO);
    ::close(Saved);
  }
  // A copy would hold the same Saved descriptor, and the second destructor would restore from and
  // close one already closed.
  StandardOutputInto(const StandardOutputInto&) = delete;
  StandardOutputInto& operator=(const StandardOutputInto&) = delete;

 private:
  int Saved = -1;
};

class FilePlanTest : public testing::TestWithParam<PlanCase> {};

// The folder is filled in a fixed order: files, then symbolic links, then hard links, which need
// their file to exist. Each case has a folder of its own, so names such as t-1-1.txt left by one
// case cannot be taken for earlier traces in another.
TEST_P(FilePlanTest, RefusesOnlyNamesOfOneFile) {
  const PlanCase& plan = GetParam();
  const TempFolder folder("plan");
  for (const std::string& file : plan.Files) folder.Write(file, "text\n");
  for (const auto& [link, target] : plan.Links) fs::create_symlink(target, folder / link);
  for (const auto& [name, existing] : plan.HardLinks) {
    fs::create_hard_link(folder / existing, folder / name);
  }
  // Declared outside the block so that the checks run after standard output is restored.
  // GoogleTest reports failures on standard output, and they would otherwise disappear into
  // events.json.
  std::optional<std::string> refused;
  {
    const StandardOutputInto redirected(folder / "events.json");
    FilePlan files;
    for (const PlannedName& name : plan.Names) {
      // Absolute names such as /dev/null are planned as they stand; the rest are put into the
      // case's folder.
      const std::string path = name.Path.starts_with("/") ? name.Path : folder / name.Path;
      // Input and ImageInput differ in what they may share: one file given twice as an image input
      // is refused, while a plain input may be the same file as a placed one, as
      // TwoPlacedFilesOfTheirOwn shows with a.hex.
      switch (name.Part) {
        case ppInput:
          files.Input(name.Name, path);
          break;
        case ppImage:
          files.ImageInput(name.Name, path);
          break;
        case ppOutput:
          files.Output(name.Name, path);
          break;
        case ppPerDevice:
          files.PerDeviceOutputs(name.Name, path);
          break;
      }
    }
    // The text passed here comes back in the refusal, after "is standard output, where". Without
    // this call, an output on /dev/stdout is accepted.
    if (plan.StandardOutputTaken) files.StandardOutputTaken("--json writes its events");
    // Asked for while the redirection still holds, since the answer depends on where descriptor 1
    // leads at this moment.
    refused = files.Refusal();
  }
  if (!plan.Refused) {
    EXPECT_EQ(refused, std::nullopt);
  } else {
    ASSERT_TRUE(refused.has_value());
    // Only a part of the message is matched, so its wording can change around that part; the whole
    // text is printed on a failure.
    EXPECT_NE(refused->find(*plan.Refused), std::string::npos) << *refused;
  }
}

const char* const SameFile = "is the same file as";
// Expected when a name has the form a device's trace would take, even if no such file exists yet.
const char* const NamedLikeATrace = "is named like a trace of one device of --trace";
const char* const IsStandardOutput = "is standard output, where --json writes its events";

// With the pattern t.txt a device's trace is t-, its USB location and .txt. So t-1-1.txt and
// t-1-2.4-3.txt clash before any device is found, and t-log.txt does not. A chain of links is
// followed to its last name even where nothing exists: a to b to sub/../c.txt is c.txt, without a
// folder sub. A loop leads to no name and matches nothing. Two outputs may share /dev/null, but
// not another device such as /dev/full.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilePlanTest,
    testing::Values(
        PlanCase{"FilesOfTheirOwn",
                 {"in.hex"},
                 {},
                 {},
                 {{ppInput, "FILE.hex", "in.hex"},
                  {ppOutput, "--trace", "t.txt"},
                  {ppOutput, "--log", "l.txt"}}},
        // Several files placed: each one is an input, and one file given twice is refused
        // however it is named; an input that is read only (a profile) may be a placed file too.
        PlanCase{"OutputOntoTheSecondPlacedFile",
                 {"a.hex", "b.hex"},
                 {},
                 {},
                 {{ppImage, "FILE.hex", "a.hex"},
                  {ppImage, "FILE.hex", "b.hex"},
                  {ppOutput, "--trace", "b.hex"}},
                 false,
                 "--trace '"},
        PlanCase{"OneFilePlacedTwiceByAHardLink",
                 {"a.hex"},
                 {},
                 {{"b.hex", "a.hex"}},
                 {{ppImage, "FILE.hex", "a.hex"}, {ppImage, "FILE.hex", "b.hex"}},
                 false,
                 "given twice, every byte of it would be placed twice; give it once"},
        PlanCase{"OneFilePlacedTwiceThroughALink",
                 {"a.hex"},
                 {{"link.hex", "a.hex"}},
                 {},
                 {{ppImage, "FILE.hex", "link.hex"}, {ppImage, "--verify", "./a.hex"}},
                 false,
                 "given twice"},
        PlanCase{"TwoPlacedFilesOfTheirOwn",
                 {"a.hex", "b.hex"},
                 {},
                 {},
                 {{ppImage, "FILE.hex", "a.hex"},
                  {ppImage, "FILE.hex", "b.hex"},
                  {ppInput, "--simulate", "a.hex"}}},
        PlanCase{"OutputOntoItsInput",
                 {"in.hex"},
                 {},
                 {},
                 {{ppInput, "FILE.hex", "in.hex"}, {ppOutput, "--trace", "in.hex"}},
                 false,
                 SameFile},
        PlanCase{"DotSpelling",
                 {"in.hex"},
                 {},
                 {},
                 {{ppInput, "FILE.hex", "in.hex"}, {ppOutput, "--log", "./sub/../in.hex"}},
                 false,
                 SameFile},
        PlanCase{"HardLinkOfTheInput",
                 {"in.hex"},
                 {},
                 {{"other.txt", "in.hex"}},
                 {{ppInput, "FILE.hex", "in.hex"}, {ppOutput, "--log", "other.txt"}},
                 false,
                 SameFile},
        PlanCase{"LinkToTheInput",
                 {"in.hex"},
                 {{"link.txt", "in.hex"}},
                 {},
                 {{ppInput, "FILE.hex", "in.hex"}, {ppOutput, "--trace", "link.txt"}},
                 false,
                 SameFile},
        PlanCase{"TwoNewOutputsThroughADanglingLink",
                 {},
                 {{"link.txt", "new.txt"}},
                 {},
                 {{ppOutput, "--trace", "link.txt"}, {ppOutput, "--log", "new.txt"}},
                 false,
                 "give each output a file of its own"},
        PlanCase{"DanglingChainIntoAnotherFolder",
                 {},
                 {{"a", "b"}, {"b", "sub/../c.txt"}},
                 {},
                 {{ppOutput, "--trace", "a"}, {ppOutput, "--log", "c.txt"}},
                 false,
                 SameFile},
        PlanCase{"DanglingLinksToTwoNames",
                 {},
                 {{"a", "x.txt"}, {"b", "y.txt"}},
                 {},
                 {{ppOutput, "--trace", "a"}, {ppOutput, "--log", "b"}}},
        PlanCase{"LinksInALoop",
                 {},
                 {{"a", "b"}, {"b", "a"}},
                 {},
                 {{ppOutput, "--trace", "a"}, {ppOutput, "--log", "c"}}},
        PlanCase{"NullDeviceTwice",
                 {},
                 {},
                 {},
                 {{ppOutput, "--trace", "/dev/null"}, {ppOutput, "--log", "/dev/null"}}},
        PlanCase{"DeviceTwice",
                 {},
                 {},
                 {},
                 {{ppOutput, "--trace", "/dev/full"}, {ppOutput, "--log", "/dev/full"}},
                 false,
                 SameFile},
        PlanCase{"InputNamedLikeADevicesTrace",
                 {"t-1-1.txt"},
                 {},
                 {},
                 {{ppInput, "FILE.hex", "t-1-1.txt"}, {ppPerDevice, "--trace", "t.txt"}},
                 false,
                 NamedLikeATrace},
        PlanCase{"LogNamedLikeAStationsTrace",
                 {},
                 {},
                 {},
                 {{ppPerDevice, "--trace", "t.txt"}, {ppOutput, "--log", "t-1-2.4-3.txt"}},
                 false,
                 "give each output a file of its own"},
        PlanCase{"LogLinkedToADevicesTrace",
                 {},
                 {{"log.txt", "t-1-1.txt"}},
                 {},
                 {{ppPerDevice, "--trace", "t.txt"}, {ppOutput, "--log", "log.txt"}},
                 false,
                 NamedLikeATrace},
        PlanCase{"LogWithAWordAfterTheTracesName",
                 {},
                 {},
                 {},
                 {{ppPerDevice, "--trace", "t.txt"}, {ppOutput, "--log", "t-log.txt"}}},
        PlanCase{"LinkWithADevicesTraceNameOntoTheInput",
                 {"in.hex"},
                 {{"t-1-1.txt", "in.hex"}},
                 {},
                 {{ppInput, "FILE.hex", "in.hex"}, {ppPerDevice, "--trace", "t.txt"}},
                 false,
                 "the trace of one device"},
        PlanCase{"DanglingLinkWithADevicesTraceNameOntoTheLog",
                 {},
                 {{"t-1-2.txt", "log.txt"}},
                 {},
                 {{ppPerDevice, "--trace", "t.txt"}, {ppOutput, "--log", "log.txt"}},
                 false,
                 "the trace of one device"},
        PlanCase{"HardLinkWithADevicesTraceName",
                 {"in.hex"},
                 {},
                 {{"t-1-1.txt", "in.hex"}},
                 {{ppInput, "FILE.hex", "in.hex"}, {ppPerDevice, "--trace", "t.txt"}},
                 false,
                 "the trace of one device"},
        PlanCase{"EarlierTracesOfTheirOwn",
                 {"in.hex", "t-1-1.txt", "t-1-2.txt"},
                 {},
                 {},
                 {{ppInput, "FILE.hex", "in.hex"}, {ppPerDevice, "--trace", "t.txt"}}},
        PlanCase{"PatternOntoAFolder",
                 {},
                 {},
                 {},
                 {{ppPerDevice, "--trace", "/tmp"}},
                 false,
                 "is no regular file"},
        PlanCase{"DevStdoutBesideJson",
                 {},
                 {},
                 {},
                 {{ppOutput, "--trace", "/dev/stdout"}},
                 true,
                 IsStandardOutput},
        PlanCase{"DevFdOneBesideJson",
                 {},
                 {},
                 {},
                 {{ppOutput, "--log", "/dev/fd/1"}},
                 true,
                 IsStandardOutput},
        PlanCase{"ProcSelfFdOneBesideJson",
                 {},
                 {},
                 {},
                 {{ppOutput, "--read", "/proc/self/fd/1"}},
                 true,
                 IsStandardOutput},
        PlanCase{"ProcPidFdOneBesideJson",
                 {},
                 {},
                 {},
                 {{ppOutput, "--trace", "/proc/" + std::to_string(::getpid()) + "/fd/1"}},
                 true,
                 IsStandardOutput},
        PlanCase{"TheFileStandardOutputGoesTo",
                 {},
                 {},
                 {},
                 {{ppOutput, "--log", "events.json"}},
                 true,
                 IsStandardOutput},
        PlanCase{"DevStdoutWithoutJson", {}, {}, {}, {{ppOutput, "--trace", "/dev/stdout"}}}),
    [](const testing::TestParamInfo<PlanCase>& row) { return row.param.Title; });

// A per-device output named once a device is found is held to the same plan.
TEST(FilePlanTest, APerDeviceOutputNamedLaterIsCheckedAgainstEveryFile) {
  // Refusal judges what is known before a device is found; RefusalOf judges one output whose name
  // is known only afterwards, against the files already planned.
  const TempFolder folder("plan");
  folder.Write("in.hex", "text\n");
  // A trace name made from a serial number, already there as a link to the input; writing the
  // trace through it would overwrite in.hex.
  fs::create_symlink("in.hex", folder / "t-SERIAL.txt");
  FilePlan files;
  files.Input("FILE.hex", folder / "in.hex");
  files.Output("--log", folder / "log.txt");
  files.PerDeviceOutputs("--trace", folder / "t.txt");
  // Accepted although the link exists: SERIAL does not have the form of a USB location, so this
  // conflict shows only once the name is asked about below.
  EXPECT_EQ(files.Refusal(), std::nullopt);
  // Named like a trace of the pattern, which is what this output is, so the likeness alone must
  // not refuse it.
  EXPECT_EQ(files.RefusalOf("the trace of usb:1-1", folder / "t-1-1.txt"), std::nullopt);
  // The link is followed to in.hex, and the refusal names the input by the name it was planned
  // under, FILE.hex.
  const std::optional<std::string> ontoInput =
      files.RefusalOf("the trace of SERIAL", folder / "t-SERIAL.txt");
  ASSERT_TRUE(ontoInput.has_value());
  EXPECT_NE(ontoInput->find("is the same file as FILE.hex"), std::string::npos) << *ontoInput;
  // Neither file exists yet, so there is no inode to compare and the match rests on the path
  // alone.
  const std::optional<std::string> ontoLog =
      files.RefusalOf("the trace of usb:1-2", folder / "log.txt");
  ASSERT_TRUE(ontoLog.has_value());
  EXPECT_NE(ontoLog->find("give each output a file of its own"), std::string::npos) << *ontoLog;
}

}  // namespace
