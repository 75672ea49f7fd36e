// The text of --help: the usage lines, the option table's entries, then what the options do
// together, the exit codes and the simulated device's profile.

#include "cli/Options.h"

namespace {

// Further forms on "  or:" lines, which help2man puts into the manual page's synopsis.
const char* const HelpUsage = R"(Usage: application-loader-cli [options] FILE.hex [FILE...]
  or:  application-loader-cli --device SELECTOR [options] FILE.hex [FILE...]
  or:  application-loader-cli --all [--station] [--log FILE] [options] FILE.hex [FILE...]
  or:  application-loader-cli --config STATION.toml [options] [FILE.hex...]
  or:  application-loader-cli --manifest FIRMWARE.json [options] [FILE.hex...]
  or:  application-loader-cli --serial ADDRESS:FORMAT [--serial-file FILE] [options] FILE.hex
  or:  application-loader-cli --check [--simulate=PROFILE.json]... FILE.hex [FILE...]
  or:  application-loader-cli --list [--simulate[=PROFILE.json]]...
  or:  application-loader-cli --info [options]
  or:  application-loader-cli --verify FILE.hex [FILE...] [options]
  or:  application-loader-cli --read OUT.hex [--read-all] [options]
  or:  application-loader-cli --erase [options]
  or:  application-loader-cli --watch [--if-different] [--json] [options] FILE.hex [FILE...]
  or:  application-loader-cli --keep START:END... --backup BACKUP.hex [options] FILE.hex [FILE...])";

// The raw string keeps its line breaks exactly as typed. The newline right after the opening
// parenthesis is therefore part of the text: together with the '\n' that ConsoleHelpText adds
// after the usage lines, it gives the blank line between the last "or:" form and this paragraph.
// The text must end with "Options:" and a newline, because the option entries are appended
// straight behind it. Moving the closing delimiter up to the end of that line would glue the first
// entry to the heading.
const char* const HelpDescription = R"(
Loads an application image (Intel HEX) into a MIRELTA device through its USB HID bootloader:
erase, program, verify; the same download as the window's.

Options:
)";

const char* const HelpEpilogue = R"(
Arguments:
  FILE.hex [FILE...]
        The Intel HEX file to load, and further files (Intel HEX or ELF) placed into the same
        image.

Several files: application-loader-cli A.hex B.hex ... places every file into the one image
that a download programs. A file that begins with the ELF magic, whatever its name, is read as an
ELF file: its loadable segments that hold bytes, at their physical addresses, taken as a HEX
file's addresses; a build without libelf (Windows) refuses ELF files. Two files that place one
byte are refused (exit code 3) before any device is opened, naming both files and the lowest such
address; one file given twice, under any name, is refused (exit code 1). --check, --verify and
--if-different take the combination, --watch reads all the files anew for every round, the log
names each file with its size and SHA-256, and --json's "files" event names them before any
device. A backup is put back with application-loader-cli FILE.hex BACKUP.hex.

Progress goes to standard error: one line per phase (Erase, Program, Verify) with its bar and
percentage, redrawn in place on a terminal; on a pipe or in a file, a plain line when the bar
appears and at every further 10 %. "Erase Complete", "Program Complete" and "Verify Complete"
follow as lines. Every error is a line "error: <text>" with the window's text. The program phase
starts on the one-second tick after the erase, as in the window.

The HEX file is read once before the device is looked for, so a broken file never reaches the
device. Without --device or --all a download touches only the first bootloader found, as the
window does.

