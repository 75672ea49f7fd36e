/*
 * Sorts a program's arguments into options and files by a table of option specs, and builds the
 * help text from the same table. Parsing is one pass from left to right, so files and options may
 * be mixed until "--" makes the rest files. It stops at the first mistake and returns with Error
 * set and whatever was collected before it, so callers need to look at Error first. Short and long
 * spellings are stored under the long name, which is the key for later lookups.
 */
#include "core/startup/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace {

const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, const std::string& name) {
  const auto found = std::find_if(specs.begin(), specs.end(),
                                  [&name](const OptionSpec& spec) { return spec.Name == name; });
  return found == specs.end() ? nullptr : &*found;
}

const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char letter) {
  const auto found = std::find_if(specs.begin(), specs.end(), [letter](const OptionSpec& spec) {
    return spec.Short == letter || spec.OtherShort == letter;
  });
  return found == specs.end() ? nullptr : &*found;
}

// `text` wrapped to lines of at most `width` characters, each after `indent`.
std::string Wrapped(const std::string& text, size_t indent, size_t width) {
  // Reading word by word drops the original spacing and line breaks.
  std::istringstream words(text);
  std::string out;
  std::string line;
  std::string word;
  while (words >> word) {
    // The 1 is the space before the word. A word longer than `width` is not split: it gets a line
    // of its own that runs over.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + '\n';
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + '\n';
  return out;
}

}  // namespace

std::optional<std::string> ParsedCommandLine::Value(const std::string& name) const {
  const auto found = Options.find(name);
  // A flag's stored empty string counts as no value here, so only IsSet tells an option given bare
  // from one not given.
  if (found == Options.end() || found->second.empty() || found->second.back().empty()) {
    return std::nullopt;
  }
  return found->second.back();
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                                   const std::vector<OptionSpec>& specs) {
  ParsedCommandLine parsed;
  bool filesOnly = false;
  for (size_t index = 1; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    // A lone "-" and an empty argument count as files. The size test also makes sure that
    // argument[1] exists for the checks below.
    if (filesOnly || argument == "-" || argument.size() < 2 || argument[0] != '-') {
      parsed.Files.push_back(argument);
      continue;
    }
    if (argument == "--") {
      filesOnly = true;
      continue;
    }
    if (argument[1] != '-') {
      // Short options, possibly several in one: "-qv".
      for (size_t i = 1; i < argument.size(); ++i) {
        const OptionSpec* spec = FindShort(specs, argument[i]);
        // Only flags work as letters: an option that takes a value, even an optional one, is
        // reported as unknown in its short form. In "-qv" with a bad v, q has already been stored.
        if (spec == nullptr || spec->Value != ovNone) {
          parsed.Error = "Unknown option '" + std::string(1, argument[i]) + "'.";
          return parsed;
        }
        parsed.Options[spec->Name].emplace_back();
      }
      continue;
    }
    const size_t equals = argument.find('=');
    // Splits at the first '=', so a value may itself contain one. For "--timeout=5" the '=' is at
    // 9, and 9 - 2 = 7 characters make the name; without one, npos takes the rest.
    const std::string name = argument.substr(2, equals == std::string::npos ? equals : equals - 2);
    const OptionSpec* spec = FindLong(specs, name);
    if (spec == nullptr) {
      parsed.Error = "Unknown option '" + name + "'.";
      return parsed;
    }
    std::string value;
    if (equals != std::string::npos) {
      if (spec->Value == ovNone) {
        parsed.Error = "Unexpected value after '--" + name + "'.";
        return parsed;
      }
      value = argument.substr(equals + 1);
      // "--wait=" is a value left out, not the option without one.
      if (value.empty()) {
        parsed.Error = "Missing value after '--" + name + "='.";
        return parsed;
      }
    } else if (spec->Value == ovRequired) {
      if (index + 1 >= arguments.size()) {
        parsed.Error = "Missing value after '--" + name + "'.";
        return parsed;
      }
      // The next argument is taken whatever it looks like, so "--timeout --list" makes "--list"
      // the value. Moving the index keeps it from being parsed again.
      value = arguments[++index];
    }
    // Repeated options add up in order. A flag, or an optional value left out, adds an empty
    // string.
    parsed.Options[name].push_back(value);
  }
  return parsed;
}

std::string OptionsHelp(const std::vector<OptionSpec>& specs) {
  std::string text;
  for (const OptionSpec& spec : specs) {
    std::string names = "  ";
    if (spec.Short != 0) names += std::string("-") + spec.Short + ", ";
    if (spec.OtherShort != 0) names += std::string("-") + spec.OtherShort + ", ";
    names += "--" + spec.Name;
    if (spec.Value == ovRequired) names += " " + spec.ValueName;
    if (spec.Value == ovOptional && !spec.ValueName.empty()) names += "[=" + spec.ValueName + "]";
    // The width does not count the indent, so help lines reach up to column 96.
    text += names + '\n' + Wrapped(spec.Help, 8, 88);
  }
  return text;
}

std::optional<double> ParseSeconds(const std::string& text, double min, double max) {
  double seconds = 0;
  // from_chars takes no sign, space or locale's decimal comma; it does take "inf" and "nan",
  // neither of which is a time.
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, seconds);
  // The whole text must be used up, so "5s" fails, and both bounds are allowed values. NaN
  // compares false with either bound, so the range test alone would let it through.
  if (error != std::errc() || stop != end || !std::isfinite(seconds) || seconds < min ||
      seconds > max) {
    return std::nullopt;
  }
  return seconds;
}
