// libFuzzer target of the station file (--config): any text is read into arguments or refused
// with its line, and what it reads into is only ever options the command line knows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/Options.h"
#include "cli/StationFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = "bench/station.toml";
  const StationArguments station = ParseStationFile(text, path);
  if (station.Error) {
    if (station.Error->rfind(path + ", line ", 0) != 0) __builtin_trap();
    return 0;
  }
  std::vector<std::string> arguments{"station"};
  arguments.insert(arguments.end(), station.Arguments.begin(), station.Arguments.end());
  const ParsedCommandLine parsed = ParseCommandLine(arguments, ConsoleOptions());
  // An empty value is the parser's to refuse; an option it does not know, never.
  if (!parsed.Error.empty() && parsed.Error.rfind("Missing value after", 0) != 0) __builtin_trap();
  for (const auto& [name, line] : station.Lines) {
    if (line == 0) __builtin_trap();
  }
  return 0;
}
