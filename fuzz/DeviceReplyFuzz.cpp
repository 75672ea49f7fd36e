// libFuzzer target of the download control: a TMainForm without its reader thread, driven
// through any sequence of clicks, timer ticks and input reports, so that every state meets every
// kind of reply. Image buffers have their exact size, so AddressSanitizer reports any access
// outside them; the run script bounds time, memory and single allocations.
//
// Input: a list of actions, read from the front. Each starts with an action byte (modulo the
// number of actions) and takes the bytes it needs after it; see the readers below and the seeds
// made by make-reply-seeds.sh.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/form/MainUnit.h"
#include "core/image/HexFile.h"

namespace {

const char* const DevicePath = "fuzz:bootloader";
const char* const DeviceHardwareId = "HID\\VID_04D8&PID_C7A9&REV_0001";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "device-reply-fuzz: %s\n", what);
  std::abort();
}

// The bootloader as the form sees it: it takes every report and sends nothing by itself; the
// replies are the fuzzer's. Every report written is checked against the layouts.
class FuzzHidLayer : public HidLayer {
 public:
  bool Present = true;
  // The form, for its memory map, image and the region being worked on.
  const BootloaderSession* Session = nullptr;
  // The last read-back request written, for a reply that answers it.
  std::optional<Report> ReadBackRequest;

  std::vector<HidInterface> Enumerate() override {
    if (!Present) return {};
    return {{DevicePath, DeviceHardwareId}};
  }
  std::unique_ptr<HidDevice> Open(const std::string& path, HidAccess access) override {
    if (!Present || path != DevicePath) return nullptr;
    return std::make_unique<Handle>(*this, access);
  }

 private:
  class Handle final : public HidDevice {
   public:
    Handle(FuzzHidLayer& layer, HidAccess access) : Layer(layer), Access(access) {}
    int Write(std::span<const uint8_t, HidReportSize> report) override {
      if (Access != haWrite) return -1;
      Layer.Written(report);
      return static_cast<int>(HidReportSize);
    }
    int Read(std::span<uint8_t>, int) override { return Access == haRead ? 0 : -1; }

   private:
    FuzzHidLayer& Layer;
    HidAccess Access;
  };

  void Written(std::span<const uint8_t, HidReportSize> report) {
    if (report[0] != 0) Fail("report ID not 0");
    const uint8_t count = report[CountByte];
    // The device places a packet's data from the first byte of the unit its address names, so a
    // packet that is not whole units puts every later byte in the wrong place.
    const uint8_t unit = Session->BytesPerAddress;
    const bool wholeUnits = unit != 0 && count % unit == 0;
    switch (report[CommandByte]) {
      case bcQuery:
      case bcErase:
      case bcProgramEnd:
        break;
      case bcProgram: {
        if (count == 0 || count > MaxBytesPerPacket) Fail("program count outside 1 to 58");
        if (!wholeUnits) Fail("program data not whole address units");
        // Right-aligned: the data field before the data is zero.
        if (std::any_of(report.begin() + DataFieldByte, report.end() - count,
                        [](uint8_t byte) { return byte != 0; })) {
          Fail("program data not right-aligned");
        }
        // The packet lies in the region being programmed and carries its image there.
        const std::span<const uint8_t> image =
            InRegion(report, "program report outside its region");
        if (!std::equal(image.begin(), image.end(), report.end() - count)) {
          Fail("program data differs from the image");
        }
        break;
      }
      case bcReadBack:
        if (count == 0 || count > MaxBytesPerPacket) Fail("read-back count outside 1 to 58");
        if (!wholeUnits) Fail("read-back count not whole address units");
        InRegion(report, "read-back request outside its region");
        ReadBackRequest.emplace();
        std::copy(report.begin(), report.end(), ReadBackRequest->begin());
        break;
      default:
        Fail("unknown command written");
    }
  }

