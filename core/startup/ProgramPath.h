#pragma once
// Where the running program lies, for the files beside it (the help file).

#include <string>

// The program's own file path, as the system names it; `argv0` made absolute where the system
// cannot tell.
std::string CurrentProgramPath(const std::string& argv0);