Benches:
  Every device has a selector that keeps naming it: usb:LOCATION, the bus and port chain as
  the kernel names it (usb:1-1.4), so the same socket of a bench always has the same name; a
  device with no known location is named by serial:TEXT, else by its path. --list shows them.
  A selector that matches nothing ends with exit code 2 and a line naming what was looked for
  and what is attached.
  --all downloads to every device at once, each on a thread of its own with its own form; the
  file is read once. A terminal shows one line per device, redrawn in place; on a pipe each line
  names its device ("usb:1-2: Program  [###...]  10%"). At the end a table on standard output:
  device, result text, exit code, seconds. Exit code 0 when every device verified, otherwise 7
  ("one or more devices failed") with each device's own code in the table.
  --station waits for a board, downloads, prints a PASS or FAIL line (with the bell on a
  terminal), waits until the board is removed and starts over. With --all every socket runs its
  own cycle; without it one board at a time (the one --device names, if given). The first
  Ctrl-C (SIGINT; SIGTERM, SIGHUP and SIGQUIT alike) lets running downloads finish, then
  prints "Passed: N, failed: M" on standard output and ends with 0 when none failed, else 7; a
  second Ctrl-C stops at once and names each device left mid-download.
  --log FILE appends one JSON object per download, one line each: start and end (UTC, ISO
  8601), path, location, serial, hardwareId, files (path, size and sha256 of each file placed),
  with one file also hexFile, hexSize, hexSha256, binFiles (only with --bin:
  file, address, size, sha256 of each), regions (type, start, length and bytesPlaced of each
  region of the device's map), programReports, phaseSeconds (query, erase, program, verify),
  boardSerial (with --serial), result, interruptedIn (only when a signal stopped the download:
  the phase it was in), backup (with --keep, once the kept data is written to it), exitCode
  and, with --manifest, manifest (file, product,
  version). A line is written whole, then synced to the disk; loaders appending to one log at
  once never mix their lines. A log that cannot be opened is a usage error before any device is
  touched.
  One loader per device: a download locks its device (an advisory lock on the hidraw node)
  before its first report and keeps it to the end. A second loader, window or command line,
  finds it locked, writes nothing and ends with exit code 2 and "The device is in use by
  another loader."

  A bench of four sockets that programs boards all day and keeps a record:
    application-loader-cli --all --station --log bench.jsonl firmware.hex

Station files:
  A station file (--config FILE) holds the options of a run, in TOML: one key per option, named
  as the long option without its dashes; true sets a flag (false leaves it out), a value is text
  or a number, an option given more than once is a list (simulate = ["a.json", "b.json"]), and
  file = "firmware.hex" (or a list) gives FILE.hex. A relative file name in it starts in the
  station file's folder, so a service finds its files wherever it is started. The command line
  wins: an option it gives replaces the file's (a list replaces the file's whole list), FILE.hex
  arguments replace file, and a flag the file sets cannot be turned off there (leave it out of
  the file). The file's options go through the command line's checks, so the file cannot set
  what the command line would refuse, and such a refusal names the key's line:
    error: --all goes with a download, not with --list. (all: bench.toml, line 1)
  An unknown key, a table ([section]), config, help or version in the file, or broken TOML, is
  refused with its line; a station file past 1 MiB is not read. Each ends with exit code 1
  before any device is touched. The bench above as a station file, bench.toml, holds four lines:
  all = true, station = true, log = "bench.jsonl" and file = "firmware.hex";
  application-loader-cli --config bench.toml runs it, and with --log today.jsonl it logs there. On
  Windows a path in a station file is written in single quotes ('C:\bench\firmware.hex', a TOML
  literal string) or with doubled backslashes. The station file is an input of the run, read once
  when it starts: no output may be written over it.

--manifest FIRMWARE.json reads the manifest the web update page reads: at most 64 KiB, the
fields and rules of firmware-manifest.schema.json, a field it does not name refused. The file it
names lies in the manifest's folder or below it: a name that is absolute, has an empty, "." or
".." part, a part that ends in a dot or a space or is named as a Windows device (CON, NUL,
COM1, ...), or holds \ : % ? # * " < > | or a control character is refused, by the page too.
With several input files the first is the manifest's, its SHA-256 checked; the others are
placed beside it as given. The manifest's line (product, version, file) comes before the
download; with --all and --station every board's map is checked. --check checks the file's SHA-256 and, with
--simulate=PROFILE.json, each profile's map against the manifest's.

