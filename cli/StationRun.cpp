#include "cli/StationRun.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>

#include <mutex>
#include <thread>

#include "cli/Interrupts.h"
#include "cli/JsonEvents.h"
#include "cli/RunChecks.h"
#include "cli/StationDevice.h"
#include "cli/TextFormat.h"
#include "core/device/HardwareId.h"
#include "core/run/Interruptions.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds PollInterval{250};
// A board just put in may not open at once (udev grants access a moment later).
constexpr double StationOpenSeconds = 5;
const char* const SomeFailedText = "one or more devices failed";
const char* const WaitingText = "waiting for a board";

// The name that stays with a socket: its location, else the node.
std::string SocketKey(const HidInterface& device) {
  return device.Location.empty() ? device.Path : "usb:" + device.Location;
}

// A download was never the station's to judge: the device vanished before it opened, or
// another loader has it.
bool NotAttempted(const DownloadRecord& record) {
  return record.Outcome == doInUse || (record.Outcome == doNotFound && !record.Device.has_value());
}

class Station {
 public:
  Station(HidLayer& hid, const StationSettings& settings, std::ostream& out, std::ostream& err)
      : Hid(hid),
        Settings(settings),
        Out(out),
        Err(err),
        Display(err, settings.Terminal, settings.Quiet) {}

  RunEnd Run();

 private:
  struct Slot {
    std::string Key;
    HidInterface Device;
    size_t Index = 0;  // from 1, in the order the sockets were first seen
    size_t Cycles = 0;
    std::unique_ptr<SelectedHidLayer> Layer;
    std::unique_ptr<DeviceOutput> Output;
    std::unique_ptr<ReportTraceFile> Trace;
    std::string TracePath;
    std::unique_ptr<DeviceThread> Download;
    bool AwaitingRemoval = false;
    std::optional<DownloadRecord> Last;
  };

  Slot& SlotFor(const HidInterface& device);
  void StartDownload(Slot& slot, const HidInterface& device);
  // The board is left alone: its trace cannot be made. Judged as a download that failed.
  void RefuseDownload(Slot& slot, const std::string& tracePath, const std::string& reason);
  void Finished(Slot& slot, const DownloadRecord& record);
  void Poll();
  // Signals are heard on the loop; `caught`: how many so far.
  void WatchSignals();
  void CheckInterrupts(int caught);
  bool AnyRunning() const;
  bool AnyBusy() const;
  void EndStation(bool atOnce);
  // A trace or log line that could not be written: said, and remembered for the verdict.
  void LoseRecord(const std::string& text);
  RunEnd Verdict(bool allVerified) const;
  void PrintTable();
  // Appends the record's log line; false, said on the display, when it could not.
  bool LogRecord(const DownloadRecord& record);
  // False, said on the display, when the slot's trace lost a line.
  bool TraceWritten(const Slot& slot);
  // Ctrl-C for --all: every running download stops where it is and is logged.
  void InterruptAll();

  SerializedHidLayer Hid;
  const StationSettings& Settings;
  std::ostream& Out;
  std::ostream& Err;
  StationDisplay Display;
  EventLoop Loop;
  std::map<std::string, std::unique_ptr<Slot>> Slots;
  std::vector<Slot*> Order;
  size_t Running = 0;
  size_t Passed = 0;
  size_t Failed = 0;
  bool Stopping = false;
  bool Interrupted = false;
  bool RecordLost = false;  // a log line or a trace line could not be written
  std::string LostText;     // what the first of them said
  RunEnd Ending;            // a station's, once it ends
};

Station::Slot& Station::SlotFor(const HidInterface& device) {
  const std::string key = SocketKey(device);
  std::unique_ptr<Slot>& slot = Slots[key];
  if (!slot) {
    slot = std::make_unique<Slot>();
    slot->Key = key;
    slot->Index = Order.size() + 1;
    slot->Output = std::make_unique<DeviceOutput>(Display, Err, StableSelector(device));
    Order.push_back(slot.get());
  }
  return *slot;
}