  // The image bytes of the units a program or read-back report names, which must lie in the
  // region being worked on.
  std::span<const uint8_t> InRegion(std::span<const uint8_t, HidReportSize> report,
                                    const char* outside) const {
    const uint8_t index = Session->CurrentRegion;
    if (index >= Session->RegionCount) Fail(outside);
    const MemoryRegion& region = Session->Regions[index];
    const uint64_t address = GetUInt32(report, AddressByte);
    const uint64_t units = report[CountByte] / Session->BytesPerAddress;
    if (address < region.StartAddress || address + units > RegionEnd(region)) {
      Fail(outside);
    }
    const std::span<const uint8_t> image = Session->GetRegionBuffer(index);
    const uint64_t offset = (address - region.StartAddress) * Session->BytesPerAddress;
    if (offset + report[CountByte] > image.size()) Fail(outside);
    return image.subspan(offset, report[CountByte]);
  }
};

class FuzzServices : public FormServices {
 public:
  std::optional<std::string> Choice;

  bool ExecuteOpenDialog(TOpenDialog& dialog) override {
    if (!Choice) return false;
    dialog.FileName = *Choice;
    return true;
  }
  void ShowError(const std::string& text) override {
    for (const char* known :
         {InvalidMemoryMapText, DeviceNotFoundText, VerifyFailText, HexLoadErrorText(hrCannotOpen),
          HexLoadErrorText(hrLineError), HexLoadErrorText(hrChecksumError)}) {
      if (text == known) return;
    }
    // A file that places nothing in the map the reply gave is refused before the erase.
    if (text.ends_with(NothingPlacedText(""))) return;
    for (size_t length = 1; length < ReportSize; ++length) {
      if (text == ShortReportText(length)) return;
    }
    Fail("unknown error box");
  }
  void CloseForm() override {}
  std::string ProgramPath() override { return "/nonexistent/fuzz/application-loader"; }
  // The fuzzer hands every reply over itself: there is no reader thread and no tick.
  // The program phase hands its next slice to the main thread; a tick runs what was queued
  // before it, as the windows' loops do between their handlers.
  void PostToMainThread(std::function<void()> call) override { Posted.push_back(std::move(call)); }
  void RunPosted() {
    std::vector<std::function<void()>> due;
    due.swap(Posted);
    for (const std::function<void()>& call : due) call();
  }
  void StartTimer(int /*intervalMs*/, std::function<void()> /*tick*/) override {}

 private:
  std::vector<std::function<void()>> Posted;
};

std::string HexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  std::string line;
  char text[8];
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFFu) + type;
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(data.size()));
  line += std::string(":") + text;
  std::snprintf(text, sizeof text, "%04X%02X", static_cast<unsigned>(address),
                static_cast<unsigned>(type));
  line += text;
  for (uint8_t byte : data) {
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(byte));
    line += text;
    sum += byte;
  }
  std::snprintf(text, sizeof text, "%02X", (0x100u - (sum & 0xFFu)) & 0xFFu);
  return line + text + "\r\n";
}

// A file written once per process and removed at its end.
struct TempFile {
  std::string Path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/device-reply-fuzz-XXXXXX";
    const int descriptor = mkstemp(name);
    if (descriptor < 0) Fail("cannot create a temporary file");
    Path = name;
    if (write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      Fail("cannot write a temporary file");
    }
    close(descriptor);
  }
  ~TempFile() { unlink(Path.c_str()); }
};

// Data near 0, in the two-byte head's place (0x2800), and above 64 KiB: where a region of small
// numbers, a region at 0x1400 and one of 16-bit numbers may take them.
const TempFile& TinyHexFile() {
  static const TempFile file(
      HexRecord(0x00, 0x0000, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x02}) +
      HexRecord(0x00, 0x2800, {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F}) +
      HexRecord(0x04, 0x0000, {0x00, 0x01}) + HexRecord(0x00, 0x0010, {0xAA, 0x55, 0x00, 0xFF}) +
      ":00000001FF\r\n");
  return file;
}
const TempFile& BadHexFile() {
  static const TempFile file(":0400000001020304F0\r\n");  // checksum error
  return file;
}

enum Action : uint8_t {
  acClick,
  acTick,
  acChooseFile,
  acReaderEnds,
  acPlugInOrOut,
  acRawReport,
  acQueryReply,
  acReadBackReply,
  acAnswerReadBack,
  acActionCount
};