Serial numbers:
  --serial ADDRESS:FORMAT gives each board its own number, taken when the board's memory map has
  come and placed into the image from ADDRESS on, as a HEX file's data for that device address
  would be; it is programmed and verified with the rest (the verify also reads back every block
  the number touches). An address outside every region a download programs, or over a byte
  FILE.hex places, fails the board before the erase (exit code 3). The number is reserved at
  once, under the counter's lock: no two boards, sockets or loaders get the same one. A board
  that fails before its program phase gives its number back when the counter still stands just
  past it, so the next board gets it; when a later number was taken meanwhile the number is
  skipped. A board that fails once its program phase has begun may hold the number, so it is
  never given back. The board's log line, its --json result and its FAIL line say which. A number too large for its
  format, or a counter file that cannot be written, fails the board before the erase (outcome
  serial_refused, exit code 1); a counter file that holds no number, or a first number too large
  for its format, is a usage error before any device is touched. A counter file that goes away
  during the run is not started again: the next board fails (serial_refused). The log's and the
  --json result's boardSerial holds value, text (as placed: "000042"), used, and for a number
  not used givenBack (true: given back; false: skipped), onFailedBoard (true: not given back,
  as the failed board may hold it) and, when it could not be given back, error. A station's PASS and FAIL lines and --all's table name the number.

--info, --verify and --read never erase or program. They find the device, wait for it (--wait),
give up after --timeout and write --trace as a download does; --verify shows a Verify bar and
"Verify Complete", --read a Read bar and "Read Complete". A device that goes away meanwhile ends
them with "Lost the device while reading it." and exit code 5; --read then leaves no OUT.hex
behind and an earlier OUT.hex as it was. With two bytes per address unit, OUT.hex holds the six
bytes of address 0x1400 at file addresses 0 to 5, where the loader takes them from.

--json writes one JSON object per line to standard output and nothing else: "files" (the files
read, before any device), "device" (found and opened), "map", "phase" (start and end of query, erase, program, verify), "progress" (done of
total reports, at most about ten a second per device), "result" (code, outcome, text, seconds)
and, with --watch, "round"; with --manifest a "manifest" event (product, version, file,
sha256) comes first. Each has "v": 1, "event", "time" (UTC, ISO 8601 with milliseconds)
and, where a device is known, its location, serial and path. --list, --check, --info, --verify
and --read end with a "result" too; with --all the lines of the devices interleave, each line
whole. A usage error (exit code 1 before anything starts) writes no event.
--watch downloads, then waits: when FILE.hex changes and its size and time have stayed the same
for a moment (or it was replaced by a rename), or when the device comes back, it downloads
again. A FILE.hex that cannot be read, or has no end-of-file record yet, is reported and the next
change is waited for. With no device attached it waits for one. One line per round on standard
error: the time, the round, what started it and the result. Ctrl-C ends it with the last
round's exit code.
--if-different reads the device back first, without erasing; a device that already holds the
image ends the run with 0, "FILE.hex is already on the device." and outcome "unchanged". With
--watch each round does the same, and with --all and --station each device.
--patch ADDRESS=HEXBYTES and --bin FILE@ADDRESS place bytes into the image besides FILE.hex, each
from a device address (0x7F00 or 32512, as the memory map counts addresses), where FILE.hex's
data for that address would land; both may be given several times, and go with a download,
--all, --station, --watch, --if-different and --check (which places them against each profile's
map). The verify reads back every block they touch, in any region, after its own sweep of the
first region. A --bin file is an input like FILE.hex, read once. For a board revision at the end
of the first region and a calibration table in a second one:
    application-loader-cli --patch 0x7FFE=0102 --bin calibration.bin@0x20000 firmware.hex
