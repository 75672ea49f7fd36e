/*
 * Turns the command line, and the station file it may name, into either a checked RunOptions or
 * one sentence that says why the run is refused. ParseRunOptions drives the work: ParseCommandLine
 * splits the arguments by the table in ConsoleOptions, WithStationFile lays the station file's
 * options underneath, and then ReadKind, RefusedCombination and ReadValues run in that order until
 * one of them refuses. The order matters, because the kind decides which options are allowed, and
 * ReadValues relies on an option that takes one value having just one. Which options go together
 * is held in tables keyed by the option's name without dashes, and the steps return their refusal
 * as text, where empty means that nothing is wrong.
 */
#include "cli/Options.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <tuple>

#include "cli/StationFile.h"
#include "core/run/DeviceAddress.h"
#include "core/run/RunOutcome.h"

// The same table serves three uses here: parsing the command line, parsing a station file's
// arguments, and finding values given twice in RefusedCombination. A new option also needs a row
// in OptionUses, or in KindOptions when it names a run. Without one it is accepted with every kind
// of run, as config, help and version are.
const std::vector<OptionSpec>& ConsoleOptions() {
  // Being a function's static, the table is built at the first call and lives until the program
  // ends, so callers may keep the reference.
  static const std::vector<OptionSpec> options{
      {"simulate", 0, ovOptional, "PROFILE.json",
       "Uses the simulated bootloader device instead of a real one. --simulate=PROFILE.json sets "
       "it up from a profile (memory map, timing, faults, location, serial, when it is "
       "attached). Given more than once, each gives one more simulated device, in order."},
      {"device", 0, ovRequired, "SELECTOR",
       "Downloads to exactly this device: a path (/dev/hidraw3), usb:LOCATION (usb:1-1.4, the "
       "socket it is plugged into) or serial:TEXT. --list shows each device's selector."},
      {"all", 0, ovNone, "",
       "Downloads FILE.hex to every attached bootloader at the same time and ends with a table: "
       "device, result, exit code, seconds. Exit code 0 when every device verified, else 7."},
      {"station", 0, ovNone, "",
       "Runs a station: waits for a board to be attached, downloads, says PASS or FAIL (with the "
       "bell on a terminal), waits until the board is removed, and starts over, until Ctrl-C. "
       "With --all every socket runs its own cycle."},
      {"log", 0, ovRequired, "FILE",
       "Appends one JSON object per download to FILE, one line each (JSON Lines), each line "
       "synced to the disk before the next download."},
      {"config", 0, ovRequired, "FILE",
       "Reads the run's options from the station file FILE (TOML): each key a long option "
       "without its dashes, as in all = true, log = \"station.jsonl\", simulate = [\"a.json\", "
       "\"b.json\"] or timeout = 10, and file = \"firmware.hex\" for FILE.hex. A relative file "
       "name in FILE starts in FILE's folder. An option also on the command line takes the "
       "command line's value (its list replaces the file's list; FILE.hex arguments replace "
       "file); a flag set true in FILE cannot be turned off there. The file's values are "
       "checked as the command line's are; an unknown key, --config, --help or --version in "
       "FILE is refused, naming the line."},
      {"wait", 0, ovOptional, "SECONDS",
       "Waits for the device to appear (and to open) instead of failing at once; without a "
       "limit, or at most SECONDS with --wait=SECONDS."},
      {"timeout", 0, ovRequired, "SECONDS",
       "Ends with exit code 5 when a reply that the download waits for has not come for SECONDS "
       "(default 30; fractions allowed)."},
      {"trace", 0, ovRequired, "FILE",
       "Writes every report of the download to FILE, one line each: '> ' and the 65 bytes of a "
       "report written, '< ' and the bytes of a report read, in lower-case hex. Nothing else "
       "goes into FILE. With several devices, one file per device, its location in the name "
       "(trace-1-1.4.txt)."},
      {"manifest", 0, ovRequired, "FIRMWARE.json",
       "Loads the firmware a maker's manifest names, as the web update page does: product, "
       "version, file (relative to the manifest, in its folder or below it) and SHA-256, and "
       "optionally the memory map the product's bootloader answers with. Without FILE.hex it "
       "loads the manifest's file; with FILE.hex, FILE.hex must be that file. The file's SHA-256 "
       "is checked before any device is opened (exit code 3); a device whose memory map is not "
       "the manifest's is refused before its erase, with both maps in the message (exit code "
       "6). The version goes into the log and the --json events. The manifest's rules are "
       "firmware-manifest.schema.json (installed beside json-events.md)."},
      {"list", 0, ovNone, "",
       "Lists the matching devices, one per line: selector, path, USB location, serial number "
       "and hardware ID, tab-separated, '-' for what is not known. Exits."},
      {"check", 0, ovNone, "",
       "Reads FILE.hex against the memory map of each --simulate profile (or of the default "
       "simulated device) without a device, and prints the bytes placed per region, the packets "
       "that hold data and the bytes dropped (outside the map, or written over by a later "
       "record): a summary per profile, the run ending with the worst."},
      {"info", 0, ovNone, "",
       "Asks the device for its memory map and prints it: bytes per packet, bytes per address "
       "unit, and each region's type, start, length in units and in bytes, and whether a "
       "download programs it (type 3 is not programmed), with the device's path and hardware ID. "
       "Nothing is erased or programmed."},
      {"verify", 0, ovRequired, "FILE.hex",
       "Reads FILE.hex (and the files after it, combined) as a download would and compares the "
       "device with it, without erasing or "
       "programming: every block that holds data in every programmed region, last blocks "
       "included, read back with the download's read-back requests. Ends with 0 when the device "
       "holds the image, or with 4 and \"Download Verify Fail\", the first differing device "
       "address with the expected and the read byte, and the number of blocks that differ."},
      {"read", 0, ovRequired, "OUT.hex",
       "Reads every region of the device (type 3 too) and writes it to OUT.hex as Intel HEX, at "
       "the addresses the loader reads a file from, so that loading OUT.hex gives the device's "
       "image back. Records that hold only blank bytes are left out. OUT.hex appears, or is "
       "replaced, only once it is complete. Nothing is erased or programmed."
       " A symlink is followed and the file it names replaced (the link stays); a replaced file "
       "keeps its mode; a folder, a FIFO or a device is refused; - writes to standard output."},
      {"read-all", 0, ovNone, "", "With --read: keeps the records that hold only blank bytes."},
      {"erase", 0, ovNone, "",
       "Erases the device on purpose, as a download's erase phase does (the erase report, then "
       "the wait for its end), and ends with \"Erase Complete\". Nothing is programmed. Takes "
       "no FILE.hex. With several devices attached, --device names the one to erase."},
      {"json", 0, ovNone, "",
       "Writes what happens to standard output as JSON Lines, one object per event (device, "
       "map, phase, progress, result, round), and nothing else there; people's progress and "
       "texts stay on standard error. The fields are described in json-events.md (installed in "
       "share/doc/application-loader/)."},
      {"watch", 0, ovNone, "",
       "Keeps running after the download: whenever FILE.hex has changed and its writer has "
       "finished, or the device comes back in bootloader mode, downloads FILE.hex again; one "
       "line per round on standard error. A FILE.hex that cannot be read never reaches the "
       "device. Ctrl-C ends it."},
      {"if-different", 0, ovNone, "",
       "Reads the device back first, without erasing: every block of every region a download "
       "programs, blank ones too. When the device already equals what the download would "
       "leave, nothing is erased or programmed and the run ends with 0 (\"FILE.hex is already "
       "on the device.\"). Stricter than --verify: data where FILE.hex is blank is erased."},
      {"patch", 0, ovRequired, "ADDRESS=HEXBYTES",
       "Places HEXBYTES (an even number of hex digits, 1 to 4096 bytes) into the image from "
       "device address ADDRESS (0x and hex digits, or decimal; an address as the memory map "
       "counts them, a HEX byte address divided by the bytes per address), where FILE.hex's data "
       "for that address would land: a board revision, a calibration constant, a key. Refused "
       "after the query and before the erase (exit code 3, nothing erased) when a byte lies "
       "outside every region, in a type-3 region, or on a byte that FILE.hex or another --patch "
       "or --bin places. The verify also reads back every block it touches, in any region; "
       "--if-different compares it too. Repeatable."},
      {"bin", 0, ovRequired, "FILE@ADDRESS",
       "Places the bytes of the raw binary FILE (1 byte to 64 MiB) into the image from device "
       "address ADDRESS, as --patch places its bytes, with the same refusals. FILE is read once, "
       "before any device is opened; the log records its name, size and SHA-256. Repeatable."},
      {"keep", 0, ovRequired, "START:END",
       "Keeps the device's data from device address START up to END (END not included) across "
       "the erase: before the erase it is read back and written to the --backup file, then "
       "programmed back with FILE.hex and verified. Addresses in 0x hex or decimal, as the "
       "memory map counts them (a HEX file's byte address divided by bytes per address unit). "
       "Given more than once, keeps each range; two ranges over one byte are refused (exit code "
       "1). A range outside every region, in a region of type 3, or where FILE.hex places data is "
       "refused before anything is read (exit code 3)."},
      {"backup", 0, ovRequired, "BACKUP.hex",
       "With --keep (which needs it): the Intel HEX file the kept data is written to before the "
       "erase, whole or not at all, and synced to the disk; it holds exactly the kept bytes. A "
       "file already there is never replaced: it may hold the data of a download that did not "
       "finish (exit code 1). One that cannot be written ends the download before the erase (exit "
       "code 8). A download "
       "lost or interrupted after its erase says how to put the data back: "
       "application-loader-cli FILE.hex BACKUP.hex."},
      {"serial", 0, ovRequired, "ADDRESS:FORMAT",
       "Gives every board its own serial number, placed into the image from the device address "
       "ADDRESS on (0x hex or decimal) once the board's memory map has come, before the erase, "
       "and verified with the rest. FORMAT: le8, le16, le32, le64 (a little-endian integer of "
       "1, 2, 4 or 8 bytes) or dec:WIDTH, hex:WIDTH (WIDTH ASCII digits, upper-case for hex, "
       "zero padded). A number that does not fit its format is refused, never cut."},
      {"serial-start", 0, ovRequired, "N",
       "With --serial: the first number, in decimal (default 1); with --serial-file, the number "
       "a new counter file starts at."},
      {"serial-step", 0, ovRequired, "N",
       "With --serial: how much each board's number is above the one before, from 1 (default "
       "1)."},
      {"serial-file", 0, ovRequired, "FILE",
       "With --serial: FILE holds the next number as decimal text, and every loader that names "
       "it shares it (the sockets of --all, two loaders, two stations), under a lock on "
       "FILE.lock beside it; FILE is made with --serial-start when missing, and replaced whole "
       "at each change. A FILE that holds no number is refused before any device is touched. "
       "Without it the numbers live in the run only."},
      {"quiet", 'q', ovNone, "", "Prints only errors."},
      {"help", 'h', ovNone, "", "Shows this help and exits."},
      {"version", 'v', ovNone, "", "Shows the version and exits.", 'V'},
  };
  return options;
}

