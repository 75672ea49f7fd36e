#pragma once
// The command line of both programs: options in the GNU style ("--name", "--name=VALUE",
// "--name VALUE" where a value is required, "-q"), then the files. Plain C++, so the
// command-line loader needs no library for it.

#include <map>
#include <optional>
#include <string>
#include <vector>

enum OptionValue {
  ovNone,      // a flag: "--list"
  ovRequired,  // "--timeout SECONDS" or "--timeout=SECONDS"
  ovOptional,  // "--wait" or "--wait=SECONDS", never the next argument
};

struct OptionSpec {
  std::string Name;  // without the dashes
  char Short = 0;    // 0: none
  OptionValue Value = ovNone;
  std::string ValueName;  // for the help: "SECONDS"
  std::string Help;
  // A second letter for the same option (-V beside -v, as other loaders spell it); 0: none.
  char OtherShort = 0;
};

struct ParsedCommandLine {
  // Each option given, with the values in the order given (an empty string for none).
  std::map<std::string, std::vector<std::string>> Options;
  std::vector<std::string> Files;
  // Empty when the line parsed: "Unknown option 'bogus'.", "Missing value after '--timeout'."
  std::string Error;

  bool IsSet(const std::string& name) const { return Options.count(name) > 0; }
  // The last value given to `name`; none when it was not given, or given without a value.
  std::optional<std::string> Value(const std::string& name) const;
};

// Parses `arguments` (the program name first). Arguments after "--" are files.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                                   const std::vector<OptionSpec>& specs);

// The options part of a --help text: one entry per option, its description wrapped below it.
std::string OptionsHelp(const std::vector<OptionSpec>& specs);

// A number of seconds as an option gives it: a decimal number, fractions allowed, from `min` to
// `max`. None when the text is anything else.
std::optional<double> ParseSeconds(const std::string& text, double min, double max);
