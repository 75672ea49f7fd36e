/*
 * Connects signals, lost trace or log lines and --verify's file to the run's exit code, reporting
 * through the output or the download task.
 */
#include "cli/RunGuards.h"

#include <atomic>

#include "cli/Interrupts.h"
#include "cli/JsonEvents.h"
#include "cli/RunChecks.h"
#include "core/run/Interruptions.h"
#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

int WriteFailed(ConsoleOutput& output, const std::string& path, const std::string& reason,
                int code) {
  // Only a verified run changes its code; one that ended otherwise keeps its own and gains an
  // error line.
  if (code == ecVerified) return output.End(roWriteFailed, WriteFailureText(path, reason));
  output.Error(WriteFailureText(path, reason));
  return code;
}

void WatchInterrupts(const ConsoleEnvironment& environment, EventLoop& loop,
                     ConsoleDownloadTask& download) {
  if (!environment.CatchInterrupts) return;
  // `download` is captured by reference, so it must outlive any delivery by the loop.
  WatchInterruptions(loop, *environment.CatchInterrupts(),
                     [&download](int /*count*/) { download.Interrupt(InterruptExitCode()); });
}

std::optional<int> RefuseUnreadableHex(ContentsSettings& settings, ConsoleOutput& output) {
  if (settings.Mode != rkVerify) return std::nullopt;
  // The bytes are kept only when there are events to report the file facts to.
  RunImageFiles file = ReadRunImageFiles(settings.ImagePaths, settings.Events != nullptr);
  if (file.Records) {
    settings.Records = std::move(file.Records);
    if (settings.Events != nullptr) settings.Events->Files(file.Files);
    return std::nullopt;
  }
  const int code = output.End(file.Refusal, file.Error);
  if (!file.Detail.empty()) output.Detail(file.Detail);
  return code;
}