Three read-backs answer three questions. The verify phase of a download reads the first region:
its first block and the blocks where FILE.hex holds data, just programmed. --verify asks whether
the file's data is on the device: it reads the blocks where FILE.hex holds data, in every region
but those of type 3. --if-different asks whether the device equals what a download would leave:
it reads every block of every region but those of type 3, blank ones too. A device holding data
where FILE.hex is blank passes --verify ("Verify Complete") and is programmed by --if-different;
both are right.
--keep START:END --backup BACKUP.hex keeps data that the erase would wipe (calibration,
settings, a key). Once the device has sent its memory map and FILE.hex is placed, every range is
checked: one with an address outside every region or in a region of type 3, or one over data
that FILE.hex places, is refused (exit code 3), with nothing read and nothing erased. Then the
blocks of the ranges are read back, in the download's own session and under its lock, and
BACKUP.hex is written: exactly the kept bytes, at HEX byte address = device address x bytes per
address unit, in a file beside it that is synced, then given its name, and its folder synced; a
BACKUP.hex already there is never replaced (exit code 1), since it may be the only copy of a
board's data. Only then is the device erased; the kept bytes are programmed with FILE.hex, and
the verify reads their blocks back too. A download lost, failed or interrupted after the erase
ends with a line that says where the data is and how to put it back: application-loader-cli
FILE.hex BACKUP.hex. --keep goes with a download to one device, not with --all, --station or
--watch: each board, and each round, would need a backup of its own.
For a calibration table in the last 256 units of the first region:
    application-loader-cli --keep 0x7F00:0x8000 --backup board-17-cal.hex firmware.hex

Without a profile, --simulate gives the default simulated device: 56 bytes per packet, one
byte per address unit, regions 0x1000 (0x7000 units, type 1) and 0x300000 (14 units, type 3),
3 s to erase, 1 ms per report. With one --simulate its path is sim:bootloader; with several,
sim:bootloader1, sim:bootloader2, ... at usb:1-1, usb:1-2, ... with serials SIM0001,
SIM0002, ... unless a profile gives its own. A profile is a JSON object; every field may be
left out:
  bytesPerPacket, bytesPerAddress  0 to 255
  regions                 up to 4 objects {"type": 0-255, "start": ADDRESS, "length": UNITS};
                          numbers, or strings in decimal or "0x" hex
  eraseMs, reportMs       milliseconds the erase keeps the device busy; per report on the link
  disconnectAfterReports  the device drops off after that many reports (written and read)
  silentAfterReports      the device stops answering after that many reports
  failWritesAfterReports  every report written after that many reports fails
  corruptReadBackAt       a device address whose read-back returns wrong data
  shortReads              every read returns only that many bytes (1 to 64)
  contents                a HEX file (its path relative to the profile) whose image, read as a
                          download reads it, the device holds from the start
  location, serial        where the device sits ("1-1.4") and its serial number ("" for none)
  appearMs                the device is attached that long after the start (default 0)
  presentMs, absentMs     then stays that long, is removed for absentMs, comes back, and so on

