// The report trace: what the tracing HID layer shows, and the lines of the trace file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/device/SimulatedDevice.h"
#include "core/device/TracingHidLayer.h"
#include "tests/support/HexWriter.h"

namespace {

struct Seen {
  char Direction;
  std::vector<uint8_t> Bytes;
};

// Collects what the tracing layer reports. The sink keeps a pointer to this object, so a Recorder
// has to be declared before the layer that uses it and must not move.
struct Recorder {
  std::mutex Lock;
  std::vector<Seen> Reports;
  ReportSink Sink() {
    return [this](char direction, std::span<const uint8_t> bytes) {
      // The sink may be called from a reading and a writing thread at once, so the list is
      // guarded.
      std::lock_guard lock(Lock);
      Reports.push_back({direction, {bytes.begin(), bytes.end()}});
    };
  }
};

TEST(ReportTraceTest, ShowsEachReportWrittenAndTheBytesEachReadReturned) {
  // ShortReplyBytes makes a read return 20 of the 65 bytes. The trace then has to show those 20
  // and not the whole buffer.
  const struct {
    const char* Name;
    std::optional<size_t> ShortReplyBytes;
    size_t Expected;
  } cases[] = {{"whole reports", std::nullopt, 65}, {"short reads", 20, 20}};
  for (const auto& c : cases) {
    SimulatedDeviceConfig config;
    config.ShortReplyBytes = c.ShortReplyBytes;
    auto device = std::make_shared<SimulatedDevice>(config);
    SimulatedHidLayer inner(device);
    Recorder recorder;
    TracingHidLayer hid(inner, recorder.Sink());
    ASSERT_EQ(hid.Enumerate().size(), 1u);
    auto writer = hid.Open(SimulatedHidLayer::BootloaderPath, haWrite);
    auto reader = hid.Open(SimulatedHidLayer::BootloaderPath, haRead);
    ASSERT_TRUE(writer && reader);

    const Report query = CommandReport(bcQuery);
    ASSERT_EQ(writer->Write(query), 65);
    std::array<uint8_t, 65> buffer{};
    ASSERT_EQ(reader->Read(buffer, 1000), static_cast<int>(c.Expected)) << c.Name;
    // Nothing to read, then a handle that fails: neither is a report.
    EXPECT_EQ(reader->Read(buffer, 0), 0) << c.Name;
    // A write through the read handle is refused with -1, yet it becomes the third record. The
    // empty read before it adds none.
    EXPECT_EQ(reader->Write(query), -1) << c.Name;

    ASSERT_EQ(recorder.Reports.size(), 3u) << c.Name;
    EXPECT_EQ(recorder.Reports[0].Direction, '>');
    EXPECT_EQ(recorder.Reports[0].Bytes, std::vector<uint8_t>(query.begin(), query.end()));
    EXPECT_EQ(recorder.Reports[1].Direction, '<');
    ASSERT_EQ(recorder.Reports[1].Bytes.size(), c.Expected) << c.Name;
    EXPECT_EQ(recorder.Reports[1].Bytes[1], bcQuery);
    // A write is shown as it was asked for, whatever became of it.
    EXPECT_EQ(recorder.Reports[2].Direction, '>');
  }
}

TEST(ReportTraceTest, OpenFailuresPassThroughWithTheirReason) {
  auto device = std::make_shared<SimulatedDevice>();
  SimulatedHidLayer inner(device);
  inner.FailOpen(SimulatedHidLayer::BootloaderPath, haRead, "Access is denied.");
  Recorder recorder;
  TracingHidLayer hid(inner, recorder.Sink());
  // Only the read side was told to fail, so the write handle still opens through the tracing
  // layer.
  EXPECT_NE(hid.Open(SimulatedHidLayer::BootloaderPath, haWrite), nullptr);
  EXPECT_EQ(hid.Open(SimulatedHidLayer::BootloaderPath, haRead), nullptr);
  EXPECT_EQ(hid.LastOpenError(), "Access is denied.");
}

TEST(ReportTraceTest, LinesAreTheDirectionAndLowerCaseHex) {
  const std::vector<uint8_t> bytes = {0x00, 0x07, 0xab, 0xff, 0x10};
  EXPECT_EQ(ReportTraceLine('<', bytes), "< 0007abff10");
  Report report{};
  report[1] = 0xC3;
  report[64] = 0x5e;
  // 65 bytes make 130 hex digits: 4 for the first two bytes, 124 zeros for the 62 bytes between,
  // and 2 for the last.
  EXPECT_EQ(ReportTraceLine('>', report), "> 00c3" + std::string(124, '0') + "5e");
}

TEST(ReportTraceTest, FileHoldsOneLinePerReportAndIsEmptiedFirst) {
  // The file starts with a line of its own, so a trace that appended would show up as an extra
  // first line.
  TempHexFile file("old contents\n", "trace.txt");
  {
    // The inner scope closes the trace before the file is read back, so that buffered lines have
    // reached it.
    ReportTraceFile trace(file.Path);
    ASSERT_TRUE(trace.IsOpen());
    trace.Write('>', CommandReport(bcErase));
    trace.Write('<', std::vector<uint8_t>{0x00, 0x02});
  }
  std::ifstream stream(file.Path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // The erase report is written at its full 65 bytes, "0004" and 126 zeros, while the two-byte
  // read gives just four digits.
  EXPECT_EQ(lines, (std::vector<std::string>{"> 0004" + std::string(126, '0'), "< 0002"}));
}

TEST(ReportTraceTest, FileThatCannotBeCreatedSaysWhy) {
  // The folder is missing, so the file cannot be created. The object still exists and keeps the
  // reason, and the caller has to ask IsOpen().
  ReportTraceFile trace("/nonexistent-folder/trace.txt");
  EXPECT_FALSE(trace.IsOpen());
  EXPECT_EQ(trace.Error(), "No such file or directory");
  trace.Write('>', CommandReport(bcQuery));  // does nothing, and does not crash
}

}  // namespace