// The input, read from the front; 0 once it has run out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : Bytes(data, size) {}
  bool Empty() const { return At >= Bytes.size(); }
  uint8_t Byte() { return At < Bytes.size() ? Bytes[At++] : 0; }
  uint32_t Little(int count) {
    uint32_t value = 0;
    for (int index = 0; index < count; ++index) value |= uint32_t{Byte()} << (8 * index);
    return value;
  }
  // A selector byte, then 1 to 4 bytes: numbers of every size, small ones the most often, with
  // the top of the 32-bit address space close at hand.
  uint32_t Number() {
    switch (Byte() % 8) {
      case 0:
      case 1:
      case 2:
        return Little(1);
      case 3:
      case 4:
        return Little(2);
      case 5:
        return UINT32_MAX - Little(2);
      case 6:
        return Little(3);
      default:
        return Little(4);
    }
  }
  // How many bytes a read delivers: 1 to 64 for a short read, 0 or above 64 for the whole report.
  size_t ReadLength() {
    const uint8_t length = Byte();
    return length == 0 || length >= ReportSize ? ReportSize : length;
  }

 private:
  std::span<const uint8_t> Bytes;
  size_t At = 0;
};

// Image bytes one input may have the form allocate. A blank image of hundreds of MiB takes
// seconds to fill and program under the sanitizers and finds nothing a small one does not, so
// usable maps beyond the budget are not delivered; maps beyond MaxImageBytes always are, to be
// refused without an allocation.
constexpr uint64_t ImageBudget = uint64_t{8} << 20;

uint64_t ImageBytes(const QueryReply& map) {
  uint64_t total = 0;
  for (size_t index = 0; index < map.RegionCount; ++index) {
    total += (uint64_t{map.Regions[index].Length} + 1) * map.BytesPerAddress;
  }
  return total;
}

// Hands `report` to the form as the reader does: a short read replaces only the leading bytes,
// and the form hears how many there were. A memory map that the form would take and that is
// beyond what is left of `imageBudget` is not delivered.
void Deliver(TMainForm& form, size_t length, const Report& report, uint64_t& imageBudget) {
  Report seen = form.InReport;
  std::copy_n(report.begin(), length, seen.begin());
  if (form.LoaderState == lsQuery && seen[CommandByte] == bcQuery) {
    const QueryReply map = DecodeQueryReply(seen);
    const uint64_t bytes = ImageBytes(map);
    if (IsUsableMemoryMap(map) && bytes <= MaxImageBytes) {
      if (bytes > imageBudget) return;
      imageBudget -= bytes;
    }
  }
  form.ReceiveInputReport(std::span(report).first(length));
}

// Report ID, bytes per packet, bytes per address, region count (0 to 4, the list end after
// fewer than four), then per region its type, start and length as numbers.
Report FuzzQueryReply(Input& in) {
  Report reply{};
  reply[0] = in.Byte();
  reply[CommandByte] = bcQuery;
  reply[2] = in.Byte();
  reply[3] = in.Byte();
  const size_t regions = in.Byte() % (ReplyRegionSlots + 1);
  size_t at = 4;
  for (size_t index = 0; index < regions; ++index, at += 9) {
    reply[at] = in.Byte();
    PutUInt32(reply, at + 1, in.Number());
    PutUInt32(reply, at + 5, in.Number());
  }
  if (regions < ReplyRegionSlots) reply[at] = RegionListEnd;
  return reply;
}

// A flag byte (bit 0: the address of the last request plus a signed byte, else a number; bit 1:
// the count of the last request, else a count byte), then a data length (0 to 58) and the data,
// right-aligned.
Report FuzzReadBackReply(Input& in, const FuzzHidLayer& hid) {
  Report reply{};
  reply[CommandByte] = bcReadBack;
  const uint8_t flags = in.Byte();
  const std::optional<Report>& request = hid.ReadBackRequest;
  uint32_t address = 0;
  if ((flags & 1) != 0 && request) {
    address =
        GetUInt32(*request, AddressByte) + static_cast<uint32_t>(static_cast<int8_t>(in.Byte()));
  } else {
    address = in.Number();
  }
  PutUInt32(reply, AddressByte, address);
  reply[CountByte] = (flags & 2) != 0 && request ? (*request)[CountByte] : in.Byte();
  const size_t length = in.Byte() % (MaxBytesPerPacket + 1);
  for (size_t at = ReportSize - length; at < ReportSize; ++at) reply[at] = in.Byte();
  return reply;
}