namespace {

// The refusals in ReadValues spell this limit out as 1000000, and the minimum below as 0.001, so
// number and text have to change together.
constexpr double MaxSeconds = 1e6;
// Below a millisecond no reply could ever come in time.
constexpr double MinTimeoutSeconds = 0.001;

using KindSet = unsigned;
// Each kind is one bit, at the position of its enumerator's value, so a RunKind value has to stay
// below the number of bits in unsigned. Membership is then a single AND with 1U << kind, which is
// how RefusedCombination asks.
constexpr KindSet Kinds(std::initializer_list<RunKind> kinds) {
  KindSet set = 0;
  for (const RunKind kind : kinds) set |= 1U << kind;
  return set;
}
// A new RunKind has to be added here by hand. Until it is, even --simulate, --json and --quiet are
// refused with it, since their rows in OptionUses are made from this set.
constexpr KindSet EveryKind =
    Kinds({rkDownload, rkList, rkCheck, rkInfo, rkVerify, rkRead, rkErase});
// The kinds that open a device and talk to it.
constexpr KindSet DeviceKinds = Kinds({rkDownload, rkInfo, rkVerify, rkRead, rkErase});

// The options that name what a run does; at most one of them. None: a download.
struct KindOption {
  // Without dashes, as ParsedCommandLine::IsSet looks it up; Dashed adds them for messages.
  const char* Name;
  RunKind Kind;
  // FILE.hex arguments it takes: 1 (--check), or none.
  bool TakesFile;
  // Said when an option that needs a device is given with it; empty: nothing more to say.
  const char* Why;
};
// A download has no row: ReadKind takes it when no row's option is set, KindOptionOf answers null
// for it and KindName falls back to "a download". --verify says false although it reads files,
// because its first file is the option's own value and ReadKind handles the ones after it
// separately.
const KindOption KindOptions[] = {
    {"list", rkList, false, "--list only lists the devices"},
    {"check", rkCheck, true, "--check touches no device"},
    {"info", rkInfo, false, ""},
    {"verify", rkVerify, false, ""},
    {"read", rkRead, false, ""},
    {"erase", rkErase, false, ""},
};

// Which runs each further option goes with. An option given to a run that would ignore it is
// refused, never dropped.
struct OptionUse {
  const char* Name;
  // At least one bit must be set. UseRefusal searches for the bit of a set that holds one kind,
  // and with an empty set that search would find nothing to stop at.
  KindSet GoesWith;
};
// Rows are tried from the top and the first misfit is the one reported. With --list --log a
// --trace b the answer is "--log goes with a download, not with --list.", and --trace is not
// mentioned until --log is gone.
const OptionUse OptionUses[] = {
    {"simulate", EveryKind},
    {"device", EveryKind & ~Kinds({rkCheck})},
    {"all", Kinds({rkDownload})},
    {"station", Kinds({rkDownload})},
    {"log", Kinds({rkDownload})},
    {"wait", DeviceKinds},
    {"timeout", DeviceKinds},
    {"trace", DeviceKinds},
    {"read-all", Kinds({rkRead})},
    {"watch", Kinds({rkDownload})},
    {"if-different", Kinds({rkDownload})},
    {"manifest", Kinds({rkDownload, rkCheck})},
    {"keep", Kinds({rkDownload})},
    {"backup", Kinds({rkDownload})},
    {"json", EveryKind},
    {"quiet", EveryKind},
    // --check places them as a download would, against each profile's map.
    {"patch", Kinds({rkDownload, rkCheck})},
    {"bin", Kinds({rkDownload, rkCheck})},
    {"serial", Kinds({rkDownload})},
    {"serial-start", Kinds({rkDownload})},
    {"serial-step", Kinds({rkDownload})},
    {"serial-file", Kinds({rkDownload})},
};

// The options a station file may not give, and those whose value is a file name (a relative
// one starts in the station file's folder; "FILE@ADDRESS" is joined the same way). The rest are
// given as on the command line.
const struct {
  // An option whose value names a file needs a row here. Without one StationKeyUseOf calls it a
  // plain value, and a relative name in a station file would not be taken from that file's folder.
  const char* Name;
  StationKeyUse Use;
} StationKeyUses[] = {
    {"config", suCommandLineOnly}, {"help", suCommandLineOnly}, {"version", suCommandLineOnly},
    {"simulate", suFileName},      {"log", suFileName},         {"trace", suFileName},
    {"verify", suFileName},        {"read", suFileName},        {"serial-file", suFileName},
    {"backup", suFileName},        {"manifest", suFileName},    {"bin", suFileName},
};

// Options that may be given more than once, each value its own.
const char* const RepeatableOptions[] = {"simulate", "patch", "bin", "keep"};

// Asked only about options that take a value; a flag given twice is harmless and never gets this
// far.
bool Repeatable(const std::string& name) {
  for (const char* repeatable : RepeatableOptions) {
    if (name == repeatable) return true;
  }
  return false;
}

// Options that each go with the run but not with each other.
struct OptionClash {
  // The pair has no direction: one row catches both orders on the command line, since
  // RefusedCombination just asks whether both are set. First merely comes first in the message.
  const char* First;
  const char* Second;
  const char* Why;
};
// Only pairs that each pass OptionUses on their own need a row. --all with --station has none,
// because the two work together: every socket then runs its own cycle.
const OptionClash OptionClashes[] = {
    {"all", "device", "--all takes every device"},
    {"all", "wait", "a station waits for the boards itself"},
    {"station", "wait", "a station waits for the boards itself"},
    {"all", "watch", "--watch follows the download to one device"},
    {"station", "watch", "--watch follows the download to one device"},
    {"manifest", "watch", "--watch loads each new version of FILE.hex, and a manifest names one"},
    {"serial", "watch", "--watch downloads to one board again and again"},
    // A backup is never replaced: one --backup holds the data of one board, once.
    {"keep", "all", "each board would need a backup of its own"},
    {"keep", "station", "each board would need a backup of its own"},
    {"keep", "watch", "each round would need a backup of its own"},
};

// Options that only go with another one.
struct OptionNeed {
  // The need runs one way, from Name to Needs. Options that need each other, like keep and backup,
  // take two rows, while --serial may stand without any of its counter options.
  const char* Name;
  const char* Needs;
  const char* Why;
};
const OptionNeed OptionNeeds[] = {
    {"keep", "backup", "the kept data must be safe on the disk before the erase"},
    {"backup", "keep", "it holds the kept data"},
    {"serial-start", "serial", "it is the first serial number"},
    {"serial-step", "serial", "it is the step between serial numbers"},
    {"serial-file", "serial", "it holds the next serial number"},
};

std::string Dashed(const std::string& name) {
  return "--" + name;
}

// How a refusal names a run: "--list", or "a download".
std::string KindName(RunKind kind) {
  for (const KindOption& option : KindOptions) {
    if (option.Kind == kind) return Dashed(option.Name);
  }
  return "a download";
}

// Null for a download, so callers have to check before they read the row.
const KindOption* KindOptionOf(RunKind kind) {
  for (const KindOption& option : KindOptions) {
    if (option.Kind == kind) return &option;
  }
  return nullptr;
}

// "--read-all goes with --read, not with --info.", "--trace does not go with --check: --check
// touches no device."
std::string UseRefusal(const OptionUse& use, RunKind given) {
  // Taking 1 from a number clears its lowest set bit and sets those below it, so the AND is zero
  // just when one bit was set: 0b100 & 0b011 is 0, but 0b101 & 0b100 is 0b100. An option with a
  // single home is better told where it belongs than where it does not.
  const bool single = (use.GoesWith & (use.GoesWith - 1)) == 0;
  if (single) {
    // The search climbs from rkDownload, so that has to be the lowest RunKind; a kind numbered
    // below it would never be found.
    RunKind only = rkDownload;
    while ((use.GoesWith & (1U << only)) == 0) only = static_cast<RunKind>(only + 1);
    // When the run is a plain download there is no option to blame, so the second half is dropped:
    // --read-all alone gives "--read-all goes with --read."
    return Dashed(use.Name) + " goes with " + KindName(only) +
           (given == rkDownload ? "" : ", not with " + KindName(given)) + ".";
  }
  // Kinds without a Why end the sentence early, as in "--manifest does not go with --info."
  const KindOption* kind = KindOptionOf(given);
  const std::string why = kind != nullptr ? kind->Why : "";
  return Dashed(use.Name) + " does not go with " + KindName(given) +
         (why.empty() ? "" : ": " + why) + ".";
}

// The run's kind and its files. Empty when they are fine.
std::string ReadKind(const ParsedCommandLine& parsed, RunOptions& options) {
  // Looks at every row even after a match, so that a second kind is noticed instead of being
  // silently outranked by its place in the table. With a station file this also catches list =
  // true in the file beside --info on the command line, as those are two different options and
  // neither replaces the other.
  const KindOption* chosen = nullptr;
  for (const KindOption& option : KindOptions) {
    if (!parsed.IsSet(option.Name)) continue;
    if (chosen != nullptr) {
      return "Only one of --list, --check, --info, --verify, --read and --erase, please.";
    }
    chosen = &option;
  }
  // Set before the files are looked at, because RefusedCombination is handed this value next.
  options.Kind = chosen != nullptr ? chosen->Kind : rkDownload;
  const size_t files = parsed.Files.size();
  if (chosen == nullptr || chosen->TakesFile) {
    // --manifest names the file itself; a first FILE.hex beside it must be that file.
    if (files == 0 && parsed.IsSet("manifest")) return {};
    // Reached by a download or --check with neither a file nor a manifest. With a manifest alone
    // the step above succeeds and leaves HexPaths empty, so code that uses HexPaths must be ready
    // for that.
    if (files == 0) return "No FILE.hex given.";
    options.HexPaths = parsed.Files;
    return {};
  }
  // What is left are the kinds that take no file argument, apart from --verify, whose further
  // files are optional.
  if (files == 0) return {};
  // --verify compares the device with its file and those after it, as a download places them.
  if (chosen->Kind == rkVerify) {
    options.HexPaths = parsed.Files;
    return {};
  }
  // --read already names a file of its own as its value, so the refusal says "no other FILE.hex"
  // there, while --info or --erase says "no FILE.hex".
  const bool hasOwnFile = chosen->Kind == rkRead;
  return Dashed(chosen->Name) + " takes no " + (hasOwnFile ? "other " : "") + "FILE.hex.";
}

// Every option the run would ignore, every pair that does not go together, every value but one
// of --simulate given twice. Empty when there is none.
std::string RefusedCombination(const ParsedCommandLine& parsed, RunKind kind) {
  // Checked first, since ValueOf later takes the last value of an option and would otherwise drop
  // the earlier ones without a word. Flags are left out: --quiet --quiet means the same as one.
  for (const OptionSpec& spec : ConsoleOptions()) {
    const auto given = parsed.Options.find(spec.Name);
    if (given != parsed.Options.end() && given->second.size() > 1 && spec.Value != ovNone &&
        !Repeatable(spec.Name)) {
      return "Only one " + Dashed(spec.Name) + ", please.";
    }
  }
  for (const OptionUse& use : OptionUses) {
    // For an option that passes here, the clashes and needs below can assume that it fits the run,
    // and only have to compare options with each other.
    if (parsed.IsSet(use.Name) && (use.GoesWith & (1U << kind)) == 0) return UseRefusal(use, kind);
  }
  for (const OptionClash& clash : OptionClashes) {
    if (parsed.IsSet(clash.First) && parsed.IsSet(clash.Second)) {
      return Dashed(clash.First) + " and " + Dashed(clash.Second) +
             " do not go together: " + clash.Why + ".";
    }
  }
  for (const OptionNeed& need : OptionNeeds) {
    if (parsed.IsSet(need.Name) && !parsed.IsSet(need.Needs)) {
      return Dashed(need.Name) + " needs " + Dashed(need.Needs) + ": " + need.Why + ".";
    }
  }
  return {};
}

// --keep START:END; none, with `error` set, when it is no range.
std::optional<KeptRange> ParseKeptRange(const std::string& text, std::string& error) {
  // The colon may be missing; both halves then stay empty and share the one refusal below, which
  // quotes the text as it was given.
  const size_t colon = text.find(':');
  const std::string_view given(text);
  const std::optional<uint32_t> start =
      colon == std::string::npos ? std::nullopt : ParseDeviceAddress(given.substr(0, colon));
  // END is not included: the last address is one below it.
  const std::optional<uint64_t> end =
      colon == std::string::npos
          ? std::nullopt
          : ParseBoundedNumber(given.substr(colon + 1), uint64_t{UINT32_MAX} + 1);
  if (!start || !end) {
    error = "--keep takes START:END, two device addresses in 0x hex or decimal, not '" + text +
            "'.";
    return std::nullopt;
  }
  // Equal ends are refused as well, since 0x200:0x200 holds no address. From here on a range has
  // at least one: 0x100:0x200 keeps 0x100 to 0x1ff, 256 addresses. The overlap test in ReadValues
  // builds on this.
  if (*end <= *start) {
    error = "--keep " + text + " keeps nothing: END is not included and must lie above START.";
    return std::nullopt;
  }
  return KeptRange{"--keep " + text, {*start, *end}};
}

// The value of an option that takes one; empty when it was not given.
std::string ValueOf(const ParsedCommandLine& parsed, const std::string& name) {
  // An option given with an empty value also yields an empty string. Where that differs from an
  // option not given, callers ask IsSet first or use GivenValueOf.
  const auto given = parsed.Options.find(name);
  return given == parsed.Options.end() ? std::string() : given->second.back();
}

// The value of an option that takes one; none when it was not given.
std::optional<std::string> GivenValueOf(const ParsedCommandLine& parsed, const std::string& name) {
  if (!parsed.IsSet(name)) return std::nullopt;
  return ValueOf(parsed, name);
}

// Takes both cases and returns none for any other character, so that ReadPatch can refuse the text
// instead of placing a wrong byte.
std::optional<uint8_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::string AddressRefusal(const std::string& option, const std::string& text) {
  return Dashed(option) + " takes a device address (0x and hex digits, or decimal, at most " +
         "0xffffffff), not '" + text + "'.";
}

// --patch ADDRESS=HEXBYTES. Empty when it reads.
std::string ReadPatch(const std::string& value, std::vector<PatchOption>& patches) {
  // The first '=' splits the value, so a second one lands among the digits and is refused there.
  const size_t equals = value.find('=');
  if (equals == std::string::npos) {
    return "--patch takes ADDRESS=HEXBYTES (--patch 0x7F00=DEADBEEF), not '" + value + "'.";
  }
  PatchOption patch;
  patch.AddressText = value.substr(0, equals);
  const std::optional<uint32_t> address = ParseDeviceAddress(patch.AddressText);
  if (!address) return AddressRefusal("patch", patch.AddressText);
  patch.DeviceAddress = *address;
  const std::string digits = value.substr(equals + 1);
  // Built before the checks because two of them end in it: a wrong count reports how many digits
  // came ("ABC" gives ", not 3 digits."), a wrong character quotes the digits themselves.
  const std::string refusal = "--patch " + patch.AddressText +
                              " takes an even number of hex digits, 1 to " +
                              std::to_string(MaxPatchBytes) + " bytes, after '='";
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() / 2 > MaxPatchBytes) {
    return refusal + (digits.empty() ? "." : ", not " + std::to_string(digits.size()) +
                                                 (digits.size() == 1 ? " digit." : " digits."));
  }
  // The count is known to be even here, so at + 1 stays inside the text. Two digits make a byte,
  // the first one the upper half: DEADBEEF becomes DE, AD, BE, EF, in the order written.
  for (size_t at = 0; at < digits.size(); at += 2) {
    const std::optional<uint8_t> high = HexDigit(digits[at]);
    const std::optional<uint8_t> low = HexDigit(digits[at + 1]);
    if (!high || !low) {
      std::string text = refusal;
      text += ", not '" + digits + "'.";
      return text;
    }
    patch.Bytes.push_back(static_cast<uint8_t>(*high << 4 | *low));
  }
  // Appended only once every digit has been read, so a refused patch leaves nothing of itself in
  // the list.
  patches.push_back(std::move(patch));
  return {};
}

