// The loader's form in a web page: the page draws the controls, WebHID (or the simulated device
// in the page) carries the reports, and everything runs on the page's one thread. The page's
// script (loader.js) calls the exported functions below; the form reaches the page through the
// page hooks (Module.page).

#include <emscripten/emscripten.h>
#include <emscripten/html5.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/device/HardwareId.h"
#include "core/form/MainUnit.h"
#include "core/image/HexFile.h"
#include "core/run/FirmwareManifest.h"
#include "core/run/RunOutcome.h"
#include "web/SimulatedLink.h"
#include "core/device/SimulatedProfile.h"

// clang-format off
EM_JS(int, PageAddControl, (const char* name, int kind, const char* caption, int left, int top,
                            int width, int height, int tabOrder, int visible), {
  return Module.page.addControl(UTF8ToString(name), kind, UTF8ToString(caption), left, top, width,
                                height, tabOrder, !!visible);
});
EM_JS(void, PageControlChanged, (const char* name, const char* caption, int left, int width,
                                 int visible, int position), {
  Module.page.controlChanged(UTF8ToString(name), UTF8ToString(caption), left, width, !!visible,
                             position);
});
EM_JS(void, PageSetTitle, (const char* title), { Module.page.setTitle(UTF8ToString(title)); });
EM_JS(void, PageShowError, (const char* text), { Module.page.showError(UTF8ToString(text)); });
EM_JS(void, PageClose, (), { Module.page.close(); });
EM_JS(int, PageDevicePresent, (), { return Module.page.devicePresent() ? 1 : 0; });
EM_JS(int, PageDeviceVendor, (), { return Module.page.deviceVendor(); });
EM_JS(int, PageDeviceProduct, (), { return Module.page.deviceProduct(); });
EM_JS(void, PageSendReport, (const uint8_t* report), {
  Module.page.sendReport(HEAPU8.slice(report, report + 65));
});
EM_JS(int, PageOpenHelp, (const char* path), {
  return Module.page.openHelp(UTF8ToString(path)) ? 1 : 0;
});
EM_JS(void, PageCloseHelp, (), { Module.page.closeHelp(); });
// The page's word on what the file placed into the map the device answered with: a refusal's
// text (malloc'ed, for the form's box), or null to go on to the erase.
EM_JS(char*, PageCheckPlacement, (const char* map, double outsideByte), {
  const text = Module.page.checkPlacement(JSON.parse(UTF8ToString(map)), outsideByte);
  if (!text) return 0;
  const size = lengthBytesUTF8(text) + 1;
  const pointer = _malloc(size);
  stringToUTF8(text, pointer, size);
  return pointer;
});
EM_JS(void, PageDownloadEnded, (const char* outcome, int succeeded, const char* text), {
  Module.page.downloadEnded(UTF8ToString(outcome), succeeded !== 0, UTF8ToString(text));
});
// clang-format on

namespace {

constexpr const char* WebHidPath = "webhid";

// One handle on the device the page holds. Reports go out through the page; input reports come
// in through web_input_report, not through Read: the page has no reader thread.
class PageHidDevice final : public HidDevice {
 public:
  explicit PageHidDevice(HidAccess access) : Access(access) {}

  // The report is handed to the page, which writes it after the ones before it; a write that
  // fails or never ends is the device lost, told through web_device_lost.
  int Write(std::span<const uint8_t, HidReportSize> report) override {
    if (Access != haWrite || PageDevicePresent() == 0) return -1;
    PageSendReport(report.data());
    return static_cast<int>(HidReportSize);
  }
  int Read(std::span<uint8_t>, int) override { return Access == haRead ? 0 : -1; }

