#include "cli/DeviceContents.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/DeviceWait.h"
#include "cli/Interrupts.h"
#include "cli/OutputPaths.h"
#include "cli/RunChecks.h"
#include "cli/TextFormat.h"
#include "core/device/BootloaderSearch.h"
#include "core/device/HardwareId.h"
#include "core/form/MainUnit.h"
#include "core/image/HexFile.h"
#include "core/image/HexImageWriter.h"
#include "core/protocol/BootloaderSession.h"
#include "core/protocol/ReadBackCompare.h"
#include "core/protocol/ReadBackPlan.h"

const char* const ContentsLostText = "Lost the device while reading it.";

namespace {

using Clock = std::chrono::steady_clock;
// A read waits at most this long at a time, so the deadline is looked at now and then.
constexpr int ReadSliceMs = 50;

class DeviceContents final : public BootloaderSession {
 public:
  DeviceContents(HidLayer& hid, const ContentsSettings& settings, const HexRecords& records,
                 std::ostream& out, ConsoleOutput& output)
      : Records(&records),
        Hid(hid,
            [trace = settings.Trace](char direction, std::span<const uint8_t> bytes) {
              if (trace != nullptr) trace->Write(direction, bytes);
            }),
        Settings(settings),
        Out(out),
        Output(output) {}

  int Run();

 protected:
  bool WriteReport(const Report& report) override {
    // A device that is gone also fails the read that follows.
    return Writer && Writer->Write(report) >= 0;
  }

 private:
  std::optional<int> Connect();
  std::optional<int> AwaitReply(uint8_t command, std::optional<uint32_t> address, Report& reply);
  std::optional<int> QueryMemoryMap();
  int Info();
  int Verify();
  int Read();
  void ShowProgress(const char* name, uint64_t done, uint64_t total);

  const HexRecords* Records;  // --verify's file, read once
  TracingHidLayer Hid;
  const ContentsSettings& Settings;
  std::ostream& Out;
  ConsoleOutput& Output;
  HidInterface Device;
  std::shared_ptr<HidDevice> Writer;
  std::shared_ptr<HidDevice> Reader;
  std::unique_ptr<DeviceLock> Lock;
  uint8_t FirstDifferenceAsked = 0;
  int LastPercent = -1;
};

int DeviceContents::Run() {
  if (const std::optional<int> failed = Connect()) return *failed;
  switch (Settings.Mode) {
    case imInfo:
      return Info();
    case imVerify:
      return Verify();
    case imRead:
      return Read();
  }
  return ecUsage;
}

// Opens and locks the first bootloader as the download's search does, waiting for it under
// --wait: a device another loader downloads to is never read in between its reports.
std::optional<int> DeviceContents::Connect() {
  BootloaderSearch search;
  const DeviceAttempt attempt = WaitForDevice(
      Hid, Settings.WaitSeconds, Output,
      [this, &search](bool /*last*/) {
        search = SearchBootloader(Hid);
        return DeviceAttempt{search.Status, search.Device.Path, search.Reason};
      },
      Settings.Interrupts);
  if (attempt.Interrupted) return Output.End(InterruptOutcome(), "Interrupted.");
  switch (attempt.Status) {
    case ssOpened:
      Device = search.Device;
      Writer = std::move(search.Writer);
      Reader = std::move(search.Reader);
      Lock = std::move(search.Lock);
      if (Settings.Opened) Settings.Opened(Device);
      return std::nullopt;
    case ssInUse:
      return Output.End(roInUse, DeviceInUseText);
    case ssNotOpenable: {
      const int code = Output.End(roNotFound, DeviceNotFoundText);
      Output.Error(NotOpenableText(attempt));
      return code;
    }
    case ssSearchFailed:
      return Output.End(roNotFound, attempt.Reason);
    case ssNotFound:
      break;
  }
  return Output.End(roNotFound, DeviceNotFoundText);
}

// Reads until the reply to the request just written comes: reports of another command, or a
// read-back reply for another address, are strays from before and are passed over.
std::optional<int> DeviceContents::AwaitReply(uint8_t command, std::optional<uint32_t> address,
                                              Report& reply) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(Settings.TimeoutSeconds));
  for (;;) {
    if (Settings.Interrupts != nullptr && Settings.Interrupts->load() > 0) {
      // Nothing more is sent: the device is left as it is.
      const char* const phase =
          command == bcQuery ? "query" : (Settings.Mode == imRead ? "read" : "verify");
      return Output.End(InterruptOutcome(), std::string("Interrupted in the ") + phase + " phase.");
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Output.End(
          roTimeout, "No reply from the device for " + SecondsText(Settings.TimeoutSeconds) + ".");
    }
    Report buffer{};
    const int count =
        Reader->Read(buffer, static_cast<int>(std::min<int64_t>(left.count(), ReadSliceMs)));
    if (count < 0) return Output.End(roLost, ContentsLostText);
    if (count == 0) continue;
    if (static_cast<size_t>(count) < ReportSize) {
      return Output.End(roShortReply, ShortReportText(static_cast<size_t>(count)));
    }
    if (buffer[CommandByte] != command) continue;
    if (address && GetUInt32(buffer, AddressByte) != *address) continue;
    reply = buffer;
    return std::nullopt;
  }
}