// --bin FILE@ADDRESS; the last '@' ends the file's name, which may hold one too. Empty when it
// reads.
std::string ReadBin(const std::string& value, std::vector<BinOption>& bins) {
  const size_t at = value.rfind('@');
  if (at == std::string::npos || at == 0) {
    return "--bin takes FILE@ADDRESS (--bin boot.bin@0x1000), not '" + value + "'.";
  }
  const std::string addressText = value.substr(at + 1);
  const std::optional<uint32_t> address = ParseDeviceAddress(addressText);
  if (!address) return AddressRefusal("bin", addressText);
  bins.push_back({value.substr(0, at), *address});
  return {};
}

// --serial ADDRESS:FORMAT and its counter's options. Empty when they read.
std::string ReadSerial(const ParsedCommandLine& parsed, RunOptions& options) {
  // Leaving early drops no counter option: OptionNeeds has already refused --serial-start,
  // --serial-step and --serial-file without --serial.
  if (!parsed.IsSet("serial")) return {};
  const std::string text = ValueOf(parsed, "serial");
  // The first colon, because the format may hold one too: 4096:dec:6 splits into address 4096 and
  // format dec:6.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return "--serial takes ADDRESS:FORMAT (0x7F00:le32, 4096:dec:6), not '" + text + "'.";
  }
  SerialOptions serial;
  const std::string address = text.substr(0, colon);
  const std::optional<uint32_t> parsedAddress = ParseDeviceAddress(address);
  if (!parsedAddress) return AddressRefusal("serial", address);
  serial.Address = *parsedAddress;
  std::string error;
  const std::optional<SerialFormat> format = ParseSerialFormat(text.substr(colon + 1), error);
  if (!format) return "--serial: " + error + ".";
  serial.Format = *format;
  // Both counts read alike and differ only in their least value. A start of 0 is fine, but a step
  // of 0 would give every board the same number. The pointers lead into the local serial, and a
  // count that is not given keeps its default there.
  for (const auto& [name, field, least] :
       {std::tuple("serial-start", &serial.Start, uint64_t{0}),
        std::tuple("serial-step", &serial.Step, uint64_t{1})}) {
    if (!parsed.IsSet(name)) continue;
    const std::string value = ValueOf(parsed, name);
    const std::optional<uint64_t> count = ParseSerialCount(value);
    if (!count || *count < least) {
      return Dashed(name) + " takes a whole number from " + std::to_string(least) +
             " to 18446744073709551615 in decimal, not '" + value + "'.";
    }
    *field = *count;
  }
  if (parsed.IsSet("serial-file") && ValueOf(parsed, "serial-file").empty()) {
    return "--serial-file needs a file name.";
  }
  serial.CounterPath = GivenValueOf(parsed, "serial-file");
  // Checked only without a counter file. With one, the start matters just when the file is new,
  // and the next number comes from the file. Without one, le8 with --serial-start 300 is refused
  // here already, as one byte holds at most 255.
  if (!serial.CounterPath && serial.Start > serial.Format.Largest()) {
    return "--serial: the " + SerialTooLargeText(serial.Format, serial.Start) + ".";
  }
  options.Serial = serial;
  return {};
}

