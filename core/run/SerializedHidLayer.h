#pragma once
// One HID layer shared by the threads of several downloads (a station's devices): one search,
// open or lock at a time. The handles it opens are each thread's own and need no lock.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device/HidLayer.h"

class SerializedHidLayer final : public HidLayer {
 public:
  // `inner` must outlive the layer.
  explicit SerializedHidLayer(HidLayer& inner) : Inner(inner) {}
  std::vector<HidInterface> Enumerate() override {
    std::lock_guard lock(Lock);
    return Inner.Enumerate();
  }
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override {
    std::lock_guard lock(Lock);
    return Inner.Open(path, access);
  }
  std::string LastOpenError() const override {
    std::lock_guard lock(Lock);
    return Inner.LastOpenError();
  }
  std::string SearchError() const override {
    std::lock_guard lock(Lock);
    return Inner.SearchError();
  }
  DeviceLockAttempt LockDevice(const std::string& path) override {
    std::lock_guard lock(Lock);
    return Inner.LockDevice(path);
  }

 private:
  HidLayer& Inner;
  mutable std::mutex Lock;
};