// The query, and the map and blank buffers from its reply.
std::optional<int> DeviceContents::QueryMemoryMap() {
  SendQuery();
  Report reply{};
  if (const std::optional<int> failed = AwaitReply(bcQuery, std::nullopt, reply)) return failed;
  if (Settings.MapReceived) Settings.MapReceived(Device, reply);
  switch (ApplyQueryReply(reply)) {
    case mrInvalid:
      return Output.End(roInvalidMap, InvalidMemoryMapText);
    case mrAllocationFailed:
      return Output.End(roBuffersUnavailable, BuffersUnavailableText);
    case mrReady:
      break;
  }
  return std::nullopt;
}

int DeviceContents::Info() {
  SendQuery();
  Report reply{};
  if (const std::optional<int> failed = AwaitReply(bcQuery, std::nullopt, reply)) return *failed;
  if (Settings.MapReceived) Settings.MapReceived(Device, reply);
  const QueryReply map = DecodeQueryReply(reply);
  Out << "Device: " << EscapedText(Device.Path) << "\n"
      << "Hardware ID: " << EscapedText(Device.HardwareId) << "\n"
      << MemoryMapSummary(map.BytesPerPacket, map.BytesPerAddress,
                          std::span(map.Regions.data(), map.RegionCount))
      << std::flush;
  if (!IsUsableMemoryMap(map)) return Output.End(roInvalidMap, InvalidMemoryMapText);
  return Output.End(roDone);
}

int DeviceContents::Verify() {
  if (const std::optional<int> failed = QueryMemoryMap()) return *failed;
  // The file was read, and checked, before the device was looked for.
  if (const HexLoadResult result = PlaceHexRecords(*Records, *this); result != hrLoaded) {
    return Output.End(roHexError, HexLoadErrorText(result));
  }
  std::vector<ReadBackBlock> blocks;
  for (std::optional<ReadBackBlock> block = FirstReadBackBlock(*this, rsFileOnDevice); block;
       block = NextReadBackBlock(*this, rsFileOnDevice, *block)) {
    blocks.push_back(*block);
  }
  if (blocks.empty()) return Output.End(roHexError, NothingToVerifyText(Settings.HexPath));

  std::optional<VerifyDifference> first;
  uint64_t differing = 0;
  for (size_t done = 0; done < blocks.size(); ++done) {
    ShowProgress("Verify", done, blocks.size());
    const ReadBackBlock& block = blocks[done];
    CurrentRegion = block.Region;
    CurrentAddress = block.Address;
    RequestReadBack();
    Report reply{};
    if (const std::optional<int> failed = AwaitReply(bcReadBack, block.Address, reply)) {
      return *failed;
    }
    if (const std::optional<VerifyDifference> difference =
            FirstReplyDifference(reply, *this, block)) {
      if (!first) {
        first = difference;
        FirstDifferenceAsked = block.Count;
      }
      ++differing;
    }
  }
  ShowProgress("Verify", blocks.size(), blocks.size());

  if (!first) {
    Output.EndProgress();
    Output.Note("Verify Complete");
    return Output.End(roVerified);
  }
  const int code = Output.End(roVerifyFail, VerifyFailText);
  if (!first->Expected || !first->Read) {
    Output.Detail("First difference: the device answered the block at " + Hex(first->Address) +
                  " with " + Plural(first->AnsweredCount.value_or(0), "byte", "bytes") +
                  " instead of " + std::to_string(FirstDifferenceAsked) + ".");
  } else {
    Output.Detail(
        "First difference at device address " + Hex(first->Address) +
        (BytesPerAddress > 1 ? ", byte " + std::to_string(first->ByteInUnit) + " of the unit"
                             : std::string()) +
        ": expected " + HexByte(*first->Expected) + ", read " + HexByte(*first->Read) + ".");
  }
  Output.Detail(std::to_string(differing) + " of " + Plural(blocks.size(), "block", "blocks") +
                " read back " + (differing == 1 ? "differs." : "differ."));
  return code;
}