// The values, typed. Empty when they all read.
std::string ReadValues(const ParsedCommandLine& parsed, RunOptions& options) {
  if (parsed.IsSet("wait")) {
    const std::string limit = ValueOf(parsed, "wait");
    // An empty value means no limit. Text that does not read becomes -1, which no accepted limit
    // can be since the least is 0, and the check below turns it into the refusal.
    options.WaitSeconds = limit.empty() ? std::numeric_limits<double>::infinity()
                                        : ParseSeconds(limit, 0, MaxSeconds).value_or(-1);
    if (*options.WaitSeconds < 0) {
      return "--wait=SECONDS takes a number from 0 to 1000000, not '" + limit + "'.";
    }
  }
  if (parsed.IsSet("timeout")) {
    const std::string text = ValueOf(parsed, "timeout");
    const std::optional<double> timeout = ParseSeconds(text, MinTimeoutSeconds, MaxSeconds);
    if (!timeout) return "--timeout takes a number from 0.001 to 1000000, not '" + text + "'.";
    options.TimeoutSeconds = *timeout;
  }
  if (parsed.IsSet("device")) {
    std::string error;
    options.Device = ParseDeviceSelector(ValueOf(parsed, "device"), error);
    if (!options.Device) return error;
  }
  if (parsed.IsSet("keep")) {
    for (const std::string& text : parsed.Options.at("keep")) {
      std::string error;
      const std::optional<KeptRange> range = ParseKeptRange(text, error);
      if (!range) return error;
      // Refused here, not when the kept bytes are placed: by then the backup is written, and a
      // backup that exists refuses the next run.
      for (const KeptRange& earlier : options.Keep) {
        // Two ranges share addresses when the larger START lies below the smaller END. For
        // 0x100:0x200 and 0x180:0x280 that is 0x180 < 0x200, and 0x180 is the first shared
        // address, named in the message. 0x100:0x200 and 0x200:0x300 only touch: 0x200 < 0x200 is
        // false, and both are kept.
        const uint64_t start = std::max(earlier.Range.Start, range->Range.Start);
        if (start < std::min(earlier.Range.End, range->Range.End)) {
          return range->Source + " and " + earlier.Source + " both keep device address " +
                 DeviceAddressText(start) + ": give each byte to one --keep.";
        }
      }
      options.Keep.push_back(*range);
    }
  }
  // Has to come before the paths are stored, so that a path that is set in RunOptions is never an
  // empty name. --serial-file gets the same check in ReadSerial.
  for (const char* named : {"verify", "read", "trace", "log", "manifest", "backup"}) {
    if (parsed.IsSet(named) && ValueOf(parsed, named).empty()) {
      return Dashed(named) + " needs a file name.";
    }
  }
  options.VerifyPath = GivenValueOf(parsed, "verify");
  options.ReadPath = GivenValueOf(parsed, "read");
  options.TracePath = GivenValueOf(parsed, "trace");
  options.LogPath = GivenValueOf(parsed, "log");
  options.ManifestPath = GivenValueOf(parsed, "manifest");
  options.BackupPath = GivenValueOf(parsed, "backup");
  // An option that was not given holds no value and so never equals "-"; no IsSet is needed.
  if (options.BackupPath == "-") {
    return "--backup takes a file name: '-' (standard output) is for --read only.";
  }
  if (options.TracePath == "-") {
    return "--trace takes a file name: '-' (standard output) is for --read only.";
  }
  // Asks the parsed command line, since options.Json is not set until ParseRunOptions has passed
  // every check.
  if (options.ReadPath == "-" && parsed.IsSet("json")) {
    return "--read - and --json do not go together: standard output carries --json's events; "
           "give --read a file name.";
  }
  if (parsed.IsSet("patch")) {
    for (const std::string& value : parsed.Options.at("patch")) {
      if (std::string error = ReadPatch(value, options.Patches); !error.empty()) return error;
    }
  }
  if (parsed.IsSet("bin")) {
    for (const std::string& value : parsed.Options.at("bin")) {
      if (std::string error = ReadBin(value, options.Bins); !error.empty()) return error;
    }
  }
  if (parsed.IsSet("simulate")) {
    // One entry for each --simulate, in the order given. An entry without a value stands for the
    // default simulated device, so the number of entries is the number of devices asked for.
    for (const std::string& profile : parsed.Options.at("simulate")) {
      options.Profiles.push_back(profile.empty() ? std::nullopt : std::optional(profile));
    }
  }
  return ReadSerial(parsed, options);
}

