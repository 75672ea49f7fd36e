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
#include "cli/RunChecks.h"
#include "cli/TextFormat.h"
#include "core/device/HardwareId.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds PollInterval{250};
constexpr std::chrono::milliseconds InterruptCheckInterval{50};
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

// The station's one layer, shared by the devices' threads: one search or open at a time.
class SerializedHidLayer final : public HidLayer {
 public:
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

class Station {
 public:
  Station(HidLayer& hid, const StationSettings& settings, std::ostream& out, std::ostream& err)
      : Hid(hid),
        Settings(settings),
        Out(out),
        Err(err),
        Display(err, settings.Terminal, settings.Quiet) {}

  int Run();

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
  void Finished(Slot& slot);
  void Poll();
  void CheckInterrupts();
  bool AnyRunning() const;
  bool AnyBusy() const;
  void EndStation(bool atOnce);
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
  int SeenInterrupts = 0;
  bool Stopping = false;
  bool Interrupted = false;
  bool RecordLost = false;  // a log line or a trace line could not be written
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
    slot.Trace = std::make_unique<ReportTraceFile>(path);
    slot.TracePath = path;
    if (slot.Trace->IsOpen()) {
      download.Trace = slot.Trace.get();
    } else {
      slot.Output->Error("cannot write the trace file " + path + ": " + slot.Trace->Error() + ".");
    }
  }
  slot.Download =
      std::make_unique<DeviceThread>(*slot.Layer, *slot.Output, std::move(download), Loop);
  ++Running;
  slot.Download->Start([this, &slot](int /*code*/) { Finished(slot); });
}

