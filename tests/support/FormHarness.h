#pragma once
// A TMainForm on the simulated bootloader, with no window and no reader thread: tests deliver
// the device's replies themselves, one report at a time, as the reader thread would.

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/device/SimulatedDevice.h"
#include "core/form/EventLoop.h"
#include "core/form/MainUnit.h"

// The names of the phase indicators on view.
inline std::vector<std::string> VisibleIndicators(TMainForm& form) {
  std::vector<std::string> names;
  for (TControl* control : form.Controls()) {
    if (control->Visible() && control->Kind != ckButton) names.push_back(control->Name);
  }
  return names;
}

class FakeServices : public FormServices {
 public:
  std::vector<std::string> Errors;
  std::optional<std::string> NextFile;  // what the open dialog returns; none: cancelled
  int OpenDialogs = 0;
  int CloseRequests = 0;
  std::string Program = "/nonexistent/folder/application-loader";

  bool ExecuteOpenDialog(TOpenDialog& dialog) override {
    ++OpenDialogs;
    if (!NextFile) return false;
    dialog.FileName = *NextFile;
    return true;
  }
  void ShowError(const std::string& text) override { Errors.push_back(text); }
  void CloseForm() override { ++CloseRequests; }
  std::string ProgramPath() override { return Program; }
  // The reader thread's hand-offs wait in Loop until a test runs it. Timer1 does not tick by
  // itself: tests tick the form when they choose.
  void PostToMainThread(std::function<void()> call) override { Loop.Post(std::move(call)); }
  void StartTimer(int intervalMs, std::function<void()> /*tick*/) override {
    TimerInterval = intervalMs;
  }

  EventLoop Loop;
  int TimerInterval = 0;  // 0: Timer1 not started
};

// The download's events that tests look at, as they came.
class RecordedEvents : public DownloadListener {
 public:
  std::vector<DownloadResult> Ended;  // what DownloadEnded told, in order
  std::vector<PlacedImage> Placed;    // what ImagePlaced told, in order

  void DownloadEnded(const DownloadResult& result) override { Ended.push_back(result); }
  void MemoryMapReceived(const Report& reply) override {
    if (OnMap) OnMap(reply);
  }
  // A front end's work when the map has come (the additions for this board, say).
  std::function<void(const Report&)> OnMap;
  void ImagePlaced(const PlacedImage& image) override {
    Placed.push_back(image);
    if (OnPlaced) OnPlaced(image);
  }
  // A front end's word on what the file placed (it may end the download there).
  std::function<void(const PlacedImage&)> OnPlaced;
};

// Runs `services`' loop, with a tick of the form's timer every millisecond, until `done` holds;
// false if it still does not after a limit far beyond any run. Replies are handled as soon as
// the reader hands them over, so a download takes milliseconds, not a poll interval per report.
inline bool RunFormUntil(TMainForm& form, FakeServices& services,
                         const std::function<bool()>& done) {
  const int tick = services.Loop.AddTimer(std::chrono::milliseconds(1), [&form] {
    if (form.Timer1.Enabled) form.Timer1Timer();
  });
  const bool reached = services.Loop.RunUntil(done, std::chrono::seconds(60));
  services.Loop.RemoveTimer(tick);
  return reached;
}

// Timer1's tick, and the slices of the program phase that it starts, to the phase's end: a slice
// ends on the clock, so on a slow machine the phase takes several, each posted to the loop.
inline void TickForm(TMainForm& form, FakeServices& services) {
  form.Timer1Timer();
  while (form.ProgramRunning()) services.Loop.ProcessPending();
}

// Hands the next reply the device has ready to `form`, as the reader thread would. False when
// there is none.
inline bool DeliverReply(TMainForm& form) {
  const std::shared_ptr<HidDevice> handle = form.ReadHandle.load();
  if (!handle) return false;
  std::array<uint8_t, ReportSize> buffer{};
  const int count = handle->Read(buffer, 0);
  if (count <= 0) return false;
  form.ReceiveInputReport(std::span(buffer).first(static_cast<size_t>(count)));
  return true;
}

struct FormHarness {
  explicit FormHarness(const SimulatedDeviceConfig& config = {}, HelpProvider* help = nullptr,
                       FormOptions options = {.StartReaderThread = false})
      : Device(std::make_shared<SimulatedDevice>(config)),
        Hid(Device),
        Form(Services, Hid, help, std::move(options), &Events) {
    Form.FormCreate();
  }

  // Chooses `path` with "Load Appware".
  void Choose(const std::string& path) {
    Services.NextFile = path;
    Form.LoadFirmwareButtonClick();
  }

  // Hands the next reply the device has ready to the form. False when there is none.
  bool Deliver() { return DeliverReply(Form); }
  // Hands over every reply, also those that the handled ones bring about.
  void DeliverAll() {
    while (Deliver()) {
    }
  }

  // Hands `report` to the form as if the device had sent it.
  void Receive(const Report& report) {
    Form.ReceiveInputReport(report);
  }

  // The slices of a placement in slices (FormOptions::PlacementSlice), to its end.
  void Place() {
    while (Form.PlacementRunning()) Services.Loop.ProcessPending();
  }

  // Timer1's tick, and the slices of the program phase that it starts, to the phase's end.
  void Tick() { TickForm(Form, Services); }

  // A whole download: click, replies, the tick that runs the program phase, the verify replies.
  void Download() {
    Form.DownloadFirmwareButtonClick();
    Deliver();  // query reply: map, HEX file, erase
    Place();
    Deliver();  // erase done
    Tick();
    DeliverAll();
  }

  FakeServices Services;
  RecordedEvents Events;
  std::shared_ptr<SimulatedDevice> Device;
  SimulatedHidLayer Hid;
  TMainForm Form;
};