// The station file's options under the command line's: an option the command line gives
// replaces the file's (all its values), FILE.hex arguments replace the file's files. The keys
// still the file's stay in `station.Lines`. Empty when the file reads.
std::string WithStationFile(ParsedCommandLine& parsed, StationArguments& station,
                            const std::string& path) {
  // Handed back through the reference even when reading fails, because ParseRunOptions looks at
  // station.Error to tell a fault of the file from a value the parser refused.
  station = ReadStationFile(path);
  if (station.Error) return *station.Error;
  std::vector<std::string> arguments{"station"};
  arguments.insert(arguments.end(), station.Arguments.begin(), station.Arguments.end());
  ParsedCommandLine merged = ParseCommandLine(arguments, ConsoleOptions());
  if (!merged.Error.empty()) return merged.Error;
  // The whole list is replaced, not extended: simulate = ["a.json", "b.json"] with
  // --simulate=c.json leaves c.json alone. Taking the name out of station.Lines keeps a later
  // refusal from blaming a line whose value is no longer in use. A flag that is true in the file
  // stays set, as the command line has no entry that could clear it.
  for (const auto& [name, values] : parsed.Options) {
    merged.Options[name] = values;
    station.Lines.erase(name);
  }
  if (!parsed.Files.empty()) {
    merged.Files = parsed.Files;
    station.Lines.erase(StationFileKey);
  }
  // Done last, so a station file that is refused leaves the command line's own options untouched.
  parsed = std::move(merged);
  return {};
}

}  // namespace

