// Host cost of a download against the simulated device with no link delay: whatever time is
// measured here is the loader's own (plus the simulated device's bookkeeping).

#include <benchmark/benchmark.h>

#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

namespace {

// 512 KiB of data in every packet: one region, one byte per address unit, 56-byte packets.
constexpr uint32_t ImageBytes = 512 * 1024;

SimulatedDeviceConfig BenchDevice() {
  SimulatedDeviceConfig config;
  config.Regions = {{1, 0, ImageBytes}};
  return config;
}

HexImage BenchImage() {
  std::vector<uint8_t> data(ImageBytes);
  uint32_t state = 12345;
  for (uint8_t& byte : data) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return {{0, data}};
}

uint64_t Reports(const SimulatedDevice& device) {
  return device.ReportsWritten() + device.RepliesRead();
}

// Reports per download, and the time per report.
void ReportCounters(benchmark::State& state, uint64_t reports) {
  state.counters["reports"] =
      benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kAvgIterations);
  state.counters["per_report"] = benchmark::Counter(
      static_cast<double>(reports), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void WholeDownload(benchmark::State& state) {
  const TempHexFile file(BenchImage());
  FormHarness harness(BenchDevice());
  harness.Choose(file.Path);
  uint64_t reports = 0;
  for (auto _ : state) {
    const uint64_t before = Reports(*harness.Device);
    harness.Download();
    reports += Reports(*harness.Device) - before;
    if (!harness.Form.VerifyEndLabel.Visible()) state.SkipWithError("download did not verify");
  }
  ReportCounters(state, reports);
}

// From the tick that starts the program phase to the end of the verify phase.
void ProgramAndVerify(benchmark::State& state) {
  const TempHexFile file(BenchImage());
  FormHarness harness(BenchDevice());
  harness.Choose(file.Path);
  uint64_t reports = 0;
  for (auto _ : state) {
    state.PauseTiming();
    harness.Form.DownloadFirmwareButtonClick();
    harness.Deliver();
    harness.Deliver();
    const uint64_t before = Reports(*harness.Device);
    state.ResumeTiming();
    harness.Tick();
    harness.DeliverAll();
    reports += Reports(*harness.Device) - before;
  }
  ReportCounters(state, reports);
}

BENCHMARK(WholeDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(ProgramAndVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
