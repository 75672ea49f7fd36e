#include "cli/RunGuards.h"

#include <atomic>

#include "cli/Interrupts.h"
#include "cli/RunChecks.h"
#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

namespace {

constexpr std::chrono::milliseconds InterruptCheckInterval{50};

}  // namespace

std::string EraseRefusal(const ParsedCommandLine& parsed, bool contents) {
  if (!parsed.IsSet("erase")) return {};
  if (!parsed.Files.empty()) return "--erase takes no FILE.hex.";
  for (const char* other : {"list", "check", "all", "station", "log", "watch", "if-different"}) {
    if (parsed.IsSet(other)) return std::string("--erase does not go with --") + other + ".";
  }
  if (contents) return "--erase does not go with --info, --verify or --read.";
  return {};
}

int WriteFailed(ConsoleOutput& output, const std::string& path, const std::string& reason,
                int code) {
  output.Error(WriteFailureText(path, reason));
  return code == ecVerified ? ecWriteFailed : code;
}

void WatchInterrupts(const ConsoleEnvironment& environment, EventLoop& loop,
                     ConsoleDownloadTask& download) {
  if (!environment.CatchInterrupts) return;
  const std::atomic<int>* interrupts = environment.CatchInterrupts();
  loop.AddTimer(InterruptCheckInterval, [interrupts, &download] {
    if (interrupts->load() > 0) download.Interrupt(InterruptExitCode());
  });
}

void ExplainCannotOpen(ConsoleOutput& output, const std::string& hexPath) {
  const std::string reason = OpenFailureReason(hexPath);
  output.Detail(hexPath + ": " + (reason.empty() ? "it could not be read" : reason));
}

std::optional<int> RefuseUnreadableHex(ContentsSettings& settings, ConsoleOutput& output) {
  if (settings.Mode != imVerify) return std::nullopt;
  auto records = std::make_shared<HexRecords>(ReadHexFileRecords(settings.HexPath));
  const HexLoadResult result = records->Result;
  if (result == hrLoaded) {
    settings.Records = std::move(records);
    return std::nullopt;
  }
  output.Error(HexLoadErrorText(result));
  if (result == hrCannotOpen) ExplainCannotOpen(output, settings.HexPath);
  return ecHexFile;
}
