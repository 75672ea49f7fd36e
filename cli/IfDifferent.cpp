// --if-different: the device compared with the image before anything is erased.

#include "cli/IfDifferent.h"

#include <chrono>
#include <sstream>

#include "cli/ConsoleOutput.h"
#include "cli/DeviceContents.h"
#include "cli/JsonEvents.h"

namespace {

using Clock = std::chrono::steady_clock;

// The comparison's lines unheard, its first error kept: the one that ends the run.
class QuietOutput final : public ConsoleOutput {
 public:
  using ConsoleOutput::ConsoleOutput;
  void Error(const std::string& text) override {
    // Later errors leave First as it is: after "A" and then "B", FirstError gives "A". It stays
    // empty when nothing was reported, which the caller has to handle.
    if (First.empty()) First = text;
    ConsoleOutput::Error(text);
  }
  const std::string& FirstError() const { return First; }

 private:
  std::string First;
};

std::string UnchangedText(const DownloadSettings& settings) {
  return settings.HexPath + " is already on the device.";
}

// Compares when started; then either ends at once or hands over to the download.
class IfDifferentDownload final : public ConsoleDownloadTask {
 public:
  IfDifferentDownload(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings,
                      EventLoop& loop, DownloadMaker make)
      : Hid(hid), Output(output), Settings(std::move(settings)), Loop(loop), Make(make) {}

  // Takes `done` along exactly one of two paths: into the download made here, or into the loop
  // when the run ends without one. The comparison runs inside this call.
  void Start(std::function<void(int code)> done) override {
    Skipped.Start = std::chrono::system_clock::now();
    const std::optional<int> skipped = SkipWhenUnchanged(Hid, Settings, Output, &Skipped.Device);
    if (!skipped) {
      // Until this line Download is null, and UnderWay, Record and Interrupt answer for a run with
      // no download.
      Download = Make(Hid, Output, Settings, Loop);
      Download->Start(std::move(done));
      return;
    }
    Skipped.End = std::chrono::system_clock::now();
    // SkipWhenUnchanged gives ecVerified, ecDeviceLost or nothing, so past the check above
    // whatever is not ecVerified is a lost device.
    Skipped.Outcome = *skipped == ecVerified ? doVerified : doLost;
    Skipped.Result = *skipped == ecVerified ? UnchangedText(Settings) : ContentsLostText;
    Skipped.ExitCode = *skipped;
    // `done` is posted, not called, so it does not run inside Start. The lambda owns `done` and
    // the code and does not touch this object.
    Loop.Post([done = std::move(done), code = *skipped] { done(code); });
  }
  bool UnderWay() const override { return Download && Download->UnderWay(); }
  const DownloadRecord& Record() const override { return Download ? Download->Record() : Skipped; }
  void Interrupt(int code) override {
    // Nothing to stop without a download: the comparison watches its own count,
    // settings.Interrupts, and a skipped run has already posted its code.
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
  compare.Interrupts = settings.Interrupts;
  // Set by the Opened callback and still empty when nothing was opened, which separates a device
  // lost midway from one never reached.
  std::optional<HidInterface> device;
  compare.Opened = [&device](const HidInterface& found) { device = found; };
  // The comparison's own lines would only repeat what the download says.
  std::ostringstream unheard;
  QuietOutput quiet(unheard, false, true);
  const auto start = Clock::now();
  const int compared = ReadDeviceContents(hid, compare, unheard, quiet);
  // Copied out before the returns below, so the caller learns the device even when the answer is
  // to go ahead.
  if (opened != nullptr) *opened = device;
  // ecDeviceLost without an opened device falls through to the empty result, and the download does
  // its own looking.
  if (compared == ecDeviceLost && device) {
    // Opened, then gone or silent: looking for it again would only say it cannot be found.
    const std::string text = quiet.FirstError().empty() ? ContentsLostText : quiet.FirstError();
    output.Error(text);
    if (settings.Events != nullptr) {
      settings.Events->Device(*device);
      settings.Events->Result(&*device, ecDeviceLost, OutcomeName(doLost), text,
                              std::chrono::duration<double>(Clock::now() - start).count());
    }
    return ecDeviceLost;
  }
  // Every other code, a difference included, ends here without a word or an event, since the
  // download that follows reports for itself.
  if (compared != ecVerified) return std::nullopt;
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