 private:
  HidAccess Access;
};

// The one device the page holds, WebHID's or the simulated one. WebHID shows no release number:
// the chooser's filter has matched vendor and product, and the revision is taken as the
// bootloader's.
class PageHidLayer final : public HidLayer {
 public:
  std::vector<HidInterface> Enumerate() override {
    if (PageDevicePresent() == 0) return {};
    const auto vendor = static_cast<uint16_t>(PageDeviceVendor());
    const auto product = static_cast<uint16_t>(PageDeviceProduct());
    return {{WebHidPath, BuildHardwareId(vendor, product, 0x0001, std::nullopt)}};
  }
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override {
    if (path != WebHidPath || PageDevicePresent() == 0) return nullptr;
    return std::make_unique<PageHidDevice>(access);
  }
};

class PageHelp final : public HelpProvider {
 public:
  bool Initialize(const std::string& path) override {
    Page = path;
    return true;
  }
  void DisplayTopic() override { PageOpenHelp(Page.c_str()); }
  void CloseAll() override { PageCloseHelp(); }

 private:
  std::string Page;
};

// The HEX byte address of the first data byte of `records` that lies in no region of `map`:
// the placement drops such bytes.
std::optional<uint64_t> FirstByteOutside(const HexRecords& records, const MemoryMap& map) {
  const uint64_t bytesPerAddress = map.BytesPerAddress;
  const size_t count = std::min<size_t>(map.RegionCount, RegionSlots);
  for (const HexRecords::Record& record : records.Records) {
    uint64_t at = record.Address;
    const uint64_t end = at + record.ByteCount;
    while (at < end) {
      bool inside = false;
      for (size_t index = 0; index < count && !inside; ++index) {
        const uint64_t begin = map.Regions[index].StartAddress * bytesPerAddress;
        const uint64_t stop = RegionEnd(map.Regions[index]) * bytesPerAddress;
        if (at >= begin && at < stop) {
          inside = true;
          at = std::min(end, stop);
        }
      }
      if (!inside) return at;
    }
  }
  return std::nullopt;
}

// The map as the page reads it: {"bytesPerPacket": N, "bytesPerAddress": N, "regions":
// [{"type": N, "start": N, "length": N}, ...]}.
std::string MapJson(const MemoryMap& map) {
  std::string json = "{\"bytesPerPacket\": " + std::to_string(map.BytesPerPacket) +
                     ", \"bytesPerAddress\": " + std::to_string(map.BytesPerAddress) +
                     ", \"regions\": [";
  const size_t count = std::min<size_t>(map.RegionCount, RegionSlots);
  for (size_t index = 0; index < count; ++index) {
    const MemoryRegion& region = map.Regions[index];
    if (index > 0) json += ", ";
    json += "{\"type\": " + std::to_string(region.RegionType) +
            ", \"start\": " + std::to_string(region.StartAddress) +
            ", \"length\": " + std::to_string(region.Length) + "}";
  }
  return json + "]}";
}

class PageFormServices final : public FormServices, public ControlObserver {
 public:
  // The file the page's file input gave, for the open dialog to return.
  std::string ChosenFile;
  bool FileChosen = false;

  bool ExecuteOpenDialog(TOpenDialog& dialog) override {
    if (!FileChosen) return false;
    dialog.FileName = ChosenFile;
    return true;
  }
  void ShowError(const std::string& text) override { PageShowError(text.c_str()); }
  void CloseForm() override { PageClose(); }
  std::string ProgramPath() override { return "/application-loader"; }
  void PostToMainThread(std::function<void()> call) override {
    auto* queued = new std::function<void()>(std::move(call));
    emscripten_async_call(
        [](void* data) {
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
          (*run)();
        },
        queued, 0);
  }
  void StartTimer(int intervalMs, std::function<void()> tick) override {
    Tick = std::move(tick);
    emscripten_set_interval([](void* data) { (*static_cast<std::function<void()>*>(data))(); },
                            intervalMs, &Tick);
  }

  void ControlChanged(TControl& control) override {
    const int position =
        control.Kind == ckProgressBar ? static_cast<TProgressBar&>(control).Position() : 0;
    PageControlChanged(control.Name.c_str(), control.Caption().c_str(), control.Left(),
                       control.Width(), control.Visible() ? 1 : 0, position);
  }

 private:
  std::function<void()> Tick;
};

// What the page hears of a download besides the controls.
class PageDownloadListener final : public DownloadListener {
 public:
  TMainForm* Form = nullptr;
  // The update under way: its manifest's name and the map it expects; none for the window's own
  // downloads and for a manifest without a map.
  std::string ManifestName;
  std::optional<ExpectedMemoryMap> ExpectedMap;