void Station::Finished(Slot& slot) {
  --Running;
  const DownloadRecord record = slot.Download->Record();
  slot.Last = record;
  slot.AwaitingRemoval = true;
  const bool traced = TraceWritten(slot);
  if ((!LogRecord(record) || !traced) && Settings.Station) {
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
      const bool passed = record.ExitCode == ecVerified;
      (passed ? Passed : Failed) += 1;
      std::string verdict = passed ? "PASS" : "FAIL";
      if (Display.IsTerminal()) {
        // Loud: inverse green or red, and the bell.
        verdict =
            std::string(passed ? "\033[1;42;97m" : "\033[1;41;97m") + " " + verdict + " \033[0m\a";
      }
      Display.Line(verdict + "  " + label + "  " + record.Result + " (exit code " +
                       std::to_string(record.ExitCode) + ", " + TenthsText(record.Seconds()) +
                       " s). Remove the board.",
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
  RecordLost = true;
  Display.Line("error: " + WriteFailureText(slot.TracePath, failure), true);
  return false;
}

bool Station::LogRecord(const DownloadRecord& record) {
  if (Settings.Log == nullptr || Settings.Log->Append(DownloadLogLine(
                                     record, Settings.Hex, *Settings.Download.HexFileRecords))) {
    return true;
  }
  RecordLost = true;
  Display.Line("error: " + WriteFailureText(Settings.Log->Path(), Settings.Log->Error()), true);
  return false;
}

void Station::InterruptAll() {
  Interrupted = true;
  for (Slot* slot : Order) {
    if (!slot->Download || !slot->Download->UnderWay()) continue;
    slot->Download->Interrupt(InterruptExitCode());
  }
}

void Station::CheckInterrupts() {
  const int caught = Settings.Interrupts != nullptr ? Settings.Interrupts->load() : 0;
  if (caught == SeenInterrupts) return;
  SeenInterrupts = caught;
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
  Loop.Exit(RecordLost ? ecWriteFailed
                       : (Failed + leftBehind.size() == 0 ? ecVerified : ecSomeFailed));
}

void Station::PrintTable() {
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
  Out << pad("Device", deviceWidth) << "  " << pad("Result", resultWidth) << "  Code  Seconds\n";
  for (const Slot* slot : Order) {
    const DownloadRecord record = slot->Last.value_or(DownloadRecord{});
    const std::string code = std::to_string(record.ExitCode);
    const std::string seconds = TenthsText(record.Seconds());
    Out << pad(StableSelector(slot->Device), deviceWidth) << "  " << pad(record.Result, resultWidth)
        << "  " << std::string(4 - std::min<size_t>(4, code.size()), ' ') << code << "  "
        << std::string(7 - std::min<size_t>(7, seconds.size()), ' ') << seconds << '\n';
  }
  Out << std::flush;
}

int Station::Run() {
  if (Settings.Station) {
    Display.Line(Settings.All ? "Station: every socket programs the board put into it. Ctrl-C "
                                "ends."
                              : "Station: put a board in. Ctrl-C ends.");
    Loop.AddTimer(PollInterval, [this] { Poll(); });
    Loop.AddTimer(InterruptCheckInterval, [this] { CheckInterrupts(); });
    Loop.Post([this] { Poll(); });
    return Loop.Run();
  }

  const std::vector<HidInterface> present = Bootloaders(Hid.Enumerate());
  if (present.empty()) {
    Display.Line(std::string("error: ") + DeviceNotFoundText, true);
    return ecDeviceNotFound;
  }
  for (const HidInterface& device : present) SlotFor(device);
  for (const HidInterface& device : present) StartDownload(*Slots[SocketKey(device)], device);
  Loop.AddTimer(InterruptCheckInterval, [this] { CheckInterrupts(); });
  Loop.Run();
  Display.Clear();
  PrintTable();
  const bool allVerified = std::all_of(Order.begin(), Order.end(), [](const Slot* slot) {
    return slot->Last && slot->Last->ExitCode == ecVerified;
  });
  if (Interrupted) return InterruptExitCode();
  if (allVerified) return RecordLost ? ecWriteFailed : ecVerified;
  Err << "error: " << SomeFailedText << '\n' << std::flush;
  return ecSomeFailed;
}

}  // namespace

int RunStation(HidLayer& hid, const StationSettings& settings, std::ostream& out,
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
  if (cycle > 1) name += "-" + std::to_string(cycle);
  const fs::path original(path);
  fs::path changed = original;
  changed.replace_filename(original.stem().string() + "-" + name + original.extension().string());
  return changed.string();
}

size_t StationDisplay::AddRow(const std::string& label) {
  std::lock_guard lock(Lock);
  Rows.push_back({label, {}});
  return Rows.size() - 1;
}

void StationDisplay::SetRow(size_t row, const std::string& text) {
  std::lock_guard lock(Lock);
  if (row >= Rows.size() || Rows[row].Text == text) return;
  Rows[row].Text = text;
  if (Terminal && !Quiet) Redraw();
}

void StationDisplay::Line(const std::string& text, bool always) {
  std::lock_guard lock(Lock);
  if (Quiet && !always) return;
  if (Terminal) Erase();
  Stream << text << '\n';
  if (Terminal && !Quiet) Redraw();
  Stream << std::flush;
}

void StationDisplay::Clear() {
  std::lock_guard lock(Lock);
  if (!Terminal) return;
  Erase();
  Stream << std::flush;
}

void StationDisplay::Erase() {
  if (Drawn == 0) return;
  // To the start of the first device line, then away with everything below.
  Stream << "\033[" << Drawn << "F\033[J";
  Drawn = 0;
}

void StationDisplay::Redraw() {
  size_t width = 0;
  for (const Row& row : Rows) width = std::max(width, row.Label.size());
  if (Drawn > 0) Stream << "\033[" << Drawn << "F";
  for (const Row& row : Rows) {
    std::string label = row.Label;
    label.resize(width, ' ');
    Stream << label << "  " << row.Text << "\033[K\n";
  }
  Stream << "\033[J" << std::flush;
  Drawn = Rows.size();
}

DeviceOutput::DeviceOutput(StationDisplay& display, std::ostream& stream, std::string label)
    : ConsoleOutput(stream, false, display.IsQuiet()),
      Display(display),
      Label(std::move(label)),
      Row(display.AddRow(Label)) {}

void DeviceOutput::Progress(const std::string& name, int percent, bool appeared) {
  if (Display.IsTerminal()) {
    Display.SetRow(Row, BarLine(name, percent));
    return;
  }
  const int step = percent / 10;
  if (!appeared && step <= LastStep) return;
  LastStep = step;
  Display.Line(Label + ": " + BarLine(name, percent));
}

void DeviceOutput::Note(const std::string& text) {
  LastStep = -1;
  if (Display.IsTerminal()) {
    Display.SetRow(Row, text);
    return;
  }
  Display.Line(Label + ": " + text);
}

void DeviceOutput::Error(const std::string& text) {
  const std::string shown = EscapedText(text);
  if (Display.IsTerminal()) Display.SetRow(Row, "error: " + shown);
  Display.Line(Label + ": error: " + shown, true);
}

void DeviceOutput::Status(const std::string& text) {
  if (Display.IsTerminal()) {
    Display.SetRow(Row, text);
    return;
  }
  Display.Line(Label + ": " + text);
}