void Station::StartDownload(Slot& slot, const HidInterface& device) {
  slot.Device = device;
  ++slot.Cycles;
  const std::string key = slot.Key;
  slot.Layer = std::make_unique<SelectedHidLayer>(
      Hid, [key](const HidInterface& candidate) { return SocketKey(candidate) == key; });
  DownloadSettings download = Settings.Download;
  download.Trace = nullptr;
  if (Settings.Station) download.WaitSeconds = StationOpenSeconds;
  slot.Trace.reset();
  if (Settings.TracePath) {
    const std::string path = PerDeviceTracePath(*Settings.TracePath, device, slot.Index,
                                                Settings.Station ? slot.Cycles : 0);
    if (Settings.Files) {
      if (const std::optional<std::string> refused =
              Settings.Files->RefusalOf("the trace of one device", path)) {
        RefuseDownload(slot, path, *refused);
        return;
      }
    }
    slot.Trace = std::make_unique<ReportTraceFile>(path);
    slot.TracePath = path;
    if (!slot.Trace->IsOpen()) {
      const std::string reason = slot.Trace->Error();
      slot.Trace.reset();
      RefuseDownload(slot, path, reason);
      return;
    }
    download.Trace = slot.Trace.get();
  }
  slot.Download =
      std::make_unique<DeviceThread>(*slot.Layer, *slot.Output, std::move(download), Loop);
  ++Running;
  slot.Download->Start([this, &slot](int /*code*/) { Finished(slot, slot.Download->Record()); });
}

void Station::RefuseDownload(Slot& slot, const std::string& tracePath, const std::string& reason) {
  DownloadRecord record;
  record.Start = std::chrono::system_clock::now();
  record.End = record.Start;
  record.Device = slot.Device;
  record.Result = WriteFailureText(tracePath, reason);
  record.ExitCode = ecWriteFailed;
  slot.Output->Error(record.Result);
  if (JsonEventWriter* const events = Settings.Download.Events) {
    events->Result(&slot.Device, ecWriteFailed, RunOutcomeName(roWriteFailed), record.Result, 0);
  }
  ++Running;
  slot.AwaitingRemoval = true;  // busy until its end is heard
  // Heard on the loop, as a download's end is.
  Loop.Post([this, &slot, record] { Finished(slot, record); });
}

void Station::Finished(Slot& slot, const DownloadRecord& record) {
  --Running;
  slot.Last = record;
  slot.AwaitingRemoval = true;
  const bool traced = TraceWritten(slot);
  // Written and synced before the verdict: a board passes only once its line is on the disk. A
  // station's log holds the boards it judged: one gone before it opened, or held by another
  // loader, was never its board.
  const bool logged = (Settings.Station && NotAttempted(record)) || LogRecord(record);
  const bool recorded = logged && traced;
  if (!recorded && Settings.Station) {
    // The record is what a station is for: no board more without it.
    Loop.Post([this] { EndStation(true); });
  }
  const std::string label = StableSelector(slot.Device);
  if (Settings.Station) {
    if (NotAttempted(record)) {
      slot.Output->Status(record.Outcome == doInUse
                              ? record.Result + " Left alone until it is removed."
                              : WaitingText);
    } else {
      const bool passed = record.ExitCode == ecVerified && recorded;
      const int code = recorded ? record.ExitCode : ecWriteFailed;
      std::string result = recorded ? record.Result : "its record could not be written";
      if (record.Serial) result += "; " + BoardSerialText(*record.Serial);
      (passed ? Passed : Failed) += 1;
      std::string verdict = passed ? "PASS" : "FAIL";
      if (Display.IsTerminal()) {
        // Loud: inverse green or red, and the bell.
        verdict =
            std::string(passed ? "\033[1;42;97m" : "\033[1;41;97m") + " " + verdict + " \033[0m\a";
      }
      Display.Line(verdict + "  " + label + "  " + result + " (exit code " + std::to_string(code) +
                       ", " + TenthsText(record.Seconds()) + " s). Remove the board.",
                   !passed);
      if (Display.IsTerminal()) {
        slot.Output->Status(std::string(passed ? "PASS" : "FAIL") + ": remove the board");
      }
    }
  }
  // The task may go now: its form and its reader are done with.
  Loop.Post([this, &slot] {
    if (slot.Download && !slot.Download->UnderWay()) slot.Download.reset();
    if (Settings.Station) {
      if (Stopping && Running == 0) EndStation(false);
    } else if (Running == 0) {
      Loop.Exit(0);
    }
  });
}