// The reply that a device storing what it was sent gives to the last read-back request, read
// from the form's own image; a flip byte other than 0 changes one byte of it.
std::optional<Report> AnswerReadBack(Input& in, const TMainForm& form, const FuzzHidLayer& hid) {
  const uint8_t flip = in.Byte();
  if (!hid.ReadBackRequest || form.CurrentRegion >= RegionSlots) return std::nullopt;
  const Report& request = *hid.ReadBackRequest;
  Report reply{};
  reply[CommandByte] = bcReadBack;
  std::copy_n(request.begin() + AddressByte, 5, reply.begin() + AddressByte);
  const MemoryRegion& region = form.Regions[form.CurrentRegion];
  const std::span<const uint8_t> image = form.GetRegionBuffer(form.CurrentRegion);
  const uint64_t address = GetUInt32(request, AddressByte);
  const uint8_t count = request[CountByte];
  const size_t data = PacketDataByte(std::min(form.BytesPerPacket, MaxBytesPerPacket));
  for (size_t i = 0; i < count && data + i < ReportSize; ++i) {
    uint8_t value = 0xFF;
    if (address >= region.StartAddress) {
      const uint64_t offset = (address - region.StartAddress) * form.BytesPerAddress + i;
      if (offset < image.size()) value = image[offset];
    }
    reply[data + i] = value;
  }
  if (flip != 0) reply[(flip - 1u) % ReportSize] ^= 0x01;
  return reply;
}

void CheckForm(const TMainForm& form) {
  switch (form.LoaderState) {
    case lsIdle:
    case lsQuery:
    case lsErase:
    case lsVerify:
    case lsCompare:
      break;
    default:
      Fail("LoaderState outside its values");
  }
  for (const TProgressBar* bar :
       {&form.EraseProgressBar, &form.ProgramProgressBar, &form.VerifyProgressBar}) {
    if (bar->Position() < TProgressBar::Min || bar->Position() > TProgressBar::Max) {
      Fail("progress bar outside 0 to 100");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  FuzzServices services;
  services.Choice = TinyHexFile().Path;
  FuzzHidLayer hid;
  TMainForm form(services, hid, nullptr, FormOptions{.StartReaderThread = false});
  hid.Session = &form;
  form.FormCreate();
  form.LoadFirmwareButtonClick();
  uint64_t imageBudget = ImageBudget;

  while (!in.Empty()) {
    switch (in.Byte() % acActionCount) {
      case acClick:
        form.DownloadFirmwareButtonClick();
        break;
      case acTick:
        services.RunPosted();
        form.Timer1Timer();
        break;
      case acChooseFile:
        switch (in.Byte() % 4) {
          case 0:
            services.Choice = TinyHexFile().Path;
            break;
          case 1:
            services.Choice = BadHexFile().Path;
            break;
          case 2:
            services.Choice = TinyHexFile().Path + ".missing";
            break;
          default:
            services.Choice.reset();  // the dialog is cancelled
        }
        form.LoadFirmwareButtonClick();
        break;
      case acReaderEnds:
        form.DeviceOpen = false;  // as after a failed read
        break;
      case acPlugInOrOut:
        hid.Present = !hid.Present;
        break;
      case acRawReport: {
        const size_t length = in.ReadLength();
        Report report{};
        for (size_t at = 0; at < length; ++at) report[at] = in.Byte();
        Deliver(form, length, report, imageBudget);
        break;
      }
      case acQueryReply: {
        const size_t length = in.ReadLength();
        Deliver(form, length, FuzzQueryReply(in), imageBudget);
        break;
      }
      case acReadBackReply: {
        const size_t length = in.ReadLength();
        Deliver(form, length, FuzzReadBackReply(in, hid), imageBudget);
        break;
      }
      case acAnswerReadBack: {
        const size_t length = in.ReadLength();
        if (const std::optional<Report> reply = AnswerReadBack(in, form, hid)) {
          Deliver(form, length, *reply, imageBudget);
        }
        break;
      }
      default:
        break;
    }
    CheckForm(form);
  }
  return 0;
}