  // Another product's device, refused by the command-line loader's rule before anything is
  // placed or erased.
  void MemoryMapReceived(const Report& /*reply*/) override {
    if (Form == nullptr || !ExpectedMap || SameMemoryMap(*ExpectedMap, ExpectedMapOf(*Form))) return;
    Form->LoaderState = lsIdle;
    Form->EndDownload(doMapDiffers, MapDiffersText(ManifestName, DescribeMemoryMap(ExpectedMapOf(*Form)),
                                                   DescribeMemoryMap(*ExpectedMap)));
  }

  // The update page refuses, before the erase, a file that places data outside the device's
  // memory.
  void ImagePlaced(const PlacedImage& /*image*/) override {
    if (Form == nullptr || !Form->HexFileRecords) return;
    const std::optional<uint64_t> outside = FirstByteOutside(*Form->HexFileRecords, *Form);
    char* refusal = PageCheckPlacement(MapJson(*Form).c_str(),
                                       outside ? static_cast<double>(*outside) : -1.0);
    if (refusal == nullptr) return;
    const std::string text(refusal);
    std::free(refusal);
    Form->LoaderState = lsIdle;
    Form->EndDownload(doNothingToLoad, text);
  }

  // How a download ended, for the update page's line: its word (for the embedder) and whether
  // it succeeded, so that the page never tells one word from another itself.
  void DownloadEnded(const DownloadResult& result) override {
    ExpectedMap.reset();
    const RunOutcome outcome = RunOutcomeOf(result.Outcome);
    PageDownloadEnded(RunOutcomeName(outcome), RunSucceeded(outcome) ? 1 : 0, result.Text.c_str());
  }
};

struct Page {
  // The file being read in slices (web_records_*).
  std::unique_ptr<HexFeed> Reading;
  bool ReadingDone = false;
  PageFormServices Services;
  PageDownloadListener Events;
  PageHidLayer Hid;
  PageHelp Help;
  // No reader thread: the page hands each input report to the form itself. The file is placed
  // in slices that hand the thread back, as the program phase writes.
  TMainForm Form{Services, Hid, &Help,
                 FormOptions{.StartReaderThread = false,
                             .PlacementSlice = std::chrono::milliseconds{8}},
                 &Events};
  bool Closed = false;
};

std::unique_ptr<Page> ThePage;

std::map<int, std::unique_ptr<SimulatedLink>> Links;
int NextLinkId = 1;
std::string LastProfileError;
// The update page's manifest, as the last web_check_manifest read it; none before.
std::optional<std::pair<std::string, FirmwareManifest>> PageManifest;
std::string ManifestAnswer;

}  // namespace

extern "C" {

// Builds the form and has the page draw it; the page measures each label and gives its width.
EMSCRIPTEN_KEEPALIVE void web_create_form() {
  ThePage = std::make_unique<Page>();
  TMainForm& form = ThePage->Form;
  ThePage->Events.Form = &form;
  for (TControl* control : form.Controls()) {
    const int width =
        PageAddControl(control->Name.c_str(), control->Kind, control->Caption().c_str(),
                       control->Left(), control->Top(), control->Width(), control->Height(),
                       control->TabOrder(), control->Visible() ? 1 : 0);
    if (control->Kind == ckLabel) control->SetWidth(width);
    control->SetObserver(&ThePage->Services);
  }
  form.FormCreate();
  PageSetTitle(form.Caption.c_str());
}

// The designed filter of the open dialog ("Description|pattern|..."), for the file input.
EMSCRIPTEN_KEEPALIVE const char* web_open_dialog_filter() {
  return ThePage->Form.FirmwareOpenDialog.Filter.c_str();
}

// "Load Appware" after the page's file input has closed: `name` is the chosen file, or null when
// the user cancelled.
EMSCRIPTEN_KEEPALIVE void web_load_firmware_click(const char* name) {
  if (ThePage->Closed) return;
  ThePage->Services.FileChosen = name != nullptr;
  ThePage->Services.ChosenFile = name != nullptr ? name : "";
  ThePage->Form.LoadFirmwareButtonClick();
}

// A HEX file dropped on the page.
EMSCRIPTEN_KEEPALIVE void web_choose_file(const char* name) {
  if (!ThePage->Closed) ThePage->Form.ChooseHexFile(name);
}

// The chosen file's bytes as the page has just read them, or null when it could not read them:
// the download then finds no file to open, as for a file that has gone.
EMSCRIPTEN_KEEPALIVE void web_set_hex_contents(const uint8_t* bytes, int length) {
  ThePage->Form.HexFileRecords.reset();
  if (bytes == nullptr || length < 0) {
    ThePage->Form.HexFileContents.reset();
    return;
  }
  ThePage->Form.HexFileContents =
      std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length);
}

