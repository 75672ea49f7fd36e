#pragma once
// A HID layer that passes everything through to another one and shows every report written and
// every input report read to a sink: the report trace of both programs. Plain C++.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/device/HidLayer.h"

// Told of each report: '>' and the 65 bytes of a report about to be written, '<' and the bytes
// a read returned (fewer than 65 for a short read). Called on the thread that writes or reads,
// so it must be safe to call from several threads.
using ReportSink = std::function<void(char direction, std::span<const uint8_t> bytes)>;

class TracingHidLayer : public HidLayer {
 public:
  // `inner` must outlive this layer and every handle it opens; so must whatever `sink` uses.
  TracingHidLayer(HidLayer& inner, ReportSink sink);

  std::vector<HidInterface> Enumerate() override { return Inner.Enumerate(); }
  // The inner layer's handle, wrapped; null when the inner layer returns null.
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override;
  std::string LastOpenError() const override { return Inner.LastOpenError(); }
  std::string SearchError() const override { return Inner.SearchError(); }
  DeviceLockAttempt LockDevice(const std::string& path) override { return Inner.LockDevice(path); }

 private:
  HidLayer& Inner;
  std::shared_ptr<const ReportSink> Sink;
};

// One trace line without its line end: "> " or "< " and the bytes as lower-case hex digits.
std::string ReportTraceLine(char direction, std::span<const uint8_t> bytes);

// The trace file: one line per report and nothing else. Lines from several threads never mix,
// and each is handed to the system before Write returns, so the trace of a run that is killed
// is complete.
class ReportTraceFile {
 public:
  // Creates `path`, or empties it. IsOpen() tells whether that worked; Error() says why not.
  explicit ReportTraceFile(const std::string& path);
  ~ReportTraceFile();
  ReportTraceFile(const ReportTraceFile&) = delete;
  ReportTraceFile& operator=(const ReportTraceFile&) = delete;

  bool IsOpen() const { return File != nullptr; }
  const std::string& Error() const { return OpenError; }
  // Appends one line; does nothing when the file is not open.
  void Write(char direction, std::span<const uint8_t> bytes);
  // Why a line could not be written in full (the first such failure); empty while all were.
  std::string WriteError();

 private:
  std::mutex Lock;
  std::FILE* File = nullptr;
  std::string OpenError;
  std::string WriteFailure;
};
