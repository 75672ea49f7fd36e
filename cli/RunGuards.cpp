#include "cli/RunGuards.h"

#include <atomic>

#include "cli/Interrupts.h"
#include "cli/RunChecks.h"
#include "core/run/Interruptions.h"
#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

int WriteFailed(ConsoleOutput& output, const std::string& path, const std::string& reason,
                int code) {
  if (code == ecVerified) return output.End(roWriteFailed, WriteFailureText(path, reason));
  output.Error(WriteFailureText(path, reason));
  return code;
}

void WatchInterrupts(const ConsoleEnvironment& environment, EventLoop& loop,
                     ConsoleDownloadTask& download) {
  if (!environment.CatchInterrupts) return;
  WatchInterruptions(loop, *environment.CatchInterrupts(),
                     [&download](int /*count*/) { download.Interrupt(InterruptExitCode()); });
}

std::optional<int> RefuseUnreadableHex(ContentsSettings& settings, ConsoleOutput& output) {
  if (settings.Mode != rkVerify) return std::nullopt;
  RunHexFile file = ReadRunHexFile(settings.HexPath.value_or(std::string()), false);
  if (file.Records) {
    settings.Records = std::move(file.Records);
    return std::nullopt;
  }
  const int code = output.End(roHexError, file.Error);
  if (!file.Detail.empty()) output.Detail(file.Detail);
  return code;
}