// The chosen file read in slices, each read in a task of its own, so that a large file never
// holds up the page: web_records_begin, web_records_slice for each slice in order, as the page
// read it, then web_records_end hands the records to the form. The core's feed reads them as the
// desktop reads a file, cuts wherever they fall and the bound included.
EMSCRIPTEN_KEEPALIVE void web_records_begin() {
  ThePage->Reading = std::make_unique<HexFeed>();
  ThePage->ReadingDone = false;
}

EMSCRIPTEN_KEEPALIVE void web_records_slice(const uint8_t* bytes, int length) {
  Page& page = *ThePage;
  if (!page.Reading || page.ReadingDone || length <= 0) return;
  // Reading is over at a bad line, a NUL or the bound: the rest of the file is not read.
  page.ReadingDone = !page.Reading->Push(std::span(bytes, static_cast<size_t>(length)));
}

// True once reading is over: the rest of the file is not read.
EMSCRIPTEN_KEEPALIVE int web_records_done() {
  return ThePage->ReadingDone ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE void web_records_end() {
  Page& page = *ThePage;
  if (!page.Reading) return;
  page.Form.HexFileContents.reset();
  page.Form.HexFileRecords = std::make_shared<const HexRecords>(page.Reading->Finish());
  page.Reading.reset();
}

// The chosen file name the form holds: empty until one is chosen.
EMSCRIPTEN_KEEPALIVE const char* web_hex_file_name() {
  return ThePage->Form.HexFileName.c_str();
}

EMSCRIPTEN_KEEPALIVE void web_download_click() {
  if (!ThePage->Closed) ThePage->Form.DownloadFirmwareButtonClick();
}

EMSCRIPTEN_KEEPALIVE void web_help_click() {
  if (!ThePage->Closed) ThePage->Form.HelpButtonClick();
}

EMSCRIPTEN_KEEPALIVE void web_exit_click() {
  if (!ThePage->Closed) ThePage->Form.ExitButtonClick();
}

// The page is going (Exit, or the tab closes).
EMSCRIPTEN_KEEPALIVE void web_form_close() {
  if (ThePage->Closed) return;
  ThePage->Closed = true;
  ThePage->Form.FormClose();
}

// One input report: the report-ID byte, then the report, through the form's one door.
EMSCRIPTEN_KEEPALIVE void web_input_report(const uint8_t* bytes, int length) {
  TMainForm& form = ThePage->Form;
  if (ThePage->Closed || !form.DeviceOpen || length <= 0) return;
  form.ReceiveInputReport(std::span(bytes, static_cast<size_t>(length)));
}

// The device has gone: as a failed read on the desktop.
EMSCRIPTEN_KEEPALIVE void web_device_lost() {
  TMainForm& form = ThePage->Form;
  if (ThePage->Closed || !form.DeviceOpen) return;
  form.DeviceOpen = false;
  form.HandleDeviceLost();
}

// What the page shows of one control, when drawing that waited for writes was dropped because
// the device went: the form's controls are set back to it, unseen, so that the lost download
// ends from what the user saw (no "Complete" that the device never reached).
EMSCRIPTEN_KEEPALIVE void web_control_drawn(const char* name, int visible, int position) {
  for (TControl* control : ThePage->Form.Controls()) {
    if (control->Name != name) continue;
    control->SetObserver(nullptr);
    control->SetVisible(visible != 0);
    if (control->Kind == ckProgressBar) static_cast<TProgressBar*>(control)->SetPosition(position);
    control->SetObserver(&ThePage->Services);
  }
}

EMSCRIPTEN_KEEPALIVE int web_loader_state() {
  return ThePage->Form.LoaderState;
}

// The most of a manifest's bytes the check takes: the page hands it at most one more.
EMSCRIPTEN_KEEPALIVE int web_manifest_max_bytes() {
  return static_cast<int>(MaxManifestBytes);
}

// The manifest `name`'s `length` bytes, read by the command-line loader's one check: JSON with
// its "product", "version", "file", "sha256" and "memoryMap" (the map's text, or null), or with
// "error", what follows "the manifest ADDRESS". The page's next update expects its map.
EMSCRIPTEN_KEEPALIVE const char* web_check_manifest(const uint8_t* bytes, int length,
                                                    const char* name) {
  const std::string_view text(reinterpret_cast<const char*>(bytes),
                              static_cast<size_t>(std::max(length, 0)));
  const ManifestReading reading = ParseFirmwareManifest(text);
  nlohmann::ordered_json answer;
  if (!reading.Manifest) {
    PageManifest.reset();
    answer["error"] = reading.Error;
  } else {
    const FirmwareManifest& manifest = *reading.Manifest;
    PageManifest.emplace(name, manifest);
    answer["product"] = manifest.Product;
    answer["version"] = manifest.Version;
    answer["file"] = manifest.File;
    answer["sha256"] = manifest.Sha256;
    answer["memoryMap"] = manifest.MemoryMap ? nlohmann::ordered_json(DescribeMemoryMap(*manifest.MemoryMap))
                                             : nlohmann::ordered_json(nullptr);
  }
  ManifestAnswer = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return ManifestAnswer.c_str();
}

// The next download is the update page's: the device must answer the manifest's map, if it
// names one.
EMSCRIPTEN_KEEPALIVE void web_update_download() {
  if (!ThePage) return;
  ThePage->Events.ManifestName = PageManifest ? PageManifest->first : std::string();
  ThePage->Events.ExpectedMap =
      PageManifest ? PageManifest->second.MemoryMap : std::optional<ExpectedMemoryMap>();
}

// Simulated devices, from a profile's JSON text. Returns the link's id, or 0 when the profile
// is refused (web_sim_error says why).
EMSCRIPTEN_KEEPALIVE int web_sim_create(const char* profileJson) {
  const SimulatedProfile profile = ParseSimulatedProfile(profileJson);
  if (!profile.Valid) {
    LastProfileError = profile.Error;
    return 0;
  }
  const int id = NextLinkId++;
  Links[id] = std::make_unique<SimulatedLink>(profile.Config);
  return id;
}

EMSCRIPTEN_KEEPALIVE const char* web_sim_error() {
  return LastProfileError.c_str();
}

EMSCRIPTEN_KEEPALIVE void web_sim_destroy(int id) {
  Links.erase(id);
}

// Queues a 65-byte output report, report-ID byte first.
EMSCRIPTEN_KEEPALIVE void web_sim_write(int id, const uint8_t* report) {
  const auto link = Links.find(id);
  if (link != Links.end())
    link->second->Write(std::span<const uint8_t, HidReportSize>(report, HidReportSize));
}

// See SimulatedLink::Pump; `reply` has room for 65 bytes.
EMSCRIPTEN_KEEPALIVE int web_sim_pump(int id, uint8_t* reply) {
  const auto link = Links.find(id);
  if (link == Links.end()) return -1;
  return link->second->Pump(std::span<uint8_t, HidReportSize>(reply, HidReportSize));
}

EMSCRIPTEN_KEEPALIVE double web_sim_next_delay(int id) {
  const auto link = Links.find(id);
  return link == Links.end() ? -1 : link->second->NextDelayMs();
}

}  // extern "C"
