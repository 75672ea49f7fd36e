#pragma once
// Ctrl-C, SIGTERM, SIGHUP, SIGQUIT and closed pipes in application-loader-cli. A download that
// is stopped still leaves its record; a closed pipe for the progress never stops a download; a
// file half written is not left behind.

#include <atomic>
#include <string>
#include <vector>

#include "core/run/RunOutcome.h"

// A closed pipe on standard output or error then shows as a failed write (EPIPE), which the
// streams take as "stop drawing", instead of ending the program. No-op on Windows.
void IgnoreBrokenPipes();

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT only count (Windows has the first two only);
// returns the count, which the event loop reads.
const std::atomic<int>* CountInterrupts();

// The exit code of a run stopped by the last signal counted: 128 + its number (129 for SIGHUP,
// 130 for SIGINT, 131 for SIGQUIT, 143 for SIGTERM); 130 when none was counted.
int InterruptExitCode();
// The same as an outcome.
RunOutcome InterruptOutcome();
// The outcome of a run stopped with exit code `code` (one of those above).
RunOutcome InterruptOutcomeOf(int code);

// Until KeepOnInterrupt: the signals above remove `paths` (at most 8) and then end the program
// as the signal does. For files that must not outlive an interrupted run, for no longer than
// they are written. KeepOnInterrupt goes back to counting, if CountInterrupts was called.
void RemoveOnInterrupt(const std::vector<std::string>& paths);
void KeepOnInterrupt();