bool Station::AnyRunning() const {
  return Running > 0;
}

bool Station::AnyBusy() const {
  return std::any_of(Order.begin(), Order.end(), [](const Slot* slot) {
    return slot->Download != nullptr || slot->AwaitingRemoval;
  });
}

void Station::Poll() {
  if (Stopping) return;
  std::vector<HidInterface> present = Bootloaders(Hid.Enumerate());
  if (Settings.Selector) {
    std::erase_if(present, [this](const HidInterface& device) {
      return !Settings.Selector->Matches(device);
    });
  }
  // A socket whose board was taken out waits for the next one.
  for (Slot* slot : Order) {
    if (!slot->AwaitingRemoval || slot->Download) continue;
    const bool stillThere = std::any_of(present.begin(), present.end(), [slot](const auto& d) {
      return SocketKey(d) == slot->Key;
    });
    if (!stillThere) {
      slot->AwaitingRemoval = false;
      slot->Output->Status(WaitingText);
    }
  }
  for (const HidInterface& device : present) {
    // Without --all, one board at a time.
    if (!Settings.All && AnyBusy()) break;
    Slot& slot = SlotFor(device);
    if (slot.Download || slot.AwaitingRemoval) continue;
    StartDownload(slot, device);
  }
}

bool Station::TraceWritten(const Slot& slot) {
  if (!slot.Trace) return true;
  const std::string failure = slot.Trace->WriteError();
  if (failure.empty()) return true;
  LoseRecord(WriteFailureText(slot.TracePath, failure));
  return false;
}

bool Station::LogRecord(const DownloadRecord& record) {
  if (Settings.Log == nullptr || Settings.Log->Append(DownloadLogLine(record, Settings.Placed))) {
    return true;
  }
  LoseRecord(WriteFailureText(Settings.Log->Path(), Settings.Log->Error()));
  return false;
}

void Station::InterruptAll() {
  Interrupted = true;
  for (Slot* slot : Order) {
    if (!slot->Download || !slot->Download->UnderWay()) continue;
    slot->Download->Interrupt(InterruptExitCode());
  }
}

void Station::WatchSignals() {
  if (Settings.Interrupts == nullptr) return;
  WatchInterruptions(Loop, *Settings.Interrupts, [this](int caught) { CheckInterrupts(caught); });
}

void Station::CheckInterrupts(int caught) {
  if (!Settings.Station) {
    InterruptAll();
    return;
  }
  if (caught >= 2) {
    EndStation(true);
    return;
  }
  Stopping = true;
  if (!AnyRunning()) {
    EndStation(false);
    return;
  }
  Display.Line("Stopping: the running downloads finish first. Ctrl-C again stops at once.", true);
}

void Station::EndStation(bool atOnce) {
  std::vector<std::string> leftBehind;
  for (const Slot* slot : Order) {
    if (slot->Download && slot->Download->UnderWay()) {
      leftBehind.push_back(StableSelector(slot->Device));
      // Logged here: the loop ends before the download's own end would be heard of.
      slot->Download->Interrupt(InterruptExitCode());
      LogRecord(slot->Download->Record());
    }
  }
  if (atOnce && !leftBehind.empty()) {
    std::string names;
    for (const std::string& name : leftBehind) names += (names.empty() ? "" : ", ") + name;
    Display.Line("error: Stopped at once; left mid-download: " + names + ".", true);
  }
  Display.Clear();
  Out << "Passed: " << Passed << ", failed: " << Failed + leftBehind.size() << '\n' << std::flush;
  Ending = Verdict(Failed + leftBehind.size() == 0);
  Loop.Exit(ExitCodeOf(Ending.Outcome));
}

