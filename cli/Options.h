#pragma once
// The options of application-loader-cli: the table --help is made from, the help text, and the
// options that do not go together.

#include <string>
#include <vector>

#include "core/startup/CommandLine.h"

// In the order --help lists them.
const std::vector<OptionSpec>& ConsoleOptions();

// The text of --help.
std::string ConsoleHelpText();

// Options that do not go together; empty when the line is fine.
std::string RefusedCombination(const ParsedCommandLine& parsed);
