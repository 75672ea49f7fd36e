// A device that stops in the middle of a download, after every report of a small one: it drops
// off the bus, or it stops answering. A device that is gone ends the download with the box "Lost
// the device during the download." and the running phase's bar and name hidden, at the first
// report that fails, written or read: a phase whose report did not go out never shows its end
// label; a silent one
// keeps the window in its phase until it is taken away. The next "Download Appware" on a working
// device completes and verifies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"
#include "tests/support/ReaderHarness.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

enum FaultKind { fkVanish, fkSilent };
enum RecoveryKind { rkPlugIn, rkFreshDevice };

const char* FaultName(FaultKind fault) {
  return fault == fkVanish ? "Vanish" : "Silent";
}
const char* RecoveryName(RecoveryKind recovery) {
  return recovery == rkPlugIn ? "plugged in again" : "a fresh device";
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Meets every phase: two packets at the start of region 0 and one further on (a gap for the
// program phase, blank blocks for the verify phase to skip), and bytes in the type 3 region,
// which the program phase leaves out.
const HexImage SmallImage = {
    {0x1000, Pattern(100, 0x11)}, {0x2000, Pattern(20, 0x40)}, {0x300000, Pattern(8, 0x80)}};
const HexImage Region0Data = {{0x1000, Pattern(100, 0x11)}, {0x2000, Pattern(20, 0x40)}};

const char* const FreshDevicePath = "sim:bootloader-2";
// The erase bar climbs from 10 to its end in 18 ticks.
constexpr int WaitingTicks = 25;
// The test writes one report of its own before the download: the device counts reports from 1,
// so only then can a fault strike before the download's first report.
constexpr uint64_t PreambleReports = 1;

// What the window shows, and the state behind it. A hidden bar shows no position.
struct FormView {
  TLoaderState LoaderState = lsIdle;
  bool EraseRunning = false;
  bool ProgramPending = false;
  std::vector<std::string> Visible;
  int ErasePosition = -1;
  int ProgramPosition = -1;
  int VerifyPosition = -1;
  bool operator==(const FormView&) const = default;
};

void PrintTo(const FormView& view, std::ostream* out) {
  *out << "state " << view.LoaderState << (view.EraseRunning ? ", erase running" : "")
       << (view.ProgramPending ? ", program pending" : "") << ", bars " << view.ErasePosition << "/"
       << view.ProgramPosition << "/" << view.VerifyPosition << ", visible:";
  for (const std::string& name : view.Visible) *out << " " << name;
}

FormView ViewOf(TMainForm& form) {
  const auto shown = [](const TProgressBar& bar) { return bar.Visible() ? bar.Position() : -1; };
  FormView view{form.LoaderState,
                form.EraseRunning,
                form.ProgramPending,
                {},
                shown(form.EraseProgressBar),
                shown(form.ProgramProgressBar),
                shown(form.VerifyProgressBar)};
  for (TControl* control : form.Controls()) {
    if (control->Visible()) view.Visible.push_back(control->Name);
  }
  return view;
}

// A device that stops leaves the window as it was after the last reply that came; only a running
// erase bar moves on, to its end.
FormView Stopped(FormView view) {
  if (view.EraseRunning && view.ErasePosition >= 0) view.ErasePosition = TProgressBar::Max;
  return view;
}

// What the window shows once the lost device has been noticed: a download under way has ended,
// its running bar and name hidden, the end labels of the phases before it kept.
FormView Lost(FormView view) {
  if (view.LoaderState == lsIdle) return view;
  view.LoaderState = lsIdle;
  view.EraseRunning = false;
  view.ProgramPending = false;
  view.ErasePosition = view.ProgramPosition = view.VerifyPosition = -1;
  std::erase_if(view.Visible, [](const std::string& name) {
    return name == "EraseLabel" || name == "EraseProgressBar" || name == "ProgramLabel" ||
           name == "ProgramProgressBar" || name == "VerifyLabel" || name == "VerifyProgressBar";
  });
  return view;
}

// A device gone before the write of a program report: the program phase never shows its end
// label, though the view after the step that wrote it would.
FormView LostInProgram(FormView view) {
  view = Lost(view);
  std::erase(view.Visible, "ProgramEndLabel");
  return view;
}

// The box of a lost device, if the download was still under way in `view`.
std::vector<std::string> LostBoxes(const FormView& view) {
  if (view.LoaderState == lsIdle) return {};
  return {DeviceLostText};
}

// One pass of the reader thread: a reply goes to the form; a failed read closes the device and
// tells the form, as the thread does before it ends. False when no reply was handed over.
bool ReadOnce(FormHarness& harness) {
  TMainForm& form = harness.Form;
  if (!form.DeviceOpen) return false;
  const std::shared_ptr<HidDevice> handle = form.ReadHandle.load();
  Report buffer{};
  const int count = handle ? handle->Read(buffer, 0) : -1;
  if (count < 0) {
    form.DeviceOpen = false;
    form.HandleDeviceLost();
    return false;
  }
  if (count == 0) return false;
  form.ReceiveInputReport(std::span(buffer).first(static_cast<size_t>(count)));
  return true;
}

// A download as the reader thread and the timer drive it: the click, then each reply followed by
// a tick, until no reply comes. The views after the click and after each reply.
std::vector<FormView> RunDownload(FormHarness& harness) {
  std::vector<FormView> views;
  harness.Form.DownloadFirmwareButtonClick();
  views.push_back(ViewOf(harness.Form));
  while (ReadOnce(harness)) {
    harness.Tick();
    views.push_back(ViewOf(harness.Form));
  }
  return views;
}

uint64_t ReportsSoFar(const SimulatedDevice& device) {
  return device.ReportsWritten() + device.RepliesRead() - PreambleReports;
}

// The file is chosen, the device open, and the preamble written.
void Prepare(FormHarness& harness, const std::string& hexPath) {
  harness.Choose(hexPath);
  harness.Form.FindDevice();
  ASSERT_TRUE(harness.Form.DeviceOpen);
  harness.Device->Write(Report{});
}

void ExpectRegion0Programmed(const SimulatedDevice& device) {
  for (const auto& [address, bytes] : Region0Data) {
    EXPECT_EQ(device.ReadMemory(address, bytes.size()), bytes) << std::hex << address;
  }
}

struct HealthyDownload {
  std::vector<FormView> Views;   // after the click and after each reply
  uint64_t Reports = 0;          // written and read, the preamble left out
  std::vector<uint64_t> ReadAt;  // the index, from 1, of the report that brought each reply
};

HealthyDownload RunHealthy(const std::string& hexPath) {
  FormHarness harness;
  Prepare(harness, hexPath);
  HealthyDownload healthy;
  harness.Form.DownloadFirmwareButtonClick();
  healthy.Views.push_back(ViewOf(harness.Form));
  for (;;) {
    const uint64_t before = ReportsSoFar(*harness.Device);
    if (!ReadOnce(harness)) break;
    healthy.ReadAt.push_back(before + 1);
    harness.Tick();
    healthy.Views.push_back(ViewOf(harness.Form));
  }
  healthy.Reports = ReportsSoFar(*harness.Device);
  return healthy;
}

SimulatedDeviceConfig FaultConfig(FaultKind fault, uint64_t afterReport) {
  SimulatedDeviceConfig config;
  (fault == fkVanish ? config.VanishAfterReports : config.SilentAfterReports) =
      afterReport + PreambleReports;
  return config;
}

// The view a deterministic run stops in, for the reader-thread runs to compare with.
FormView StoppedView(FaultKind fault, uint64_t afterReport, const std::string& hexPath) {
  FormHarness harness(FaultConfig(fault, afterReport));
  Prepare(harness, hexPath);
  RunDownload(harness);
  for (int tick = 0; tick < WaitingTicks; ++tick) harness.Tick();
  return ViewOf(harness.Form);
}

// The same run when the loss is heard before the tick after the last reply: the reader thread's
// word of the loss and Timer1 race, and either may come first.
FormView StoppedBeforeTheTick(FaultKind fault, uint64_t afterReport, const std::string& hexPath) {
  FormHarness harness(FaultConfig(fault, afterReport));
  Prepare(harness, hexPath);
  harness.Form.DownloadFirmwareButtonClick();
  bool tickDue = false;
  for (;;) {
    // A device already gone is heard of before the tick.
    if (tickDue && !harness.Device->IsPresent()) break;
    if (tickDue) harness.Tick();
    if (!ReadOnce(harness)) break;
    tickDue = true;
  }
  ReadOnce(harness);
  for (int tick = 0; tick < WaitingTicks; ++tick) harness.Tick();
  return ViewOf(harness.Form);
}

class FaultSweepTest : public testing::TestWithParam<FaultKind> {
 protected:
  TempHexFile File{SmallImage};
};

TEST_P(FaultSweepTest, StopAfterAnyReportThenTheNextDownloadWorks) {
  const FaultKind fault = GetParam();
  const HealthyDownload healthy = RunHealthy(File.Path);
  // The download meets every phase, with replies in each.
  ASSERT_EQ(healthy.Views.back().LoaderState, lsIdle);
  ASSERT_THAT(healthy.Views.back().Visible, testing::Contains("VerifyEndLabel"));
  ASSERT_GE(healthy.ReadAt.size(), 4u);

  for (uint64_t stopAfter = 0; stopAfter <= healthy.Reports; ++stopAfter) {
    for (RecoveryKind recovery : {rkPlugIn, rkFreshDevice}) {
      SCOPED_TRACE(std::string(FaultName(fault)) + " after report " + std::to_string(stopAfter) +
                   " of " + std::to_string(healthy.Reports) + ", then " + RecoveryName(recovery));
      FormHarness harness(FaultConfig(fault, stopAfter));
      ASSERT_NO_FATAL_FAILURE(Prepare(harness, File.Path));
      const std::vector<FormView> views = RunDownload(harness);
      for (int tick = 0; tick < WaitingTicks; ++tick) harness.Tick();
      EXPECT_FALSE(ReadOnce(harness));

      // Exactly the replies sent before the stop arrived, and the window followed them as in
      // the healthy download.
      const auto arrived =
          static_cast<size_t>(std::count_if(healthy.ReadAt.begin(), healthy.ReadAt.end(),
                                            [&](uint64_t readAt) { return readAt <= stopAfter; }));
      ASSERT_EQ(views.size(), arrived + 1);
      // The first report that fails: a vanished device fails a write at once, in the step that
      // writes it, and the view after that step is the lost one; a failed read ends the steps.
      const uint64_t failing = stopAfter + 1;
      const bool writeFails = fault == fkVanish && failing <= healthy.Reports &&
                              std::find(healthy.ReadAt.begin(), healthy.ReadAt.end(), failing) ==
                                  healthy.ReadAt.end();
      const size_t followed = writeFails ? arrived : arrived + 1;
      EXPECT_TRUE(std::equal(views.begin(), views.begin() + static_cast<ptrdiff_t>(followed),
                             healthy.Views.begin()));
      FormView stopped = healthy.Views[arrived];
      if (writeFails) {
        // The step's writes before the read that follows it: the program phase's reports, then
        // the first read-back request, the last write of the step that shows the program done.
        const bool programShown =
            std::count(stopped.Visible.begin(), stopped.Visible.end(), "ProgramEndLabel") > 0 &&
            (arrived == 0 || std::count(healthy.Views[arrived - 1].Visible.begin(),
                                        healthy.Views[arrived - 1].Visible.end(),
                                        "ProgramEndLabel") == 0);
        const bool requestFails =
            arrived < healthy.ReadAt.size() && failing + 1 == healthy.ReadAt[arrived];
        stopped = programShown && !requestFails ? LostInProgram(stopped) : Lost(stopped);
        EXPECT_EQ(views.back(), stopped);
      }
      // A vanished device is noticed by the failed write or read; a silent one still looks open.
      EXPECT_EQ(harness.Form.DeviceOpen, fault == fkSilent);
      if (fault == fkVanish) {
        EXPECT_EQ(ViewOf(harness.Form), Lost(stopped));
        EXPECT_EQ(harness.Services.Errors, writeFails ? std::vector<std::string>{DeviceLostText}
                                                      : LostBoxes(stopped));
      } else {
        EXPECT_EQ(ViewOf(harness.Form), Stopped(stopped));
        EXPECT_THAT(harness.Services.Errors, IsEmpty());
      }

      // The user takes the stopped device away (the read fails and closes it) and attaches a
      // working one: the same device again, or another that must be searched for. Either way
      // the box has come once, if the download was still under way.
      harness.Device->Unplug();
      EXPECT_FALSE(ReadOnce(harness));
      ASSERT_FALSE(harness.Form.DeviceOpen);
      EXPECT_EQ(ViewOf(harness.Form), Lost(Stopped(stopped)));
      EXPECT_EQ(harness.Services.Errors, writeFails ? std::vector<std::string>{DeviceLostText}
                                                    : LostBoxes(stopped));
      harness.Services.Errors.clear();
      std::shared_ptr<SimulatedDevice> target = harness.Device;
      std::string path = SimulatedHidLayer::BootloaderPath;
      if (recovery == rkPlugIn) {
        harness.Device->PlugIn();
      } else {
        target = std::make_shared<SimulatedDevice>();
        path = FreshDevicePath;
        harness.Hid.AddDevice(path, target);
      }
      const size_t opensBefore = harness.Hid.OpenRequests().size();
      const std::vector<FormView> again = RunDownload(harness);
      EXPECT_EQ(again.back(), healthy.Views.back());
      EXPECT_THAT(harness.Services.Errors, IsEmpty());
      const std::vector<HidOpenRequest> opens = harness.Hid.OpenRequests();
      ASSERT_EQ(opens.size(), opensBefore + 2);
      EXPECT_EQ(opens.back().Path, path);
      ExpectRegion0Programmed(*target);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, FaultSweepTest, testing::Values(fkVanish, fkSilent),
                         [](const testing::TestParamInfo<FaultKind>& param) {
                           return std::string(FaultName(param.param));
                         });

// The same stop, with replies brought by the real reader thread: the device drops off just after
// the erase-done reply (the program phase then writes to a device that is gone), or falls silent
// just after the first read-back reply. Both stop a download under way: the box comes once the
// device is gone. When it drops off right after the erase-done reply, the word of the loss may
// come before or after the tick that runs the program phase.
TEST(FaultThroughReaderTest, StopThenLossShowsTheBoxAndTheNextDownloadWorks) {
  TempHexFile file(SmallImage);
  const HealthyDownload healthy = RunHealthy(file.Path);
  ASSERT_GE(healthy.ReadAt.size(), 3u);
  const struct {
    FaultKind Fault;
    uint64_t StopAfter;
  } cases[] = {{fkVanish, healthy.ReadAt[1]}, {fkSilent, healthy.ReadAt[2]}};

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FaultName(c.Fault)) + " after report " + std::to_string(c.StopAfter));
    const FormView expected = StoppedView(c.Fault, c.StopAfter, file.Path);
    const FormView early =
        c.Fault == fkVanish ? StoppedBeforeTheTick(c.Fault, c.StopAfter, file.Path) : expected;
    const auto stoppedAs = [&](const FormView& view) { return view == expected || view == early; };
    ReaderHarness harness(FaultConfig(c.Fault, c.StopAfter));
    harness.Services.NextFile = file.Path;
    harness.Form.LoadFirmwareButtonClick();
    harness.Form.FindDevice();
    ASSERT_TRUE(harness.Form.DeviceOpen);
    harness.Device->Write(Report{});
    harness.Form.DownloadFirmwareButtonClick();

    ASSERT_TRUE(harness.RunUntil([&] { return stoppedAs(ViewOf(harness.Form)); }));
    if (c.Fault == fkSilent) {
      EXPECT_TRUE(harness.Form.DeviceOpen);
      EXPECT_THAT(harness.Services.Errors, IsEmpty());
    }
    // Once the device is taken away and the reader has ended, every reply that came has been
    // handled, and then the loss: the box, and the window idle without the running bar.
    harness.Device->Unplug();
    ASSERT_TRUE(harness.RunUntil(
        [&] { return !harness.Form.DeviceOpen && !harness.Services.Errors.empty(); }));
    for (int tick = 0; tick < WaitingTicks; ++tick) harness.Form.Timer1Timer();
    harness.Services.Loop.ProcessPending();
    EXPECT_TRUE(ViewOf(harness.Form) == Lost(expected) || ViewOf(harness.Form) == early);
    EXPECT_THAT(harness.Services.Errors, ElementsAre(DeviceLostText));
    harness.Services.Errors.clear();

    harness.Device->PlugIn();
    harness.Form.DownloadFirmwareButtonClick();
    ASSERT_TRUE(harness.RunUntil([&] { return harness.Finished(); }));
    EXPECT_EQ(ViewOf(harness.Form), healthy.Views.back());
    EXPECT_THAT(harness.Services.Errors, IsEmpty());
    ExpectRegion0Programmed(*harness.Device);
  }
}

}  // namespace
