#include "cli/StationFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <tuple>

// toml++ 3.3 asserts what its parser then checks itself: "[" and a line's end make a debug build
// abort in an assertion, and a release build by clang assume what is false. Without the
// assertions the parser's own check refuses such a file, as a release build by GCC does.
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT(expr) static_cast<void>(0)
#define TOML_ASSERT_ASSUME(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include "cli/Options.h"

namespace {

namespace fs = std::filesystem;

// How a refusal names what a key was given.
std::string WhatItIs(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::string:
      return "text";
    case toml::node_type::integer:
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date and time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// The command line's text for a value: text as it is, a number in decimal; none for anything
// else.
std::optional<std::string> TextOf(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* integer = node.as_integer()) return std::to_string(integer->get());
  if (const auto* real = node.as_floating_point()) {
    std::array<char, 64> digits{};
    const auto [end, error] =
        std::to_chars(digits.data(), digits.data() + digits.size(), real->get());
    if (error != std::errc()) return std::nullopt;
    return std::string(digits.data(), end);
  }
  return std::nullopt;
}

// `name` as the command line would reach it from where the station file lies: a relative name
// starts in the file's folder; "-" (standard output) stays what it is.
std::string InFolder(const fs::path& folder, const std::string& name) {
  const fs::path path(name);
  // "\\x" on Windows is absolute but for its drive: kept as the command line would read it.
  if (folder.empty() || name.empty() || name == "-" || path.is_absolute() ||
      path.has_root_directory()) {
    return name;
  }
  return (folder / path).string();
}

// The station file being turned into arguments, one key after another.
class StationReader {
 public:
  StationReader(const std::string& path, StationArguments& station)
      : Folder(fs::path(path).parent_path()), Station(station) {}

  // Empty when the key's value became arguments; otherwise why not.
  std::string Read(const std::string& key, const toml::node& value, size_t line) {
    Station.Lines[key] = line;
    if (value.is_table()) {
      return "'" + key + "' is a table: a station file's options are keys at its top, not " +
             "[sections] or { } tables.";
    }
    if (key == StationFileKey) return ReadFiles(value);
    const auto& options = ConsoleOptions();
    const auto spec = std::find_if(options.begin(), options.end(),
                                   [&key](const OptionSpec& option) { return option.Name == key; });
    if (spec == options.end()) {
      return "unknown key '" + key + "': a key is a long option of the command line without " +
             "its dashes (log = \"station.jsonl\"), or " + StationFileKey + " for FILE.hex.";
    }
    const StationKeyUse use = StationKeyUseOf(key);
    if (use == suCommandLineOnly) {
      return "--" + key + " belongs on the command line, not in a station file.";
    }
    if (spec->Value == ovNone) return ReadFlag(key, value);
    if (const auto* list = value.as_array()) {
      for (const toml::node& element : *list) {
        if (std::string refused = ReadValue(*spec, use, element, true); !refused.empty()) {
          return refused;
        }
      }
      return {};
    }
    return ReadValue(*spec, use, value, false);
  }

  // The options, then the files after "--": a file named "-x.hex" stays a file.
  void Finish() {
    Station.Arguments.emplace_back("--");
    Station.Arguments.insert(Station.Arguments.end(), Files.begin(), Files.end());
  }

 private:
  std::string ReadFlag(const std::string& key, const toml::node& value) {
    const auto* flag = value.as_boolean();
    if (flag == nullptr) return key + " takes true or false, not " + WhatItIs(value) + ".";
    if (flag->get()) Station.Arguments.push_back("--" + key);
    return {};
  }

  std::string ReadValue(const OptionSpec& spec, StationKeyUse use, const toml::node& value,
                        bool inList) {
    if (const auto* flag = value.as_boolean()) {
      // true: the option without its value, as "--wait" and "--simulate" are given.
      if (spec.Value == ovOptional && flag->get()) {
        Station.Arguments.push_back("--" + spec.Name);
        return {};
      }
      if (spec.Value == ovOptional && !inList) return {};
      return spec.Name + " takes " + (spec.Value == ovOptional ? "true, " : "") +
             "text or a number" + (inList ? "" : ", or a list of them") + ", not " +
             WhatItIs(value) + ".";
    }
    const std::optional<std::string> text = TextOf(value);
    if (!text) {
      return spec.Name + " takes text or a number" + (inList ? "" : ", or a list of them") +
             ", not " + WhatItIs(value) + ".";
    }
    if (std::string refused = Unspeakable(spec.Name, *text); !refused.empty()) return refused;
    Station.Arguments.push_back("--" + spec.Name + "=" +
                                (use == suFileName ? InFolder(Folder, *text) : *text));
    return {};
  }

