/*
 * Wraps every handle that Open gets from the inner layer, so that written and read reports also
 * reach one shared sink. The line formatter and the locked file writer turn such reports into a
 * text trace. File failures are kept as text for the caller to ask for, not thrown.
 */
#include "core/device/TracingHidLayer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

class TracingDevice final : public HidDevice {
 public:
  TracingDevice(std::unique_ptr<HidDevice> inner, std::shared_ptr<const ReportSink> sink)
      : Inner(std::move(inner)), Sink(std::move(sink)) {}

  int Write(std::span<const uint8_t, HidReportSize> report) override {
    // Traced before it goes out: the reply may be read, and traced, before Write returns.
    (*Sink)('>', report);
    return Inner->Write(report);
  }

  int Read(std::span<uint8_t> buffer, int timeoutMs) override {
    const int count = Inner->Read(buffer, timeoutMs);
    // Timeouts and errors (zero or negative counts) leave no trace; the min keeps the span inside
    // the buffer.
    if (count > 0) (*Sink)('<', buffer.first(std::min(static_cast<size_t>(count), buffer.size())));
    return count;
  }

 private:
  std::unique_ptr<HidDevice> Inner;
  // Shared ownership keeps the sink alive for this handle even after the layer is gone.
  std::shared_ptr<const ReportSink> Sink;
};

}  // namespace

TracingHidLayer::TracingHidLayer(HidLayer& inner, ReportSink sink)
    : Inner(inner), Sink(std::make_shared<const ReportSink>(std::move(sink))) {}

std::unique_ptr<HidDevice> TracingHidLayer::Open(const std::string& path, HidAccess access) {
  std::unique_ptr<HidDevice> device = Inner.Open(path, access);
  if (!device) return nullptr;
  return std::make_unique<TracingDevice>(std::move(device), Sink);
}

std::string ReportTraceLine(char direction, std::span<const uint8_t> bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string line;
  line.reserve(2 + 2 * bytes.size());
  line += direction;
  line += ' ';
  for (const uint8_t byte : bytes) {
    // High half first: 0x3E becomes "3e".
    line += Digits[byte >> 4];
    line += Digits[byte & 0x0F];
  }
  return line;
}

ReportTraceFile::ReportTraceFile(const std::string& path) {
  // Binary: lines end in LF on every system, so traces compare byte for byte.
  File = std::fopen(path.c_str(), "wb");
  if (File == nullptr) OpenError = std::strerror(errno);
}

ReportTraceFile::~ReportTraceFile() {
  if (File != nullptr) std::fclose(File);
}

void ReportTraceFile::Write(char direction, std::span<const uint8_t> bytes) {
  if (File == nullptr) return;
  // Formatted before locking, so other threads wait only for the file.
  std::string line = ReportTraceLine(direction, bytes);
  line += '\n';
  std::lock_guard lock(Lock);
  const bool written = std::fwrite(line.data(), 1, line.size(), File) == line.size();
  // Only the first failure is kept. EIO stands in when errno is 0, which would otherwise read as
  // success.
  if ((!written || std::fflush(File) != 0) && WriteFailure.empty()) {
    WriteFailure = std::strerror(errno != 0 ? errno : EIO);
  }
}

std::string ReportTraceFile::WriteError() {
  std::lock_guard lock(Lock);
  return WriteFailure;
}
