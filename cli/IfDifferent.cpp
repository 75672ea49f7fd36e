// --if-different: the device compared with the image before anything is erased.

#include "cli/IfDifferent.h"

#include <chrono>
#include <sstream>

#include "cli/ConsoleOutput.h"
#include "cli/DeviceContents.h"
#include "cli/JsonEvents.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string UnchangedText(const DownloadSettings& settings) {
  return settings.HexPath + " is already on the device.";
}

// Compares when started; then either ends at once or hands over to the download.
class IfDifferentDownload final : public ConsoleDownloadTask {
 public:
  IfDifferentDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings,
                      EventLoop& loop, DownloadMaker make)
      : Hid(hid), Output(output), Settings(std::move(settings)), Loop(loop), Make(make) {}

  void Start(std::function<void(int code)> done) override {
    Skipped.Start = std::chrono::system_clock::now();
    if (!SkipWhenUnchanged(Hid, Settings, Output, &Skipped.Device)) {
      Download = Make(Hid, Output, Settings, Loop);
      Download->Start(std::move(done));
      return;
    }
    Skipped.End = std::chrono::system_clock::now();
    Skipped.Outcome = doVerified;
    Skipped.Result = UnchangedText(Settings);
    Skipped.ExitCode = ecVerified;
    Loop.Post([done = std::move(done)] { done(ecVerified); });
  }
  bool UnderWay() const override { return Download && Download->UnderWay(); }
  const DownloadRecord& Record() const override { return Download ? Download->Record() : Skipped; }
  void Interrupt(int code) override {
    if (Download) Download->Interrupt(code);
  }

 private:
  HidLayer& Hid;
  ConsoleOutput& Output;
  const DownloadSettings Settings;
  EventLoop& Loop;
  const DownloadMaker Make;
  std::unique_ptr<ConsoleDownloadTask> Download;
  DownloadRecord Skipped;
};

}  // namespace

std::optional<int> SkipWhenUnchanged(HidLayer& hid, const DownloadSettings& settings,
                                     ConsoleOutput& output, std::optional<HidInterface>* opened) {
  ContentsSettings compare;
  compare.Mode = imVerify;
  compare.HexPath = settings.HexPath;
  compare.Records = settings.HexFileRecords;
  compare.WholeRegions = true;
  compare.WaitSeconds = settings.WaitSeconds;
  compare.TimeoutSeconds = settings.TimeoutSeconds;
  compare.Trace = settings.Trace;
  std::optional<HidInterface> device;
  compare.Opened = [&device](const HidInterface& found) { device = found; };
  // The comparison's own lines would only repeat what the download says.
  std::ostringstream unheard;
  ConsoleOutput quiet(unheard, false, true);
  const auto start = Clock::now();
  if (ReadDeviceContents(hid, compare, unheard, quiet) != ecVerified) return std::nullopt;
  if (opened != nullptr) *opened = device;
  const std::string text = UnchangedText(settings);
  output.Note(text);
  if (settings.Events != nullptr) {
    if (device) settings.Events->Device(*device);
    settings.Events->Result(device ? &*device : nullptr, ecVerified, UnchangedOutcomeName, text,
                            std::chrono::duration<double>(Clock::now() - start).count());
  }
  return ecVerified;
}

std::unique_ptr<ConsoleDownloadTask> MakeIfDifferentDownload(HidLayer& hid, ConsoleOutput& output,
                                                             DownloadSettings settings,
                                                             EventLoop& loop, DownloadMaker make) {
  return std::make_unique<IfDifferentDownload>(hid, output, std::move(settings), loop, make);
}
