#pragma once
// The hooks of a run that keep it honest: Ctrl-C watched on the loop, a trace or
// log that lost a line, and the file --verify reads looked at before the trace is made.

#include <chrono>
#include <optional>
#include <string>

#include "cli/ConsoleDownload.h"
#include "cli/ConsoleFrontEnd.h"
#include "cli/ConsoleOutput.h"
#include "cli/DeviceContents.h"
#include "core/form/EventLoop.h"

// A trace or log that lost a line: says "could not write FILE: reason" and returns the run's
// code, ecWriteFailed instead of a success.
int WriteFailed(ConsoleOutput& output, const std::string& path, const std::string& reason,
                int code);

// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT stop `download` where it is, so that it is still logged; nothing when the
// environment catches no signals (tests).
void WatchInterrupts(const ConsoleEnvironment& environment, EventLoop& loop,
                     ConsoleDownloadTask& download);

// --verify's file is read (once: into settings.Records) before the trace is made, as a
// download's is: ecHexFile, said, when it cannot be loaded; none when it can (or for another
// mode).
std::optional<int> RefuseUnreadableHex(ContentsSettings& settings, ConsoleOutput& output);
