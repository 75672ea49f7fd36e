#include "core/device/Port1CommsUnit.h"

#include <gtest/gtest.h>

#include "core/form/EventLoop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Report = std::array<uint8_t, HidReportSize>;
using namespace std::chrono_literals;

// A read handle that hands out scripted reads, one per Read call, and records what it saw.
class ScriptedDevice : public HidDevice {
 public:
  // Delivers `bytes` (none: a read of 0 bytes) or fails.
  void Push(std::vector<uint8_t> bytes, bool fail = false) {
    std::lock_guard lock(Mutex);
    Steps.push_back({std::move(bytes), fail});
    Changed.notify_all();
  }

  int Write(std::span<const uint8_t, HidReportSize>) override { return -1; }

  int Read(std::span<uint8_t> buffer, int timeoutMs) override {
    std::unique_lock lock(Mutex);
    ++Reads;
    if (std::any_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b != 0; })) {
      DirtyBuffer = true;
    }
    Changed.notify_all();
    if (!Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return !Steps.empty(); })) {
      return 0;
    }
    Step step = std::move(Steps.front());
    Steps.pop_front();
    ++Taken;
    Changed.notify_all();
    if (step.Fail) return -1;
    std::copy(step.Bytes.begin(), step.Bytes.end(), buffer.begin());
    return static_cast<int>(step.Bytes.size());
  }

  // Waits, without running any events, until `count` scripted steps have been taken.
  bool WaitTaken(int count) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, 5s, [&] { return Taken >= count; });
  }

  int ReadCount() {
    std::lock_guard lock(Mutex);
    return Reads;
  }
  bool SawDirtyBuffer() {
    std::lock_guard lock(Mutex);
    return DirtyBuffer;
  }

 private:
  struct Step {
    std::vector<uint8_t> Bytes;
    bool Fail;
  };
  std::mutex Mutex;
  std::condition_variable Changed;
  std::deque<Step> Steps;
  int Reads = 0;
  int Taken = 0;
  bool DirtyBuffer = false;  // ReadBuffer not all zero on entry to a read
};

std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// InReport after `bytes` land on top of `before`.
Report Overlay(Report before, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), before.begin());
  return before;
}

class Port1CommsTest : public testing::Test {
 protected:
  void SetUp() override { InReport.fill(0xEE); }

  void StartReader() {
    Reader = std::make_unique<Port1Comms>(ReaderLink{
        &DeviceOpen, [this] { return Device; },
        [this](std::span<const uint8_t> bytes) {
          std::copy(bytes.begin(), bytes.end(), InReport.begin());
        },
        [this] { HandleDeviceReport(); },
        [this](std::function<void()> call) { Loop.Post(std::move(call)); },
        [this] {
          if (std::this_thread::get_id() != MainThread) OffMainThread = true;
          Heard.push_back('L');
        }});
  }

  void HandleDeviceReport() {
    if (std::this_thread::get_id() != MainThread) OffMainThread = true;
    Report atEntry = InReport;
    Seen.push_back(atEntry);
    Heard.push_back('R');
    if (DuringHandler) DuringHandler();
    // Gives a reader that doesn't wait for us time to overwrite InReport.
    std::this_thread::sleep_for(5ms);
    if (InReport != atEntry) ChangedWhileHandled = true;
  }

  // Runs events until the reader has asked for `count` reads: each earlier report has then
  // been handled, since the reader reads again only after its hand-off has returned.
  bool RunUntilReads(int count) {
    return RunUntil([&] { return Device->ReadCount() >= count; });
  }
  bool RunUntil(const std::function<bool()>& done) { return Loop.RunUntil(done, 5s); }

  void RunPendingEvents() {
    Loop.RunUntil([] { return false; }, 50ms);
  }

  const std::thread::id MainThread = std::this_thread::get_id();
  EventLoop Loop;
  std::atomic<bool> DeviceOpen{true};
  std::shared_ptr<ScriptedDevice> Device = std::make_shared<ScriptedDevice>();
  Report InReport{};
  std::unique_ptr<Port1Comms> Reader;

  std::vector<Report> Seen;  // InReport as each handler call found it
  std::vector<char> Heard;   // 'R' for each report handled, 'L' for the word of a loss
  std::function<void()> DuringHandler;
  bool OffMainThread = false;
  bool ChangedWhileHandled = false;
};

struct ReadsCase {
  const char* Name;
  std::vector<std::vector<uint8_t>> Reads;  // empty: a read of 0 bytes
};

void PrintTo(const ReadsCase& c, std::ostream* os) {
  *os << c.Name;
}

class Port1CommsReadsTest : public Port1CommsTest, public testing::WithParamInterface<ReadsCase> {};

// Each non-empty read is handed over once, in order, with InReport holding the bytes read on
// top of what was there before.
TEST_P(Port1CommsReadsTest, HandsOverEachReport) {
  const ReadsCase& c = GetParam();
  std::vector<Report> expected;
  Report current = InReport;
  for (const std::vector<uint8_t>& bytes : c.Reads) {
    Device->Push(bytes);
    if (bytes.empty()) continue;
    current = Overlay(current, bytes);
    expected.push_back(current);
  }
  StartReader();
  ASSERT_TRUE(RunUntilReads(static_cast<int>(c.Reads.size()) + 1));
  RunPendingEvents();

  EXPECT_EQ(Seen, expected);
  EXPECT_EQ(InReport, current);
  EXPECT_FALSE(OffMainThread);
  EXPECT_FALSE(ChangedWhileHandled);
  EXPECT_FALSE(Device->SawDirtyBuffer());
  EXPECT_TRUE(DeviceOpen);
}

