// Many downloads in one process, through the reader thread: nothing may leak and the heap may not
// grow. Every few downloads the device is pulled out and a fresh one attached, so the search,
// the handles and the reader thread come and go too, and the simulated device's own record of
// reports never piles up.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/device/SanitizerBuild.h"
#include "tests/support/HexWriter.h"
#include "tests/support/ReaderHarness.h"

#if defined(LOADER_ADDRESS_SANITIZER) || defined(LOADER_THREAD_SANITIZER)
// The sanitizer has its own allocator: the C library's figures mean nothing, and the resident
// size grows by design (quarantine, shadow memory).
#define LOADER_SANITIZER_ALLOCATOR 1
// Part of the sanitizer runtimes; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#if defined(LOADER_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
// Leak detection is the point of this test: on, unless the environment turns it off by name.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1";
}
#endif

namespace {

constexpr int Downloads = 200;
constexpr int EarlyMark = 20;  // memory is compared between this download and the last
constexpr int DownloadsPerDevice = 10;
// Steady state allocates nothing for good: the margins only absorb allocator noise. A leaked
// image buffer alone would be 28 KiB a download, 5 MiB over the run.
constexpr uint64_t HeapMargin = 256 << 10;
constexpr uint64_t ResidentMargin = 8 << 20;

// Bytes the program has allocated and not freed.
uint64_t HeapInUse() {
#if defined(LOADER_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// A HID layer with one bootloader that can be exchanged for a fresh one.
class DeviceSlot : public HidLayer {
 public:
  void Attach(std::shared_ptr<SimulatedDevice> device) {
    Device = device;
    Layer = std::make_unique<SimulatedHidLayer>(std::move(device));
  }
  std::vector<HidInterface> Enumerate() override { return Layer->Enumerate(); }
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override {
    return Layer->Open(path, access);
  }
  std::string LastOpenError() const override { return Layer->LastOpenError(); }

  std::shared_ptr<SimulatedDevice> Device;

 private:
  std::unique_ptr<SimulatedHidLayer> Layer;
};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

TEST(SoakTest, TwoHundredDownloadsLeakNothingAndDoNotGrow) {
  const HexImage image = {{0x1000, Pattern(1000, 0x21)}, {0x5000, Pattern(30, 0x77)}};
  TempHexFile file(image);
  FakeServices services;
  DeviceSlot hid;
  hid.Attach(std::make_shared<SimulatedDevice>());
  uint64_t heapEarly = 0;
  uint64_t residentEarly = 0;
  uint64_t heapLate = 0;
  uint64_t residentLate = 0;
  {
    TMainForm form(services, hid, nullptr);
    form.FormCreate();
    services.NextFile = file.Path;
    form.LoadFirmwareButtonClick();

    for (int download = 1; download <= Downloads; ++download) {
      if (download > 1 && (download - 1) % DownloadsPerDevice == 0) {
        hid.Device->Unplug();
        ASSERT_TRUE(RunFormUntil(form, services, [&] { return !form.DeviceOpen; }));
        hid.Attach(std::make_shared<SimulatedDevice>());
      }
      form.DownloadFirmwareButtonClick();
      ASSERT_TRUE(RunFormUntil(form, services, [&] { return DownloadFinished(form); }))
          << "download " << download;
      ASSERT_TRUE(services.Errors.empty())
          << "download " << download << ": " << services.Errors.front();
      if (download == EarlyMark) {
        heapEarly = HeapInUse();
        residentEarly = ResidentBytes();
      }
    }
    heapLate = HeapInUse();
    residentLate = ResidentBytes();
    for (const auto& [address, bytes] : image) {
      EXPECT_EQ(hid.Device->ReadMemory(address, bytes.size()), bytes);
    }
    form.FormClose();
  }

  std::printf("heap in use after download %d: %llu bytes, after %d: %llu\n", EarlyMark,
              static_cast<unsigned long long>(heapEarly), Downloads,
              static_cast<unsigned long long>(heapLate));
  std::printf("resident after download %d: %llu KiB, after %d: %llu KiB\n", EarlyMark,
              static_cast<unsigned long long>(residentEarly >> 10), Downloads,
              static_cast<unsigned long long>(residentLate >> 10));
  EXPECT_LE(heapLate, heapEarly + HeapMargin);
#if !defined(LOADER_SANITIZER_ALLOCATOR)
  EXPECT_LE(residentLate, residentEarly + ResidentMargin);
#endif
#if defined(LOADER_ADDRESS_SANITIZER)
  // Leaks now, with the form gone, as well as at exit.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
