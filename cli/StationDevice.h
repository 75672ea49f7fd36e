#pragma once
// What each device of a bench runs on: its download on a thread of its own. The one layer the
// devices' threads share is the core's SerializedHidLayer.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/ConsoleDownload.h"
#include "core/form/EventLoop.h"
#include "core/run/SerializedHidLayer.h"

// The download of one device on a thread of its own, with its own event loop: the devices of a
// station do not wait for each other (a report's write takes the link's time, on a real device
// as on the simulated one). `done` runs on the station's loop.
class DeviceThread final : public ConsoleDownloadTask {
 public:
  DeviceThread(HidLayer& hid, ConsoleOutput& output, DownloadSettings settings,
               EventLoop& stationLoop)
      : Hid(hid), Output(output), Settings(std::move(settings)), StationLoop(stationLoop) {}
  // A download still under way is stopped where it is (a second Ctrl-C).
  ~DeviceThread() override {
    {
      std::lock_guard lock(TaskLock);
      StopRequested = true;
      if (RunningLoop != nullptr) RunningLoop->Exit(ecSomeFailed);
    }
    if (Thread.joinable()) Thread.join();
  }
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  void Start(std::function<void(int code)> done) override {
    Thread = std::thread([this, done = std::move(done)]() mutable {
      EventLoop loop;
      {
        std::unique_ptr<ConsoleDownloadTask> download =
            MakeConsoleDownload(Hid, Output, Settings, loop);
        {
          std::lock_guard lock(TaskLock);
          Task.store(download.get());
          RunningLoop = &loop;
          if (StopRequested) loop.Exit(ecSomeFailed);
        }
        download->Start([&loop](int code) { loop.Exit(code); });
        const int code = loop.Run();
        // The record is read on the station's thread once the download is over.
        FinalRecord = download->Record();
        {
          std::lock_guard lock(TaskLock);
          Task.store(nullptr);
          RunningLoop = nullptr;
        }
        Ended.store(true);
        StationLoop.Post([done = std::move(done), code] { done(code); });
      }
    });
  }
  bool UnderWay() const override {
    if (Ended.load()) return false;
    std::lock_guard lock(TaskLock);
    const ConsoleDownloadTask* task = Task.load();
    return task != nullptr && task->UnderWay();
  }
  const DownloadRecord& Record() const override { return FinalRecord; }
  // Stops the download where it is, on its own thread, and waits until it has ended: its record
  // is then final.
  void Interrupt(int code) override {
    {
      std::lock_guard lock(TaskLock);
      if (RunningLoop == nullptr) return;  // not under way
      ConsoleDownloadTask* const task = Task.load();
      RunningLoop->Post([task, code] { task->Interrupt(code); });
    }
    if (Thread.joinable()) Thread.join();
  }

 private:
  HidLayer& Hid;
  ConsoleOutput& Output;
  const DownloadSettings Settings;
  EventLoop& StationLoop;
  std::thread Thread;
  mutable std::mutex TaskLock;
  std::atomic<ConsoleDownloadTask*> Task = nullptr;
  EventLoop* RunningLoop = nullptr;  // guarded by TaskLock
  bool StopRequested = false;        // guarded by TaskLock
  std::atomic<bool> Ended = false;
  DownloadRecord FinalRecord;
};