int DeviceContents::Read() {
  if (const std::optional<int> failed = QueryMemoryMap()) return *failed;
  const uint64_t total = ReadBackBlockCount(*this, rsWholeDevice);
  uint64_t done = 0;
  for (std::optional<ReadBackBlock> block = FirstReadBackBlock(*this, rsWholeDevice); block;
       block = NextReadBackBlock(*this, rsWholeDevice, *block)) {
    ShowProgress("Read", done++, total);
    CurrentRegion = block->Region;
    CurrentAddress = block->Address;
    RequestReadBack();
    Report reply{};
    if (const std::optional<int> failed = AwaitReply(bcReadBack, block->Address, reply)) {
      return *failed;
    }
    const ReadBackReply decoded = DecodeReadBackReply(reply);
    if (!ReplyAnswers(reply, *block)) {
      return Output.End(roLost, "The device answered the read-back of " + Hex(block->Address) +
                                    " with " + Plural(decoded.Count, "byte", "bytes") +
                                    " instead of " + std::to_string(block->Count) + ".");
    }
    const std::span<uint8_t> image = GetRegionBuffer(block->Region);
    const uint64_t imageBytes = std::min<uint64_t>(
        uint64_t{Regions[block->Region].Length} * BytesPerAddress, image.size());
    const auto count = static_cast<size_t>(std::min<uint64_t>(
        decoded.Count, imageBytes > block->Offset ? imageBytes - block->Offset : 0));
    std::copy_n(reply.begin() + static_cast<ptrdiff_t>(PacketDataByte(BytesPerPacket)), count,
                image.begin() + static_cast<ptrdiff_t>(block->Offset));
  }
  ShowProgress("Read", total, total);

  HexWriteOptions options;
  options.KeepBlankRecords = Settings.ReadAll;
  const HexSaveResult saved = Settings.HexPath == "-"
                                  ? WriteHexToStream(*this, options, Out)
                                  : SaveHexImage(Settings.HexPath, *this, options);
  if (!saved.Saved) return Output.End(roOutputRefused, saved.Error);
  Output.EndProgress();
  Output.Note("Read Complete");
  Output.Note("Wrote " + Settings.HexPath + ": " +
              Plural(saved.Summary.DataBytes, "data byte", "data bytes") + " in " +
              Plural(saved.Summary.DataRecords, "record", "records") + ".");
  if (saved.Summary.BytesOutOfReach > 0) {
    Output.Note("Left out " + Plural(saved.Summary.BytesOutOfReach, "byte", "bytes") +
                " beyond the 4 GiB that a HEX file can address.");
  }
  return Output.End(roDone);
}

void DeviceContents::ShowProgress(const char* name, uint64_t done, uint64_t total) {
  const int percent = ProgressPercent(done, total == 0 ? 1 : total);
  if (percent == LastPercent) return;
  Output.Progress(name, percent, LastPercent < 0);
  LastPercent = percent;
}

}  // namespace

std::string MemoryMapSummary(uint8_t bytesPerPacket, uint8_t bytesPerAddress,
                             std::span<const MemoryRegion> regions) {
  std::ostringstream text;
  text << "Memory map: " << Plural(bytesPerPacket, "byte", "bytes") << " per packet, "
       << Plural(bytesPerAddress, "byte", "bytes") << " per address unit, "
       << Plural(regions.size(), "region", "regions") << "\n";
  for (size_t index = 0; index < regions.size(); ++index) {
    const MemoryRegion& region = regions[index];
    text << "Region " << index << ": type " << int{region.RegionType} << ", start "
         << Hex(region.StartAddress) << ", " << Hex(region.Length) << " units ("
         << Plural(uint64_t{region.Length} * bytesPerAddress, "byte", "bytes") << "), "
         << (region.RegionType == ExcludedRegionType ? "not programmed (type 3)" : "programmed")
         << "\n";
  }
  return text.str();
}

int ReadDeviceContents(HidLayer& hid, const ContentsSettings& settings, std::ostream& out,
                       ConsoleOutput& output) {
  // Whatever can be refused without the device is refused first, as a download does. The
  // file --verify reads may have been read already (before the trace was made).
  HexRecords records;
  if (settings.Mode == imVerify && !settings.Records) {
    records = ReadHexFileRecords(settings.HexPath);
    if (records.Result != hrLoaded) return output.End(roHexError, HexLoadErrorText(records.Result));
  }
  if (settings.Mode == imRead && settings.HexPath != "-") {
    if (const std::string error = CheckHexImageWritable(settings.HexPath); !error.empty()) {
      return output.End(roOutputRefused, error);
    }
  }
  DeviceContents contents(hid, settings, settings.Records ? *settings.Records : records, out,
                          output);
  return contents.Run();
}
