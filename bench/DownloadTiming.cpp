// The program and verify phases on a link of one report per millisecond, through the reader
// thread as in the window: how much longer than the link itself they take.
//
//   download-timing [REPORT-MICROSECONDS]   (default 1000)

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

int main(int argc, char* argv[]) {
  const long reportMicroseconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;

  SimulatedDeviceConfig config;
  config.Regions = {{1, 0, 512 * 1024}};
  config.ReportTime = std::chrono::microseconds(reportMicroseconds);
  std::vector<uint8_t> data(size_t{512} * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  const TempHexFile file(HexImage{{0, data}});

  auto device = std::make_shared<SimulatedDevice>(config);
  SimulatedHidLayer hid(device);
  FakeServices services;
  TMainForm form(services, hid, nullptr);
  form.FormCreate();
  services.NextFile = file.Path;
  form.LoadFirmwareButtonClick();

  using Clock = std::chrono::steady_clock;
  Clock::time_point start;
  uint64_t reportsBefore = 0;
  EventLoop& loop = services.Loop;
  loop.AddTimer(std::chrono::milliseconds(1), [&] {
    if (form.ProgramPending) {
      reportsBefore = device->ReportsWritten() + device->RepliesRead();
      start = Clock::now();
      form.Timer1Timer();  // the tick that runs the program phase
    } else if (form.LoaderState == lsIdle && start != Clock::time_point{}) {
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const uint64_t reports = device->ReportsWritten() + device->RepliesRead() - reportsBefore;
      const double link = static_cast<double>(reports) * reportMicroseconds / 1e6;
      std::printf("reports %llu, link %.3f s, program and verify %.3f s, overhead %.2f %%%s\n",
                  static_cast<unsigned long long>(reports), link, seconds,
                  (seconds / link - 1) * 100,
                  form.VerifyEndLabel.Visible() ? "" : " (NOT VERIFIED)");
      form.FormClose();
      loop.Exit(form.VerifyEndLabel.Visible() ? 0 : 1);
    }
  });
  form.DownloadFirmwareButtonClick();
  return loop.Run();
}
