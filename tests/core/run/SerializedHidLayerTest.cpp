// The layer a station's threads share lets one call through at a time: a search that overlaps an
// open would see a device half opened by another board's thread.

#include "core/run/SerializedHidLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Counts the calls inside it at once, and lingers in each so that overlaps show.
class OverlapCountingLayer : public HidLayer {
 public:
  std::atomic<int> Inside = 0;
  std::atomic<int> MostInside = 0;
  std::atomic<int> Calls = 0;

  std::vector<HidInterface> Enumerate() override {
    Enter();
    return {{"sim:one", "HID\\VID_04D8&PID_C7A9&REV_0001"}};
  }
  std::unique_ptr<HidDevice> Open(const std::string& /*path*/, HidAccess /*access*/) override {
    Enter();
    return nullptr;
  }
  DeviceLockAttempt LockDevice(const std::string& path) override {
    Enter();
    return HidLayer::LockDevice(path);
  }

 private:
  void Enter() {
    const int now = ++Inside;
    int most = MostInside.load();
    while (now > most && !MostInside.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++Calls;
    --Inside;
  }
};

TEST(SerializedHidLayerTest, ThreadsTakeTurnsAtTheInnerLayer) {
  OverlapCountingLayer inner;
  SerializedHidLayer layer(inner);
  constexpr int ThreadCount = 6;
  std::vector<std::thread> threads;
  threads.reserve(ThreadCount);
  for (int index = 0; index < ThreadCount; ++index) {
    threads.emplace_back([&layer, index] {
      for (int round = 0; round < 20; ++round) {
        switch ((index + round) % 3) {
          case 0:
            layer.Enumerate();
            break;
          case 1:
            layer.Open("sim:one", haWrite);
            break;
          default:
            layer.LockDevice("sim:one");
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(inner.Calls, ThreadCount * 20);
  EXPECT_EQ(inner.MostInside, 1);
}

}  // namespace
