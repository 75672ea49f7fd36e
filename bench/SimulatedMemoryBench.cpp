// The simulated device's memory over many downloads: what it holds after each checkpoint, and
// the process's heap in use beside it. A station's device takes thousands of boards in a run,
// and what it keeps must stay flat.
//
//   simulated-memory-bench [DOWNLOADS [KEPT-REPORTS]]   (default 10000, the device's own default)
//
// A large KEPT-REPORTS shows what a device that keeps every report would hold.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

namespace {

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char* argv[]) {
  const long downloads = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;

  // 8 KiB into the default device's first region: 147 program reports, 147 read-backs.
  std::vector<uint8_t> data(size_t{8} * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  const TempHexFile file(HexImage{{0x1000, data}});

  SimulatedDeviceConfig config;
  if (argc > 2) config.KeptReports = std::strtoul(argv[2], nullptr, 10);
  FormHarness harness(config);
  harness.Choose(file.Path);
  std::printf("%10s %14s %14s %12s\n", "downloads", "device bytes", "heap bytes", "reports");
  long checkpoint = 1;
  for (long done = 1; done <= downloads; ++done) {
    harness.Download();
    if (!harness.Form.VerifyEndLabel.Visible()) {
      std::printf("download %ld did not verify\n", done);
      return 1;
    }
    // The harness keeps every outcome it heard; the device's figure is what counts.
    harness.Events.Ended.clear();
    harness.Events.Placed.clear();
    if (done == checkpoint || done == downloads) {
      std::printf("%10ld %14zu %14zu %12llu\n", done, harness.Device->HeldBytes(), HeapInUse(),
                  static_cast<unsigned long long>(harness.Device->ReportsWritten()));
      checkpoint *= 10;
    }
  }
  return 0;
}
