// The built command-line loader used as a hostile user uses it: cut files, waits that are
// interrupted, outputs named like inputs. Each case says how the run ends, which files it must
// leave byte for byte as they were, and what its last --json event says.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/HexWriter.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/QtTestMain.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Skips empty lines, so a blank line at the end does not hide the last event. Text without any
// filled line gives an empty string, which then fails the checks on the event.
std::string LastLine(const std::string& text) {
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

// 7 has no common factor with 256, so any 256 bytes in a row hold each value once. No packet is
// blank, and neighbouring packets differ, so none is skipped as empty.
std::vector<uint8_t> Code(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// A folder of its own per case, with the files the cases name.
class CaseFolder : public TempFolder {
 public:
  CaseFolder() : TempFolder("hostile") {
    const std::string whole = HexText(HexImage{{0x1000, Code(3000)}});
    Write("sample.hex", whole);
    // Cut at a line's end: no end-of-file record.
    const std::string lines = whole.substr(0, whole.find('\n', 200) + 1);
    Write("cut.hex", lines);
    // Cut just after a line's colon, as a build tool leaves it halfway.
    Write("colon.hex", lines + ":");
    Write("fast.json", R"({"eraseMs":100,"reportMs":0})");
    Write("slow-erase.json", R"({"eraseMs":5000,"reportMs":0})");
    // 10 ms a report: each phase of sample.hex lasts over 3 s, so a signal heard only at its end shows.
    Write("slow.json", R"({"eraseMs":100,"reportMs":10})");
    Write("late.json", R"({"appearMs":600000})");
    Write("x-1-1.hex", whole);
    Write("vanishing.json", R"({"eraseMs":100,"reportMs":0,"disconnectAfterReports":3})");
    Write("p-1-1.json", R"({"eraseMs":100,"reportMs":0})");
    Write("held.hex", whole);
    Write("held.json", R"({"eraseMs":100,"reportMs":0,"contents":"held.hex"})");
    Write("short.json", R"({"eraseMs":100,"reportMs":0,"shortReads":7})");
    // Where the trace of the device at 1-1 would go.
    fs::create_directories(fs::path(Path) / "d-1-1.txt");
    // A link that carries the name of the trace of the device at 1-1, onto an input.
    fs::create_symlink("sample.hex", fs::path(Path) / "lt-1-1.txt");
    // A FIFO in place of a HEX file, saved over while it is read; the version saved.
    ::mkfifo((fs::path(Path) / "saved.hex").c_str(), 0600);
    Write("second.hex", HexText(HexImage{{0x1000, std::vector<uint8_t>(2000, 0x5A)}}));
    // Maps for --check: a small one, and none at all.
    Write("small.json", R"({"regions":[{"type":1,"start":"0x1000","length":"0x400"}]})");
    Write("nomap.json", R"({"regions":[]})");
    // A link to a file that does not exist yet.
    fs::create_symlink("meet.txt", fs::path(Path) / "dangling.txt");
    // A FIFO in place of a serial counter, and a counter at the last number le32 holds.
    ::mkfifo((fs::path(Path) / "fifo.txt").c_str(), 0600);
    // A FIFO where the counter new.txt's next number is written before it replaces new.txt.
    ::mkfifo((fs::path(Path) / "new.txt.tmp").c_str(), 0600);
    Write("max.txt", "4294967295\n");
    // A station file that sets what the command line refuses: two ranges over one byte.
    Write("keep.toml", "simulate = [\"fast.json\"]\nfile = \"sample.hex\"\n"
                       "keep = [\"0x3000:0x3010\", \"0x3008:0x3020\"]\nbackup = \"k.hex\"\n");
  }
  std::map<std::string, std::string> Snapshot(const std::vector<std::string>& names) const {
    std::map<std::string, std::string> texts;
    for (const std::string& name : names) texts[name] = FileText(fs::path(Path) / name);
    return texts;
  }
};

struct HostileCase {
  std::string Name;
  std::vector<std::string> Arguments;  // run in the case's folder
  int Code;
  std::vector<std::string> Untouched;
  // The "outcome" of the last line on standard output; empty: the case runs without --json.
  std::string LastOutcome;
  // A text standard error must show, and one it must not.
  std::string Shows;
  std::string NeverShows = "basic_string";
  // Set: the run is stopped with `Signal` once standard error shows this (and StopAfterMs
  // more have passed).
  std::optional<std::string> StopAt = std::nullopt;
  int Signal = SIGTERM;
  int StopAfterMs = 0;
  // Files the run must not create (absolute names, or names in the case's folder).
  std::vector<std::string> NeverCreated = {};
  // Standard output goes to /dev/full, a disk that is always full.
  bool OutputToFullDisk = false;
  // Done on a thread of its own while the program runs, given the case's folder.
  std::function<void(const std::string& folder)> Meanwhile = {};
  // Checked once the program has ended, given the case's folder.
  std::function<void(const std::string& folder)> Afterwards = {};
  // The program run: the command-line loader, or the window program.
  std::string Program = CLI_PROGRAM;
};

// Opens the FIFO `path` for writing once a reader has it open (at most 30 s), writes `text`
// after `meanwhile`, and closes it: the reader sees its end only once `meanwhile` is done.
void FeedFifo(const std::string& path, const std::string& text,
              const std::function<void()>& meanwhile) {
  int file = -1;
  for (int tries = 0; tries < 30000 && file < 0; ++tries) {
    file = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (file < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (file < 0) {
    ADD_FAILURE() << "no reader opened " << path;
    return;
  }
  meanwhile();
  ::fcntl(file, F_SETFL, 0);
  const ssize_t written = ::write(file, text.data(), text.size());
  EXPECT_EQ(written, static_cast<ssize_t>(text.size()));
  ::close(file);
}

// The HEX file is a FIFO the program reads; while it reads, an editor saves a new version over
// the name (a new file renamed over it). `versions` more FIFOs take the name in turn first.
void SaveWhileRead(const std::string& folder, int versions) {
  const fs::path hex = fs::path(folder) / "saved.hex";
  const std::string first = FileText(fs::path(folder) / "sample.hex");
  for (int version = 0; version < versions; ++version) {
    FeedFifo(hex.string(), first, [&] {
      const fs::path next = fs::path(folder) / ("next-" + std::to_string(version));
      if (version + 1 < versions) {
        ::mkfifo(next.c_str(), 0600);
      } else {
        fs::copy_file(fs::path(folder) / "second.hex", next);
      }
      fs::rename(next, hex);
    });
  }
}

// The log's last line names the SHA-256 of exactly the file that was placed: second.hex.
void LogNamesTheSavedVersion(const std::string& folder) {
  const std::string saved = FileText(fs::path(folder) / "second.hex");
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray(saved.data(), static_cast<qsizetype>(saved.size())),
                               QCryptographicHash::Sha256)
          .toHex();
  const std::string log = FileText(fs::path(folder) / "saved.log");
  EXPECT_TRUE(Has(log, digest.toStdString())) << log;
}

// Puts /dev/full in place of standard output; writes to it fail with "No space left on device". If
// it cannot be opened, standard output stays as it was and the case then fails on its exit code.
void OutputToFullDisk() {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) return;
  ::dup2(full, STDOUT_FILENO);
  ::close(full);
}

// Lets GoogleTest print a failing row by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const HostileCase& hostile) {
  return out << hostile.Name;
}

class HostileCaseTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileCaseTest, EndsAsItShouldAndLeavesItsFilesAlone) {
  const HostileCase& hostile = GetParam();
  const CaseFolder folder;
  const std::map<std::string, std::string> before = folder.Snapshot(hostile.Untouched);
  std::vector<std::string> arguments = hostile.Arguments;
  if (!hostile.LastOutcome.empty()) arguments.insert(arguments.begin(), "--json");
  const ProgramStart start{hostile.Program, arguments, folder.Path,
                           hostile.OutputToFullDisk ? OutputToFullDisk : std::function<void()>()};
  std::thread meanwhile;
  if (hostile.Meanwhile) meanwhile = std::thread(hostile.Meanwhile, folder.Path);
  const ProgramRun run =
      hostile.StopAt ? StopProgram(start, *hostile.StopAt, hostile.Signal, hostile.StopAfterMs)
                     : RunProgram(start);
  if (meanwhile.joinable()) meanwhile.join();
  if (hostile.Afterwards) hostile.Afterwards(folder.Path);
  EXPECT_EQ(run.Code, hostile.Code) << run.Err;
  EXPECT_EQ(folder.Snapshot(hostile.Untouched), before);
  for (const std::string& name : hostile.NeverCreated) {
    EXPECT_FALSE(fs::exists(fs::path(folder.Path) / name)) << name;
  }
  if (!hostile.Shows.empty()) {
    EXPECT_TRUE(Has(run.Err, hostile.Shows)) << run.Err;
  }
  EXPECT_FALSE(Has(run.Err, hostile.NeverShows)) << run.Err;
  if (!hostile.LastOutcome.empty()) {
    const std::string last = LastLine(run.Out);
    EXPECT_TRUE(Has(last, R"("event":"result")")) << run.Out;
    EXPECT_TRUE(Has(last, R"("outcome":")" + hostile.LastOutcome + "\"")) << last;
    EXPECT_TRUE(Has(last, R"("code":)" + std::to_string(hostile.Code) + ",")) << last;
  }
}