  std::string ReadFiles(const toml::node& value) {
    std::vector<const toml::node*> names;
    if (const auto* list = value.as_array()) {
      for (const toml::node& element : *list) names.push_back(&element);
    } else {
      names.push_back(&value);
    }
    for (const toml::node* name : names) {
      const auto* text = name->as_string();
      if (text == nullptr) {
        return std::string(StationFileKey) + " takes a file name or a list of them, not " +
               WhatItIs(*name) + ".";
      }
      if (std::string refused = Unspeakable(StationFileKey, text->get()); !refused.empty()) {
        return refused;
      }
      Files.push_back(InFolder(Folder, text->get()));
    }
    return {};
  }

  // No command line can carry a NUL character; a file may not either.
  static std::string Unspeakable(const std::string& key, const std::string& text) {
    if (text.find('\0') == std::string::npos) return {};
    return key + ": a value with a NUL character (\\u0000) is none the command line could give.";
  }

  fs::path Folder;
  StationArguments& Station;
  std::vector<std::string> Files;
};

std::string Located(const std::string& path, size_t line, const std::string& text) {
  return path + ", line " + std::to_string(line) + ": " + text;
}

}  // namespace

StationArguments ParseStationFile(std::string_view text, const std::string& path) {
  StationArguments station;
  toml::table table;
  try {
    table = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    const toml::source_position where = error.source().begin;
    station.Error = Located(path, where.line,
                            "not TOML (column " + std::to_string(where.column) +
                                "): " + std::string(error.description()));
    return station;
  }
  // In the file's order, so the first fault named is the first one in the file.
  std::vector<std::tuple<size_t, size_t, std::string, const toml::node*>> keys;
  for (const auto& [key, value] : table) {
    const toml::source_position where = key.source().begin;
    keys.emplace_back(where.line, where.column, std::string(key.str()), &value);
  }
  std::sort(keys.begin(), keys.end(), [](const auto& first, const auto& second) {
    return std::tie(std::get<0>(first), std::get<1>(first)) <
           std::tie(std::get<0>(second), std::get<1>(second));
  });
  StationReader reader(path, station);
  for (const auto& [line, column, key, value] : keys) {
    if (std::string refused = reader.Read(key, *value, line); !refused.empty()) {
      station.Error = Located(path, line, refused);
      return station;
    }
  }
  reader.Finish();
  return station;
}

StationArguments ReadStationFile(const std::string& path) {
  StationArguments station;
  std::error_code error;
  if (fs::is_directory(path, error)) {
    station.Error = "cannot read the station file " + path + ": it is a folder.";
    return station;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    station.Error = "cannot read the station file " + path + ": " + std::strerror(errno) + ".";
    return station;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() <= MaxStationFileBytes && file.read(chunk.data(), chunk.size()).gcount() > 0) {
    text.append(chunk.data(), static_cast<size_t>(file.gcount()));
  }
  if (text.size() > MaxStationFileBytes) {
    station.Error = path + " goes on past " + std::to_string(MaxStationFileBytes >> 20) +
                    " MiB, more than any station file holds: not read.";
    return station;
  }
  return ParseStationFile(text, path);
}

std::string StationOrigins(const StationArguments& station, const std::string& path,
                           const std::string& refusal) {
  std::vector<std::pair<size_t, std::string>> named;
  for (const auto& [key, line] : station.Lines) {
    const std::string token = key == StationFileKey ? "FILE.hex" : "--" + key;
    for (size_t at = refusal.find(token); at != std::string::npos;
         at = refusal.find(token, at + 1)) {
      const size_t end = at + token.size();
      // "--read" is not named by "--read-all".
      const bool whole =
          end == refusal.size() ||
          !(std::isalnum(static_cast<unsigned char>(refusal[end])) != 0 || refusal[end] == '-');
      if (whole) {
        named.emplace_back(line, key);
        break;
      }
    }
  }
  if (named.empty()) return {};
  std::sort(named.begin(), named.end());
  std::string origins;
  for (const auto& [line, key] : named) {
    origins += origins.empty() ? " (" : "; ";
    origins.append(key).append(": ").append(path).append(", line ").append(std::to_string(line));
  }
  return origins + ")";
}