Exit codes:
  0  the download was verified (--list: a device was listed; --check: the file was read;
     --info: the map was shown; --verify: the device holds the image; --read: OUT.hex written;
     --erase: the device was erased)
  1  usage error: unknown option, missing or extra FILE.hex, a bad number, a profile refused
     (also one past 1 MiB), a station file refused,
     a trace file, a log, an OUT.hex or a --backup file that cannot be written (or a --backup
     that exists already), options that do not go together
     or that the run would not use (--trace with --list), a value given twice; a --serial-file
     that holds no number; a board whose serial number does not fit its format or whose
     counter cannot be written (serial_refused, before the erase)
  2  device not found, or found but not openable (--list: none found); nothing matches
     --device; the device is in use by another loader
  3  HEX file error: cannot open (the file's name and the system's reason follow), bad line
     (1), checksum error (2); a file that places no byte in a region that a download programs
     (a region whose type is not 3), refused after the query and before the erase (download,
     --all, --station, --verify); an input that goes on past 64 MiB of text, that changed
     while it was read and again when read once more (saved meanwhile), or that ends without
     its end-of-file record (cut off while being written); a --manifest that cannot be read or
     breaks a rule of its schema, or a FILE.hex whose SHA-256 is not the manifest's, both
     before any device is opened; a --bin file that cannot be read, is empty or is no regular
     file; a --patch or --bin byte outside every region, in a type-3 region, or on a byte
     FILE.hex or another of them places, refused after the query and before the erase (outcome
     "addition_refused"); a --keep range outside every region, in a type-3 region or over data
     FILE.hex places (after the query, before anything is read back)
  4  "Download Verify Fail": the read-back differs from the image (also --verify)
  5  the device was lost during the download or the read (a report it did not take ends the
     download at once, in the phase that wrote it), a reply did not come within --timeout, the
     device sent a report shorter than a whole one, or (--info, --verify, --read) a reply did
     not answer its request
  6  the device reported a memory map the loader cannot use, or the image buffers for it
     cannot be allocated; a device whose memory map is not the one --manifest names, refused
     after the query and before the erase
  7  --all, --station: one or more devices failed (each device's own code is in the table)
  8  a trace or a log line could not be written in full: "could not write FILE: reason";
     the download (or a station's current download) ended first, a station then stops; a
     download that failed keeps its own code. With --json, standard output that cannot be
     written ends the run the same way. With several devices, a device whose own trace
     cannot be created is not touched and ends with 8 (the run with 7). --backup's file that
     cannot be written once the kept data is read ends the download before the erase, with 8
  129, 130, 131, 143
     stopped by a signal: SIGHUP (129: the terminal was closed), Ctrl-C (SIGINT, 130), SIGQUIT
     (131) or SIGTERM (143); every mode then ends with its --json result; during a download the
     log line says "interrupted" and the phase; the device is left as it is (erased or half
     programmed): download again. Windows has no SIGHUP or SIGQUIT

A trace, a log, a --serial-file (or its FILE.lock and FILE.tmp beside it) or OUT.hex that is
the same file as FILE.hex, a profile or another output is a usage error (exit code 1), whatever
the spelling: hard links, symbolic links (also to a file that does not exist yet) and, beside
--json or --read -, every name of standard output
(/dev/stdout, /dev/fd/1, /proc/self/fd/1). With --all or --station no input or output may be
named like a trace of one device, nor may a link under such a name lead to one. The trace is
created only once FILE.hex has been read; a HEX file saved while it is read is read once more,
and the log's SHA-256 is of the bytes loaded. --check with several --simulate checks the file
against each profile's map, a summary each; the run ends with the worst of them. A closed pipe on standard output or error never stops a download. Control characters
in names and texts are shown as \xNN.
)";

}  // namespace

// Joins the four parts in reading order and returns them as a new string; printing is left to the
// caller. The option entries are produced from the table that ConsoleOptions() gives, at the time
// of the call, so they follow that table without an edit here. The usage forms and the epilogue
// don't: a new option that deserves an "or:" line, goes together with others in a special way or
// brings its own exit code needs its sentences added to the literals above.
std::string ConsoleHelpText() {
  // The first operand has to be a std::string. HelpUsage is a const char*, so HelpUsage + '\n'
  // would be pointer arithmetic, moving ten characters into the text instead of appending a line
  // end. With the string in front, each further + appends. HelpUsage ends without a newline, so
  // the '\n' closes its last line. HelpEpilogue starts with a newline of its own, which makes a
  // blank line before "Arguments:" as long as the text from OptionsHelp ends its last line.
  return std::string(HelpUsage) + '\n' + HelpDescription + OptionsHelp(ConsoleOptions()) +
         HelpEpilogue;
}