// Any name that is not in the table counts as a plain value, unknown names included; this function
// does not refuse them.
StationKeyUse StationKeyUseOf(const std::string& name) {
  for (const auto& key : StationKeyUses) {
    if (name == key.Name) return key.Use;
  }
  return suValue;
}

// In the order the files are combined: --verify a.hex b.hex gives a.hex, then b.hex. The file of
// --read is left out because it is written, not read. Empty for a run that takes its file from a
// manifest alone.
std::vector<std::string> RunOptions::ImagePaths() const {
  std::vector<std::string> paths;
  if (Kind == rkVerify && VerifyPath) paths.push_back(*VerifyPath);
  paths.insert(paths.end(), HexPaths.begin(), HexPaths.end());
  return paths;
}

// Callers have to look at Error before Options: after a refusal the options read up to then stay
// filled in, while flags such as All and Json have not been set yet.
ParsedRunOptions ParseRunOptions(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed = ParseCommandLine(arguments, ConsoleOptions());
  ParsedRunOptions result;
  RunOptions& options = result.Options;
  if (!parsed.Error.empty()) {
    result.Error = parsed.Error;
    return result;
  }
  options.Help = parsed.IsSet("help");
  options.Version = parsed.IsSet("version");
  // Leaves before the station file is opened and before any combination is checked, so --help
  // answers even beside --list --info. Only an error from the parser itself comes first.
  if (options.Help || options.Version) return result;
  // Declared outside the block because the refusals further down need its Lines too. It stays
  // empty without --config.
  StationArguments station;
  if (parsed.IsSet("config")) {
    const std::vector<std::string>& configs = parsed.Options.at("config");
    // Checked here and not left to RefusedCombination, which runs only after the station file has
    // been read.
    if (configs.size() > 1) {
      result.Error = "Only one --config, please.";
      return result;
    }
    options.ConfigPath = configs.front();
    if (options.ConfigPath->empty()) {
      result.Error = "--config needs a file name.";
      return result;
    }
    result.Error = WithStationFile(parsed, station, *options.ConfigPath);
    if (!result.Error.empty()) {
      // A value the parser refused is named by its key's line.
      const std::string& path = *options.ConfigPath;
      // When reading the file itself failed, its own message is used as it stands and no origin is
      // added.
      if (!station.Error) result.Error += StationOrigins(station, path, result.Error);
      return result;
    }
  }
  result.Error = ReadKind(parsed, options);
  if (result.Error.empty()) result.Error = RefusedCombination(parsed, options.Kind);
  if (result.Error.empty()) result.Error = ReadValues(parsed, options);
  if (!result.Error.empty()) {
    // By now station.Lines holds just the keys that the command line did not replace, so only
    // those can be named as the origin of a refusal.
    const std::string& path = options.ConfigPath.value_or("");
    if (options.ConfigPath) result.Error += StationOrigins(station, path, result.Error);
    return result;
  }
  options.All = parsed.IsSet("all");
  options.Station = parsed.IsSet("station");
  options.Watch = parsed.IsSet("watch");
  options.IfDifferent = parsed.IsSet("if-different");
  options.ReadAll = parsed.IsSet("read-all");
  options.Json = parsed.IsSet("json");
  options.Quiet = parsed.IsSet("quiet");
  return result;
}
