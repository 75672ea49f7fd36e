#pragma once
// A built program started as a script starts it: its arguments, its folder, its exit code and
// what it wrote on its standard output and error (pipes). On Linux through QProcess (needs a
// QCoreApplication), where it can also be stopped by a signal once its standard error shows a
// marker; on Windows through CreateProcess (ProgramRunnerWindows.h).

#include <functional>
#include <string>
#include <vector>

struct ProgramRun {
  // The exit code; -1 when it did not end in time (or did not start), -2 when a signal ended it.
  int Code = -1;
  std::string Out;
  std::string Err;
  // From the signal to the end (Stop only).
  double SecondsToEnd = 0;
  bool MarkerSeen = false;
};

struct ProgramStart {
  std::string Program;
  std::vector<std::string> Arguments;
  std::string Folder;  // empty: the test's own
  // Runs in the child before the program (a file size limit, say). Linux only.
  std::function<void()> ChildSetup;
};

#ifdef _WIN32
#include "tests/support/ProgramRunnerWindows.h"
#else

#include <sys/types.h>

#include <QProcess>
#include <QStringList>
#include <chrono>
#include <csignal>

namespace program_runner_detail {

inline void Start(QProcess& process, const ProgramStart& start) {
  QStringList arguments;
  for (const std::string& argument : start.Arguments) {
    arguments << QString::fromStdString(argument);
  }
  if (!start.Folder.empty()) process.setWorkingDirectory(QString::fromStdString(start.Folder));
  if (start.ChildSetup) process.setChildProcessModifier(start.ChildSetup);
  process.start(QString::fromStdString(start.Program), arguments);
}

inline int ExitCode(const QProcess& process) {
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

}  // namespace program_runner_detail

// Runs the program to its end (at most `limitMs`).
inline ProgramRun RunProgram(const ProgramStart& start, int limitMs = 60000) {
  QProcess process;
  program_runner_detail::Start(process, start);
  ProgramRun run;
  if (!process.waitForFinished(limitMs)) {
    process.kill();
    process.waitForFinished();
    run.Err = "did not end";
    return run;
  }
  run.Code = program_runner_detail::ExitCode(process);
  run.Out = process.readAllStandardOutput().toStdString();
  run.Err = process.readAllStandardError().toStdString();
  return run;
}

// Starts the program, waits until its standard error shows `marker` (at most 20 s; an empty
// marker is there at once), waits `afterMarkerMs` more, sends `signal` and waits for the end (at
// most 30 s).
inline ProgramRun StopProgram(const ProgramStart& start, const std::string& marker, int signal,
                              int afterMarkerMs = 0) {
  using Clock = std::chrono::steady_clock;
  QProcess process;
  program_runner_detail::Start(process, start);
  ProgramRun run;
  if (!process.waitForStarted()) return run;
  process.setReadChannel(QProcess::StandardError);
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(20);
  while (run.Err.find(marker) == std::string::npos && Clock::now() < giveUp) {
    process.waitForReadyRead(100);
    run.Err += process.readAllStandardError().toStdString();
  }
  run.MarkerSeen = run.Err.find(marker) != std::string::npos;
  if (afterMarkerMs > 0) process.waitForFinished(afterMarkerMs);
  const Clock::time_point sent = Clock::now();
  // Never a pid of 0: that would be the test's own process group.
  if (process.state() != QProcess::NotRunning && process.processId() > 0) {
    ::kill(static_cast<pid_t>(process.processId()), signal);
  }
  // One that ended before the signal (a refusal) has ended: waitForFinished would say it has not.
  if (process.state() != QProcess::NotRunning && !process.waitForFinished(30000)) {
    process.kill();
    process.waitForFinished();
    run.Err += "did not end";
    return run;
  }
  run.SecondsToEnd = std::chrono::duration<double>(Clock::now() - sent).count();
  run.Code = program_runner_detail::ExitCode(process);
  run.Out = process.readAllStandardOutput().toStdString();
  run.Err += process.readAllStandardError().toStdString();
  return run;
}

#endif
