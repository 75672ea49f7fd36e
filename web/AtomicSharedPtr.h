#pragma once
// Included ahead of everything in the page's build. Emscripten's C++ library has no atomic
// shared_ptr yet; the page runs on one thread, so a plain one stands in for the form's
// ReadHandle.

#include <memory>

#include "core/device/HidLayer.h"

template <>
struct std::atomic<std::shared_ptr<HidDevice>> {
  using Value = std::shared_ptr<HidDevice>;
  atomic() = default;
  atomic(const atomic&) = delete;
  atomic& operator=(const atomic&) = delete;
  Value load() const { return Held; }
  void store(Value value) { Held = std::move(value); }

 private:
  Value Held;
};
