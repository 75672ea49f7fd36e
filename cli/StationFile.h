#pragma once
// A station file (--config FILE): TOML whose keys are the command line's long options, turned
// into the arguments the one option parser reads, so a file can set only what the command line
// could.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A station file reads at most this much: one is a few hundred bytes, and /dev/zero never ends.
constexpr size_t MaxStationFileBytes = size_t{1} << 20;

// The key that gives the input files (the command line's FILE.hex arguments).
inline constexpr const char* StationFileKey = "file";

struct StationArguments {
  // The options as the command line spells them ("--all", "--log=FOLDER/station.jsonl"), then
  // "--" and the input files, in the file's order; a relative file name is joined to the station
  // file's folder.
  std::vector<std::string> Arguments;
  // The line of each key, to say where a refused value came from.
  std::map<std::string, size_t> Lines;
  // "station.toml, line 3: unknown key 'bogus' ..."; none when the file reads.
  std::optional<std::string> Error;
};

// The station file's text; `path` names it in errors, and its folder is where relative names
// in it start.
StationArguments ParseStationFile(std::string_view text, const std::string& path);

// The file at `path`, read in bounded memory, then parsed.
StationArguments ReadStationFile(const std::string& path);

// " (all: station.toml, line 2)" for each key the file gave that `refusal` names ("--all",
// "FILE.hex" for the files); empty when it names none.
std::string StationOrigins(const StationArguments& station, const std::string& path,
                           const std::string& refusal);