// Shared by the cut-file rows. CutWatchedThenStopped uses it as its stop mark too: --watch does
// not end on the faulty file, so the signal is sent once the fault has been reported.
const char* const NoEndRecord = "ends without an end-of-file record";

// The counter file holds the next number as a whole line of decimal text.
void CounterHolds(const std::string& folder, const std::string& number) {
  EXPECT_EQ(FileText(fs::path(folder) / "max.txt"), number + "\n");
}

// The backup k.hex is whole: the kept record (16 blank bytes at 0x3000) and the end record.
void BackupIsWhole(const std::string& folder) {
  EXPECT_EQ(FileText(fs::path(folder) / "k.hex"),
            ":020000040000FA\r\n:10300000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD0\r\n:00000001FF\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCaseTest,
    testing::Values(
        HostileCase{"CutDownload",
                    {"--simulate=fast.json", "cut.hex"},
                    3,
                    {"cut.hex"},
                    "hex_error",
                    NoEndRecord},
        HostileCase{"CutAfterColonDownload",
                    {"--simulate=fast.json", "colon.hex"},
                    3,
                    {"colon.hex"},
                    "hex_error",
                    NoEndRecord},
        HostileCase{"CutCheck", {"--check", "cut.hex"}, 3, {"cut.hex"}, "hex_error", NoEndRecord},
        HostileCase{"CutVerify",
                    {"--simulate=fast.json", "--verify", "colon.hex"},
                    3,
                    {"colon.hex"},
                    "hex_error",
                    NoEndRecord},
        HostileCase{"CutWatchedThenStopped",
                    {"--simulate=fast.json", "--watch", "colon.hex"},
                    143,
                    {"colon.hex"},
                    "interrupted",
                    NoEndRecord,
                    "basic_string",
                    NoEndRecord},
        HostileCase{"WatchStoppedBetweenRounds",
                    {"--simulate=fast.json", "--watch", "sample.hex"},
                    130,
                    {"sample.hex"},
                    "interrupted",
                    "round 1",
                    "basic_string",
                    "round 1",
                    SIGINT},
        HostileCase{"TraceOntoItsInput",
                    {"--simulate=fast.json", "--trace", "sample.hex", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "is the same file as"},
        HostileCase{"WaitStoppedWithJson",
                    {"--simulate=late.json", "--wait", "sample.hex"},
                    143,
                    {"sample.hex"},
                    "interrupted",
                    "Interrupted",
                    "basic_string",
                    "Waiting"},
        HostileCase{"WaitingVerifyStopped",
                    {"--simulate=late.json", "--wait", "--verify", "sample.hex"},
                    130,
                    {"sample.hex"},
                    "interrupted",
                    "Interrupted",
                    "basic_string",
                    "Waiting",
                    SIGINT},
        HostileCase{"WaitingInfoStopped",
                    {"--simulate=late.json", "--wait", "--info"},
                    143,
                    {},
                    "interrupted",
                    "Interrupted",
                    "basic_string",
                    "Waiting"},
        HostileCase{"WaitingIfDifferentStopped",
                    {"--simulate=late.json", "--wait", "--if-different", "sample.hex"},
                    130,
                    {"sample.hex"},
                    "interrupted",
                    "Interrupted",
                    "basic_string",
                    "",
                    SIGINT,
                    1000},
        HostileCase{"AllTraceNamedLikeAnInput",
                    {"--simulate=fast.json", "--all", "--trace", "x.hex", "x-1-1.hex"},
                    1,
                    {"x-1-1.hex"},
                    "",
                    "named like a trace of one device"},
        HostileCase{"AllTraceNamedLikeAProfile",
                    {"--simulate=p-1-1.json", "--all", "--trace", "p.json", "sample.hex"},
                    1,
                    {"p-1-1.json", "sample.hex"},
                    "",
                    "named like a trace of one device"},
        HostileCase{"AllTraceOntoADevice",
                    {"--simulate=fast.json", "--simulate=fast.json", "--all", "--trace",
                     "/dev/full", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "is no regular file",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"/dev/full-1-1", "/dev/full-1-2"}},
        HostileCase{"TraceAndLogOneNewFile",
                    {"--simulate=fast.json", "--trace", "t.txt", "--log", "./t.txt", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "is the same file as",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"t.txt"}},
        HostileCase{"ReadAndTraceOneNewFile",
                    {"--simulate=fast.json", "--read", "o.hex", "--trace", "./o.hex"},
                    1,
                    {},
                    "",
                    "is the same file as",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"o.hex"}},
        HostileCase{"TraceOntoAFullDevice",
                    {"--simulate=fast.json", "--trace", "/dev/full", "sample.hex"},
                    8,
                    {"sample.hex"},
                    "write_error",
                    "could not write /dev/full"},
        // Options a run would drop, or that would write into one stream, are refused.
        HostileCase{"JsonAndReadToStandardOutput",
                    {"--simulate=fast.json", "--json", "--read", "-"},
                    1,
                    {},
                    "",
                    "--read - and --json do not go together"},
        HostileCase{"WaitWithAnEmptyLimit",
                    {"--simulate=late.json", "--wait=", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "Missing value after '--wait='"},
        HostileCase{"ListWithATraceOntoTheFile",
                    {"--simulate=fast.json", "--list", "--trace", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "--trace does not go with --list"},
        HostileCase{"IfDifferentOnAVanishingDevice",
                    {"--simulate=vanishing.json", "--if-different", "sample.hex"},
                    5,
                    {"sample.hex"},
                    "lost",
                    "Lost the device",
                    "Cannot find"},
        HostileCase{"ShortRepliesAreTheDevicesFault",
                    {"--simulate=short.json", "sample.hex"},
                    5,
                    {"sample.hex"},
                    "short_reply",
                    "The device sent a report of 7 bytes instead of 65.",
                    "places no byte"},
        HostileCase{"ShortRepliesToInfo",
                    {"--simulate=short.json", "--info"},
                    5,
                    {},
                    "short_reply",
                    "The device sent a report of 7 bytes instead of 65."},
        HostileCase{"AllWithAFolderInPlaceOfATrace",
                    {"--simulate=fast.json", "--simulate=fast.json", "--all", "--trace", "d.txt",
                     "sample.hex"},
                    7,
                    {"sample.hex"},
                    "failed",
                    "usb:1-1: error: could not write d-1-1.txt: "},
        HostileCase{"AllWithATraceNameTooLongForADevice",
                    {"--simulate=fast.json", "--all", "--trace", std::string(250, 't') + ".txt",
                     "sample.hex"},
                    7,
                    {"sample.hex"},
                    "failed",
                    "usb:1-1: error: could not write "},
        HostileCase{"JsonOntoAFullDisk",
                    {"--json", "--simulate=fast.json", "sample.hex"},
                    8,
                    {"sample.hex"},
                    "",
                    "error: could not write standard output: No space left on device",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {},
                    true},
        HostileCase{"ReadOntoALongName",
                    {"--simulate=held.json", "--read", std::string(246, 'r') + ".hex"},
                    0,
                    {"held.hex"},
                    "",
                    "Read Complete"},
        HostileCase{"TraceOntoAProfilesContents",
                    {"--simulate=held.json", "--trace", "held.hex", "sample.hex"},
                    1,
                    {"held.hex", "sample.hex"},
                    "",
                    "is the same file as"},
        HostileCase{"AllTraceThroughALinkNamedLikeADevicesTrace",
                    {"--simulate=fast.json", "--simulate=fast.json", "--all", "--trace", "lt.txt",
                     "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "the trace of one device 'lt-1-1.txt' is the same file as FILE.hex"},
        HostileCase{"AllLogNamedLikeADevicesTrace",
                    {"--simulate=fast.json", "--simulate=fast.json", "--all", "--trace", "t.txt",
                     "--log", "t-1-2.txt", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "--log 't-1-2.txt' is named like a trace of one device of --trace 't.txt'",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"t-1-1.txt", "t-1-2.txt"}},
        HostileCase{"TraceAndLogMeetThroughADanglingLink",
                    {"--simulate=fast.json", "--trace", "dangling.txt", "--log", "meet.txt",
                     "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "is the same file as",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"meet.txt"}},
        // A profile without end is refused in bounded memory.
        HostileCase{"ProfileWithoutEnd",
                    {"--simulate=/dev/zero", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "profile refused: /dev/zero: goes on past 1 MiB"},
        // --check takes the file to each profile's map: a summary each, the worst end.
        HostileCase{"CheckWithTwoProfiles",
                    {"--check", "--simulate=fast.json", "--simulate=small.json", "sample.hex"},
                    0,
                    {"sample.hex", "small.json"},
                    "done",
                    "--simulate small.json:\nMemory map: 56 bytes per packet, 1 byte per address "
                    "unit, 1 region\nRegion 0: type 1, start 0x1000, 0x400 units: 1024 bytes "
                    "placed"},
        HostileCase{"CheckWithAProfileWithoutAMap",
                    {"--check", "--simulate=fast.json", "--simulate=nomap.json", "sample.hex"},
                    6,
                    {"sample.hex", "nomap.json"},
                    "invalid_map",
                    "nomap.json: Device reported an invalid memory map."},
        // A save caught while the file is read: read once more, and the saved version placed,
        // its digest in the log; a file that changes again is refused before any device is
        // touched.
        HostileCase{"HexSavedWhileRead",
                    {"--simulate=fast.json", "--log", "saved.log", "saved.hex"},
                    0,
                    {"second.hex", "sample.hex"},
                    "verified",
                    "Verify Complete",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {},
                    false,
                    [](const std::string& folder) { SaveWhileRead(folder, 1); },
                    LogNamesTheSavedVersion},
        HostileCase{"HexSavedWhileReadTwice",
                    {"--simulate=fast.json", "--log", "saved.log", "saved.hex"},
                    3,
                    {"second.hex", "sample.hex"},
                    "hex_error",
                    "saved.hex changed while it was read, twice",
                    "Erase",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {},
                    false,
                    [](const std::string& folder) { SaveWhileRead(folder, 2); }},
        // Serial numbers, fixed bytes and kept data: every refusal comes before the erase, and
        // no output is left half made.
        HostileCase{"SerialFileIsAFifo",
                    {"--simulate=fast.json", "--serial", "0x2000:le32", "--serial-file", "fifo.txt",
                     "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "the serial counter fifo.txt is not a regular file"},
        HostileCase{"SerialFilesTemporaryFileIsAFifo",
                    {"--simulate=fast.json", "--serial", "0x2000:le32", "--serial-file", "new.txt",
                     "sample.hex"},
                    1,
                    {"sample.hex"},
                    "serial_refused",
                    "new.txt.tmp: not a regular file.",
                    "Erase",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"new.txt"}},
        HostileCase{"SerialFileIsTheInputThroughALink",
                    {"--simulate=fast.json", "--serial", "0x2000:le32", "--serial-file",
                     "lt-1-1.txt", "./sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "--serial-file 'lt-1-1.txt' is the same file as FILE.hex"},
        HostileCase{"SerialOverAPatch",
                    {"--simulate=fast.json", "--serial", "0x2000:le32", "--patch", "0x2001=AA",
                     "sample.hex"},
                    3,
                    {"sample.hex"},
                    "addition_refused",
                    "device address 0x2001 is placed by --patch 0x2001 already: nothing erased.",
                    "Erase"},
        // Three boards on a counter at le32's last number: one takes it, the others fail, and
        // the counter stays a whole number.
        HostileCase{"SerialFileAtItsMaximumWithAll",
                    {"--simulate=fast.json", "--simulate=fast.json", "--simulate=fast.json", "--all",
                     "--serial", "0x2000:le32", "--serial-file", "max.txt", "sample.hex"},
                    7,
                    {"sample.hex"},
                    "failed",
                    "Serial number 4294967296 does not fit le32 (at most 4294967295).",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"max.txt.tmp"},
                    false,
                    {},
                    [](const std::string& folder) { CounterHolds(folder, "4294967296"); }},
        HostileCase{"KeepOverTheSerial",
                    {"--simulate=fast.json", "--serial", "0x3000:le32", "--keep", "0x3002:0x3008",
                     "--backup", "k.hex", "sample.hex"},
                    3,
                    {"sample.hex"},
                    "addition_refused",
                    "device address 0x3002 is placed by --serial already: nothing erased.",
                    "Erase",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"k.hex"}},
        HostileCase{"KeepAcrossRegions",
                    {"--simulate=fast.json", "--keep", "0x7ff0:0x300004", "--backup", "k.hex",
                     "sample.hex"},
                    3,
                    {"sample.hex"},
                    "addition_refused",
                    "device address 0x8000 lies outside every region",
                    "Erase",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"k.hex"}},
        // Refused with the options: once the backup is written, it would refuse the next run.
        HostileCase{"KeptRangesOverOneByte",
                    {"--simulate=fast.json", "--keep", "0x3000:0x3010", "--keep", "0x3008:0x3018",
                     "--backup", "k.hex", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "--keep 0x3008:0x3018 and --keep 0x3000:0x3010 both keep device address 0x3008",
                    "Kept",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"k.hex"}},
        HostileCase{"StationFileKeepsOneByteTwice",
                    {"--config", "keep.toml"},
                    1,
                    {"sample.hex", "keep.toml"},
                    "",
                    "both keep device address 0x3008: give each byte to one --keep. (keep: "
                    "keep.toml, line 3)",
                    "Kept",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"k.hex"}},
        HostileCase{"BackupIsTheLogUnderADotName",
                    {"--simulate=fast.json", "--keep", "0x3000:0x3010", "--backup", "k.hex",
                     "--log", "./k.hex", "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "is the same file as --log './k.hex'",
                    "basic_string",
                    std::nullopt,
                    SIGTERM,
                    0,
                    {"k.hex"}},
        HostileCase{"BackupOntoAFullDevice",
                    {"--simulate=fast.json", "--keep", "0x3000:0x3010", "--backup", "/dev/full",
                     "sample.hex"},
                    1,
                    {"sample.hex"},
                    "",
                    "cannot write /dev/full: it is a device.",
                    "--read"},
        HostileCase{"BinOfAnEndlessDevice",
                    {"--simulate=fast.json", "--bin", "/dev/zero@0x3000", "sample.hex"},
                    3,
                    {"sample.hex"},
                    "hex_error",
                    "--bin /dev/zero: not a regular file."}),
    [](const testing::TestParamInfo<HostileCase>& row) { return row.param.Name; });

// The window program plans its files as the command-line loader does: a trace onto its input,
// under any name, is refused before the trace is opened (opening it would empty the file).
std::vector<HostileCase> WindowCases() {
  std::vector<HostileCase> cases;
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows{
      {"WindowTraceOntoItsInput", {"--simulate=fast.json", "--trace", "sample.hex", "sample.hex"}},
      {"WindowTraceThroughALinkOntoItsInput",
       {"--simulate=fast.json", "--trace", "lt-1-1.txt", "./sample.hex"}},
      {"WindowTraceOntoItsProfile", {"--simulate=fast.json", "--trace", "fast.json"}},
      {"WindowTraceOntoItsProfilesContents",
       {"--simulate=held.json", "--trace", "held.hex", "sample.hex"}}};
  for (const auto& [title, arguments] : rows) {
    HostileCase row{title, arguments, 1, {"sample.hex", "fast.json", "held.hex"}, "",
                    "is the same file as"};
    row.Program = WINDOW_PROGRAM;
    cases.push_back(std::move(row));
  }
  HostileCase endless{"WindowProfileWithoutEnd", {"--simulate=/dev/zero", "sample.hex"}, 1,
                      {"sample.hex"}, "", "profile refused: /dev/zero: goes on past 1 MiB"};
  endless.Program = WINDOW_PROGRAM;
  cases.push_back(std::move(endless));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    WindowProgram, HostileCaseTest, testing::ValuesIn(WindowCases()),
    [](const testing::TestParamInfo<HostileCase>& row) { return row.param.Name; });

// Standard output under each of its names, as a trace, a log or --read's file, beside --json's
// events: refused before anything is written.
std::vector<HostileCase> StandardOutputCases() {
  std::vector<HostileCase> cases;
  const std::vector<std::pair<std::string, std::string>> names{
      {"DevStdout", "/dev/stdout"}, {"DevFdOne", "/dev/fd/1"}, {"ProcSelfFdOne", "/proc/self/fd/1"}};
  for (const auto& [title, name] : names) {
    cases.push_back({"TraceOnto" + title, {"--json", "--simulate=fast.json", "--trace", name,
                                           "sample.hex"}, 1, {"sample.hex"}, "",
                     "--trace '" + name + "' is standard output, where --json writes its events"});
    cases.push_back({"LogOnto" + title, {"--json", "--simulate=fast.json", "--log", name,
                                         "sample.hex"}, 1, {"sample.hex"}, "",
                     "--log '" + name + "' is standard output"});
    cases.push_back({"ReadOnto" + title, {"--json", "--simulate=held.json", "--read", name}, 1,
                     {"held.hex"}, "", "--read '" + name + "' is standard output"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    StandardOutputBesideJson, HostileCaseTest, testing::ValuesIn(StandardOutputCases()),
    [](const testing::TestParamInfo<HostileCase>& row) { return row.param.Name; });

// A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) stop a run as SIGTERM does: its log line, its
// result event, its own exit code; a station lets its download finish and prints its summary.
// Every mode interrupted ends with its result event, --read into a file too, leaving no file.
HostileCase SignalCase(std::string name, std::vector<std::string> arguments, int code,
                       std::string outcome, std::string shows, std::string stopAt, int signal,
                       std::optional<std::string> logShows = std::nullopt,
                       std::vector<std::string> neverCreated = {}) {
  HostileCase hostile{std::move(name), std::move(arguments), code, {"sample.hex"},
                      std::move(outcome), std::move(shows)};
  hostile.StopAt = std::move(stopAt);
  hostile.Signal = signal;
  hostile.NeverCreated = std::move(neverCreated);
  if (logShows) {
    hostile.Afterwards = [shows = *logShows](const std::string& folder) {
      const std::string text = FileText(fs::path(folder) / "l.jsonl");
      EXPECT_TRUE(Has(text, shows)) << text;
    };
  }
  return hostile;
}

HostileCase KeepSignalCase(std::string name, const std::string& profile, std::string stopAt,
                           int signal, int code) {
  HostileCase hostile{std::move(name),
                      {"--simulate=" + profile, "--keep", "0x3000:0x3010", "--backup", "k.hex",
                       "sample.hex"},
                      code,
                      {"sample.hex"},
                      "interrupted",
                      "The kept data is in k.hex; to put it back: application-loader-cli "
                      "sample.hex k.hex"};
  hostile.StopAt = std::move(stopAt);
  hostile.Signal = signal;
  hostile.Afterwards = BackupIsWhole;
  return hostile;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HostileCaseTest,
    testing::Values(
        SignalCase("HungUpInTheProgramPhase",
                   {"--simulate=slow.json", "--log", "l.jsonl", "sample.hex"}, 129, "interrupted",
                   "Interrupted in the program phase", "Program ", SIGHUP,
                   R"("result":"interrupted","interruptedIn":"program","exitCode":129})"),
        SignalCase("QuitInTheVerifyPhase",
                   {"--simulate=slow.json", "--log", "l.jsonl", "sample.hex"}, 131, "interrupted",
                   "Interrupted in the verify phase", "Verify ", SIGQUIT,
                   R"("result":"interrupted","interruptedIn":"verify","exitCode":131})"),
        SignalCase("StationHungUp",
                   {"--simulate=slow.json", "--station", "--log", "l.jsonl", "sample.hex"}, 0,
                   "verified", "Passed: 1, failed: 0", "Program ", SIGHUP,
                   R"("result":"Verify Complete","exitCode":0})"),
        SignalCase("AllQuit",
                   {"--simulate=slow.json", "--simulate=slow.json", "--all", "--log", "l.jsonl",
                    "sample.hex"},
                   131, "interrupted", "Interrupted in the program phase", "Program ", SIGQUIT,
                   R"("interruptedIn":"program","exitCode":131})"),
        SignalCase("WatchHungUp", {"--simulate=slow.json", "--watch", "sample.hex"}, 129,
                   "interrupted", "Interrupted in the program phase", "Program ", SIGHUP),
        SignalCase("VerifyQuit", {"--simulate=slow.json", "--verify", "sample.hex"}, 131,
                   "interrupted", "Interrupted in the verify phase", "Verify", SIGQUIT),
        SignalCase("ReadInterrupted", {"--simulate=slow.json", "--read", "out.hex"}, 130,
                   "interrupted", "Interrupted in the read phase", "Read", SIGINT, std::nullopt,
                   {"out.hex"}),
        SignalCase("ReadHungUp", {"--simulate=slow.json", "--read", "out.hex"}, 129,
                   "interrupted", "Interrupted in the read phase", "Read", SIGHUP, std::nullopt,
                   {"out.hex"}),
        // Standard output holds the image: no events beside it.
        SignalCase("ReadToStandardOutputQuit", {"--simulate=slow.json", "--read", "-"}, 131, "",
                   "Interrupted in the read phase", "Read", SIGQUIT),
        // Stopped once the backup is written, before or in the erase, or in the program phase:
        // the backup is whole and the message says how to put it back.
        KeepSignalCase("KeptThenStopped", "slow-erase.json", "Kept", SIGTERM, 143),
        KeepSignalCase("KeptThenHungUpInTheProgramPhase", "slow.json", "Program ", SIGHUP, 129)),
    [](const testing::TestParamInfo<HostileCase>& row) { return row.param.Name; });

// Ctrl-C and SIGTERM in each wait end the run at once, naming where it was. The bound is generous
// (a loaded machine may hold the program off the processor) but well under any wait's own length;
// the figures are printed.
struct LatencyCase {
  // Also the test's name, with the same limits as in HostileCase, and the label of the printed
  // figure.
  std::string Name;
  // Passed on as they stand: no --json is added here, so a row that wants it names it.
  std::vector<std::string> Arguments;
  // Must be text that appears in the phase meant, not before. A mark shown too early would send
  // the signal in another phase, and the text expected in Says would then name the wrong one.
  std::string StopAt;  // standard error shows the wait has begun
  int AfterMs;         // and this much later the signal is sent
  std::string Says;    // standard error's last word on it
};

std::ostream& operator<<(std::ostream& out, const LatencyCase& latency) {
  return out << latency.Name;
}

class InterruptLatencyTest : public testing::TestWithParam<LatencyCase> {};

TEST_P(InterruptLatencyTest, EveryWaitEndsAtOnce) {
  const LatencyCase& latency = GetParam();
  for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143},
                                     std::pair{SIGHUP, 129}, std::pair{SIGQUIT, 131}}) {
    const CaseFolder folder;
    const ProgramRun run = StopProgram({CLI_PROGRAM, latency.Arguments, folder.Path, {}},
                                       latency.StopAt, signal, latency.AfterMs);
    ASSERT_TRUE(run.MarkerSeen) << run.Err;
    EXPECT_EQ(run.Code, code) << run.Err;
    EXPECT_LT(run.SecondsToEnd, 2.0) << signal;
    EXPECT_TRUE(Has(run.Err, latency.Says)) << run.Err;
    std::cout << "[ latency  ] " << latency.Name << " signal " << signal << ": " << run.SecondsToEnd
              << " s\n";
  }
}

// The rows cover the wait for a device under several commands, then each phase of a running job,
// then the pause between watch rounds. In WatchIdle the mark and the expected text are the same,
// so there the exit code and the time carry the proof. The JSON row shows that the message for
// people stays on standard error.
INSTANTIATE_TEST_SUITE_P(
    Waits, InterruptLatencyTest,
    testing::Values(
        LatencyCase{"DeviceWait",
                    {"--simulate=late.json", "--wait", "sample.hex"},
                    "Waiting",
                    0,
                    "Interrupted."},
        LatencyCase{"DeviceWaitJson",
                    {"--json", "--simulate=late.json", "--wait", "sample.hex"},
                    "Waiting",
                    0,
                    "Interrupted."},
        LatencyCase{"VerifyWait",
                    {"--simulate=late.json", "--wait", "--verify", "sample.hex"},
                    "Waiting",
                    0,
                    "Interrupted."},
        LatencyCase{"EraseWait",
                    {"--simulate=late.json", "--wait", "--erase"},
                    "Waiting",
                    0,
                    "Interrupted."},
        LatencyCase{
            "InfoWait", {"--simulate=late.json", "--wait", "--info"}, "Waiting", 0, "Interrupted."},
        LatencyCase{"ReadWait",
                    {"--simulate=late.json", "--wait", "--read", "-"},
                    "Waiting",
                    0,
                    "Interrupted."},
        LatencyCase{"ErasePhase",
                    {"--simulate=slow-erase.json", "sample.hex"},
                    "Erase",
                    0,
                    "Interrupted in the erase phase"},
        LatencyCase{"ProgramPhase",
                    {"--simulate=slow.json", "sample.hex"},
                    "Program ",
                    0,
                    "Interrupted in the program phase"},
        LatencyCase{"VerifyPhase",
                    {"--simulate=slow.json", "sample.hex"},
                    "Verify ",
                    0,
                    "Interrupted in the verify phase"},
        LatencyCase{"Compare",
                    {"--simulate=slow.json", "--verify", "sample.hex"},
                    "Verify",
                    0,
                    "Interrupted in the verify phase"},
        LatencyCase{"Read",
                    {"--simulate=slow.json", "--read", "-"},
                    "Read",
                    0,
                    "Interrupted in the read phase"},
        LatencyCase{"WatchRound",
                    {"--simulate=slow.json", "--watch", "sample.hex"},
                    "Program ",
                    0,
                    "Interrupted in the program phase"},
        LatencyCase{"WatchIdle",
                    {"--simulate=fast.json", "--watch", "sample.hex"},
                    "round 1",
                    0,
                    "round 1"}),
    [](const testing::TestParamInfo<LatencyCase>& row) { return row.param.Name; });

// The program phase of a 4 MiB image at a report per millisecond lasts over a minute: a signal
// in the middle of it is heard at once, with one device and with several. The figures are
// printed; the bound only catches a signal heard at the phase's end.
TEST(LargeImageLatencyTest, AProgramPhaseOfMinutesStopsAtOnce) {
  TempFolder folder("large-image");
  folder.Write("large.hex", HexText(HexImage{{0, Code(size_t{4} << 20)}}));
  folder.Write("large.json", R"({"eraseMs": 100, "reportMs": 1,)"
                             R"( "regions": [{"type": 1, "start": 0, "length": "0x400000"}]})");
  const struct {
    const char* Name;
    std::vector<std::string> Arguments;
    int Signal;
    int Code;
  } cases[] = {
      {"one device", {"--simulate=large.json", "large.hex"}, SIGINT, 130},
      {"--all", {"--simulate=large.json", "--simulate=large.json", "--all", "large.hex"}, SIGTERM,
       143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Well into the phase: a few hundred of its 75,000 reports.
    const ProgramRun run =
        StopProgram({CLI_PROGRAM, c.Arguments, folder.Path, {}}, "Program ", c.Signal, 300);
    ASSERT_TRUE(run.MarkerSeen) << run.Err;
    EXPECT_EQ(run.Code, c.Code) << run.Err;
    EXPECT_TRUE(Has(run.Err, "Interrupted in the program phase")) << run.Err;
    EXPECT_FALSE(Has(run.Err, "Program Complete")) << run.Err;
    EXPECT_LT(run.SecondsToEnd, 2.0);
    std::cout << "[ latency  ] program phase of 4 MiB, " << c.Name << ": " << run.SecondsToEnd
              << " s\n";
  }
}

// Reads the program's standard error until it shows `marker` (at most 20 s).
bool WaitForError(QProcess& process, std::string& err, const std::string& marker) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (err.find(marker) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
    process.waitForReadyRead(100);
    err += process.readAllStandardError().toStdString();
  }
  return err.find(marker) != std::string::npos;
}

// A station's first Ctrl-C lets the running download finish, over a minute here; the second,
// in the middle of the program phase, stops it at once.
TEST(LargeImageLatencyTest, AStationsSecondCtrlCStopsTheProgramPhaseAtOnce) {
  TempFolder folder("large-station");
  folder.Write("large.hex", HexText(HexImage{{0, Code(size_t{4} << 20)}}));
  folder.Write("large.json", R"({"eraseMs": 100, "reportMs": 1,)"
                             R"( "regions": [{"type": 1, "start": 0, "length": "0x400000"}]})");
  QProcess process;
  program_runner_detail::Start(
      process, {CLI_PROGRAM, {"--station", "--simulate=large.json", "large.hex"}, folder.Path, {}});
  ASSERT_TRUE(process.waitForStarted());
  ASSERT_GT(process.processId(), 0);
  const auto pid = static_cast<pid_t>(process.processId());
  process.setReadChannel(QProcess::StandardError);
  std::string err;
  ASSERT_TRUE(WaitForError(process, err, "Program ")) << err;
  ::kill(pid, SIGINT);
  ASSERT_TRUE(WaitForError(process, err, "Ctrl-C again stops at once")) << err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  if (!process.waitForFinished(30000)) {
    process.kill();
    process.waitForFinished();
    FAIL() << "did not end";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  err += process.readAllStandardError().toStdString();
  EXPECT_EQ(program_runner_detail::ExitCode(process), 7) << err;
  EXPECT_TRUE(Has(err, "left mid-download: usb:1-1")) << err;
  EXPECT_LT(seconds, 2.0);
  std::cout << "[ latency  ] station's second Ctrl-C in the program phase of 4 MiB: " << seconds
            << " s\n";
}

}  // namespace

// QCoreApplication gives Qt's event loop without a graphical interface, so these tests run on a
// machine with no display.
LOADER_QT_TEST_MAIN(QCoreApplication)