void Station::PrintTable() {
  // With --serial, each board's number and whether it kept it.
  const bool serials = Settings.Download.Serials != nullptr;
  const auto serialOf = [](const Slot* slot) -> std::string {
    if (!slot->Last || !slot->Last->Serial) return "-";
    const BoardSerial& serial = *slot->Last->Serial;
    return serial.Use == snUsed ? serial.Text : serial.Text + " (not used)";
  };
  size_t deviceWidth = std::string("Device").size();
  size_t resultWidth = std::string("Result").size();
  for (const Slot* slot : Order) {
    deviceWidth = std::max(deviceWidth, StableSelector(slot->Device).size());
    if (slot->Last) resultWidth = std::max(resultWidth, slot->Last->Result.size());
  }
  const auto pad = [](std::string text, size_t width) {
    text.resize(std::max(text.size(), width), ' ');
    return text;
  };
  Out << pad("Device", deviceWidth) << "  " << pad("Result", resultWidth) << "  Code  Seconds"
      << (serials ? "  Serial" : "") << '\n';
  for (const Slot* slot : Order) {
    const DownloadRecord record = slot->Last.value_or(DownloadRecord{});
    const std::string code = std::to_string(record.ExitCode);
    const std::string seconds = TenthsText(record.Seconds());
    Out << pad(StableSelector(slot->Device), deviceWidth) << "  " << pad(record.Result, resultWidth)
        << "  " << std::string(4 - std::min<size_t>(4, code.size()), ' ') << code << "  "
        << std::string(7 - std::min<size_t>(7, seconds.size()), ' ') << seconds
        << (serials ? "  " + serialOf(slot) : "") << '\n';
  }
  Out << std::flush;
}

void Station::LoseRecord(const std::string& text) {
  if (!RecordLost) LostText = text;
  RecordLost = true;
  Display.Line("error: " + text, true);
}

RunEnd Station::Verdict(bool allVerified) const {
  // A station stops for a lost record, which failed its board: that is its last word. With
  // --all a failed download keeps its own code, and a lost record ends a run that passed.
  if (RecordLost && Settings.Station) return {roWriteFailed, LostText};
  if (!allVerified) return {roSomeFailed, SomeFailedText};
  if (RecordLost) return {roWriteFailed, LostText};
  return {roVerified, {}};
}

RunEnd Station::Run() {
  if (Settings.Station) {
    Display.Line(Settings.All ? "Station: every socket programs the board put into it. Ctrl-C "
                                "ends."
                              : "Station: put a board in. Ctrl-C ends.");
    Loop.AddTimer(PollInterval, [this] { Poll(); });
    WatchSignals();
    Loop.Post([this] { Poll(); });
    Loop.Run();
    return Ending;
  }

  const std::vector<HidInterface> present = Bootloaders(Hid.Enumerate());
  if (present.empty()) {
    Display.Line(std::string("error: ") + DeviceNotFoundText, true);
    return {roNotFound, DeviceNotFoundText};
  }
  for (const HidInterface& device : present) SlotFor(device);
  for (const HidInterface& device : present) StartDownload(*Slots[SocketKey(device)], device);
  WatchSignals();
  Loop.Run();
  Display.Clear();
  PrintTable();
  const bool allVerified = std::all_of(Order.begin(), Order.end(), [](const Slot* slot) {
    return slot->Last && slot->Last->ExitCode == ecVerified;
  });
  if (Interrupted) return {InterruptOutcome(), "Interrupted."};
  if (!allVerified) Err << "error: " << SomeFailedText << '\n' << std::flush;
  return Verdict(allVerified);
}

}  // namespace

RunEnd RunStation(HidLayer& hid, const StationSettings& settings, std::ostream& out,
                  std::ostream& err) {
  Station station(hid, settings, out, err);
  return station.Run();
}

std::string PerDeviceTracePath(const std::string& path, const HidInterface& device, size_t index,
                               size_t cycle) {
  namespace fs = std::filesystem;
  std::string name = device.Location;
  if (name.empty()) name = device.Serial;
  // A serial may hold characters a file name must not.
  std::replace_if(
      name.begin(), name.end(), [](char code) { return code == '/' || code == '\\'; }, '_');
  if (name.empty()) name = std::to_string(index);
  if (cycle > 1) {
    // Appended in two steps: GCC 12 warns falsely (-Wrestrict) about "-" + std::to_string(...).
    name += '-';
    name += std::to_string(cycle);
  }
  const fs::path original(path);
  fs::path changed = original;
  changed.replace_filename(original.stem().string() + "-" + name + original.extension().string());
  return changed.string();
}