const ReadsCase ReadsCases[] = {
    {"FullReport", {Bytes(65, 0x10)}},
    {"ShortFirstReportKeepsTheRest", {Bytes(10, 0x20)}},
    {"ShortReportKeepsThePreviousReportsTail", {Bytes(65, 0x10), Bytes(10, 0x80)}},
    {"EmptyReadsHandOverNothing", {{}, Bytes(65, 0x10), {}, {}}},
    {"ReportsInOrder", {Bytes(65, 0x10), Bytes(65, 0x50), Bytes(33, 0x90), Bytes(65, 0xA0)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Port1CommsReadsTest, testing::ValuesIn(ReadsCases),
                         [](const auto& param) { return std::string(param.param.Name); });

TEST_F(Port1CommsTest, FailedReadClearsDeviceOpenAndEndsTheThread) {
  Device->Push(Bytes(65, 0x10));
  Device->Push({}, true);
  Device->Push(Bytes(65, 0x50));  // never read
  StartReader();
  ASSERT_TRUE(RunUntil([&] { return Reader->IsFinished(); }));
  RunPendingEvents();

  EXPECT_FALSE(DeviceOpen);
  EXPECT_EQ(Seen, std::vector<Report>{Overlay(Report{}, Bytes(65, 0x10))});
  EXPECT_EQ(Device->ReadCount(), 2);
  // The main thread hears of the loss once, after the report that came before it.
  EXPECT_EQ(Heard, (std::vector<char>{'R', 'L'}));
  EXPECT_FALSE(OffMainThread);
}

// A reader stopped before its word of the loss has run says nothing any more: the window may
// have found the device again meanwhile.
TEST_F(Port1CommsTest, StopDropsAQueuedWordOfTheLoss) {
  Device->Push({}, true);
  StartReader();
  ASSERT_TRUE(Device->WaitTaken(1));
  for (int wait = 0; wait < 500 && !Reader->IsFinished(); ++wait) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(Reader->IsFinished());
  Reader->Stop();
  RunPendingEvents();
  EXPECT_TRUE(Heard.empty());
  EXPECT_FALSE(DeviceOpen);
}

TEST_F(Port1CommsTest, ReadsOnlyOnceTheDeviceIsOpen) {
  DeviceOpen = false;
  Device->Push(Bytes(65, 0x10));
  StartReader();
  RunPendingEvents();
  EXPECT_EQ(Device->ReadCount(), 0);

  DeviceOpen = true;
  ASSERT_TRUE(RunUntilReads(2));
  EXPECT_EQ(Seen.size(), 1u);
}

// The window may stop the reader from inside a handler (closing while a report is handled).
TEST_F(Port1CommsTest, StopFromInsideTheHandler) {
  Device->Push(Bytes(65, 0x10));
  Device->Push(Bytes(65, 0x50));
  DuringHandler = [this] {
    auto start = std::chrono::steady_clock::now();
    Reader->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  };
  StartReader();
  ASSERT_TRUE(RunUntil([&] { return Reader->IsFinished(); }));
  RunPendingEvents();

  EXPECT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Device->ReadCount(), 1);
  EXPECT_TRUE(DeviceOpen);
}

TEST_F(Port1CommsTest, DestroyFromInsideTheHandler) {
  Device->Push(Bytes(65, 0x10));
  Device->Push(Bytes(65, 0x50));
  DuringHandler = [this] { Reader.reset(); };
  StartReader();
  ASSERT_TRUE(RunUntil([&] { return Reader == nullptr; }));
  RunPendingEvents();

  EXPECT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Device->ReadCount(), 1);
}

// The main thread stops the reader while a report's hand-off is queued but not yet run.
TEST_F(Port1CommsTest, StopWithAHandOffQueuedRunsNothingLater) {
  Device->Push(Bytes(65, 0x10));
  StartReader();
  ASSERT_TRUE(Device->WaitTaken(1));
  std::this_thread::sleep_for(20ms);  // lets the reader queue its hand-off and wait for it

  auto start = std::chrono::steady_clock::now();
  Reader->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Reader->IsFinished());
  RunPendingEvents();
  EXPECT_TRUE(Seen.empty());

  Reader.reset();
  RunPendingEvents();
  EXPECT_TRUE(Seen.empty());
}

// Destroying the reader stops it; a hand-off still queued must not reach freed memory.
TEST_F(Port1CommsTest, DestroyWithAHandOffQueued) {
  Device->Push(Bytes(65, 0x10));
  StartReader();
  ASSERT_TRUE(Device->WaitTaken(1));
  std::this_thread::sleep_for(20ms);

  Reader.reset();
  RunPendingEvents();
  EXPECT_TRUE(Seen.empty());
}

TEST_F(Port1CommsTest, StopWhileWaitingReturnsPromptly) {
  for (bool deviceOpen : {false, true}) {  // waiting for the device to open, or in a read
    SCOPED_TRACE(deviceOpen ? "in a read" : "device closed");
    DeviceOpen = deviceOpen;
    StartReader();
    std::this_thread::sleep_for(20ms);
    auto start = std::chrono::steady_clock::now();
    Reader->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(Reader->IsFinished());
    Reader.reset();
  }
}

}  // namespace
