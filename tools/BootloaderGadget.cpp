// bootloader-gadget: the simulated bootloader device on a Linux USB gadget's HID function, so
// that a real host (or a QEMU guest's own host side) talks to it through its USB HID stack.
//
//   bootloader-gadget [--device=/dev/hidg0] [--profile=PROFILE.json]
//                     [--corrupt-read-back=ADDRESS] [--dump-memory=FILE] [--verbose]
//
// The profile is the one the loader's --simulate=PROFILE.json takes; its timing comes on top of
// the USB link's. The gadget's HID function must have 64-byte reports and no report IDs. The
// program runs until SIGTERM or SIGINT, then writes every region's memory to the dump file.
// Exit codes: 0 stopped, 1 usage or a refused profile, 2 the node or the dump file failed.

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/device/SimulatedDevice.h"
#include "core/device/SimulatedProfile.h"
#include "core/protocol/Reports.h"

namespace {

constexpr size_t GadgetReportBytes = ReportSize - 1;  // no report-ID byte on the gadget side
constexpr int StopCheckMs = 100;

struct GadgetOptions {
  std::string DevicePath = "/dev/hidg0";
  SimulatedDeviceConfig Config = DefaultSimulatedProfile();
  std::string DumpPath;
  bool Verbose = false;
};

void PrintUsage(std::ostream& out) {
  out << "usage: bootloader-gadget [options]\n"
         "  --device=PATH             the gadget's HID node (default /dev/hidg0)\n"
         "  --profile=PROFILE.json    the simulated device's set-up, as for the loader's\n"
         "                            --simulate=PROFILE.json (default: the default device)\n"
         "  --corrupt-read-back=ADDR  invert the first byte of read-back data at ADDR\n"
         "  --dump-memory=FILE        on exit, write every region's bytes, in order\n"
         "  --verbose                 one line on stderr per report taken\n";
}

std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || copy[0] == '-' || value > max) return std::nullopt;
  return value;
}

// Fills `options` from the arguments. Returns false, having said why, on a bad one.
bool ParseArguments(int argc, char* argv[], GadgetOptions& options) {
  std::optional<uint32_t> corruptAddress;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    const size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : argument.substr(equals + 1);
    bool valid = true;
    if (name == "--device") {
      options.DevicePath = value;
      valid = !value.empty();
    } else if (name == "--profile") {
      const SimulatedProfile profile = LoadSimulatedProfile(std::string(value));
      if (!profile.Valid) {
        std::cerr << "bootloader-gadget: " << profile.Error << '\n';
        return false;
      }
      options.Config = profile.Config;
    } else if (name == "--corrupt-read-back") {
      const auto number = ParseNumber(value, 0xFFFFFFFF);
      valid = number.has_value();
      if (valid) corruptAddress = static_cast<uint32_t>(*number);
    } else if (name == "--dump-memory") {
      options.DumpPath = value;
      valid = !value.empty();
    } else if (argument == "--verbose") {
      options.Verbose = true;
    } else if (argument == "--help") {
      PrintUsage(std::cout);
      std::exit(0);
    } else {
      std::cerr << "bootloader-gadget: unknown option " << argument << '\n';
      return false;
    }
    if (!valid) {
      std::cerr << "bootloader-gadget: bad value in " << argument << '\n';
      return false;
    }
  }
  // Whatever the profile says, the option wins.
  if (corruptAddress) options.Config.CorruptReadBackAddress = corruptAddress;
  return true;
}

const char* CommandName(uint8_t command) {
  switch (command) {
    case bcQuery:
      return "query";
    case bcErase:
      return "erase";
    case bcProgram:
      return "program";
    case bcProgramEnd:
      return "program-end";
    case bcReadBack:
      return "read-back";
    default:
      return "unknown";
  }
}

// Sends the device's replies to the host, each without its report-ID byte, until the device's
// session ends (on stop, or when a fault makes it vanish).
void ForwardReplies(SimulatedDevice& device, int gadget, const std::atomic<bool>& stopping) {
  Report reply{};
  const uint64_t session = device.Session();
  for (;;) {
    const int count = device.Read(session, reply, StopCheckMs);
    if (count < 0) return;
    if (count == 0) {
      if (stopping) return;
      continue;
    }
    if (count <= 1) continue;
    // A short reply (a fault) goes out short, as the device sent it.
    const auto bytes = static_cast<size_t>(count) - 1;
    for (;;) {
      const ssize_t written = ::write(gadget, reply.data() + 1, bytes);
      if (written >= 0) break;
      if (errno != EAGAIN && errno != EINTR) {
        // The function is not bound (unplugged): the reply is lost, as on a real bus.
        std::cerr << "bootloader-gadget: write: " << std::strerror(errno) << '\n';
        break;
      }
      // The host has not fetched the previous report yet.
      pollfd ready{gadget, POLLOUT, 0};
      ::poll(&ready, 1, StopCheckMs);
      if (stopping) return;
    }
  }
}

bool DumpMemory(const SimulatedDevice& device, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const MemoryRegion& region : device.Config().Regions) {
    const std::vector<uint8_t> bytes = device.ReadMemory(region.StartAddress, region.Length);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  out.close();
  return out.good();
}

}  // namespace

int main(int argc, char* argv[]) {
  GadgetOptions options;
  if (!ParseArguments(argc, argv, options)) {
    std::cerr << "Try 'bootloader-gadget --help'.\n";
    return 1;
  }

  // Stop signals arrive through a descriptor, so that no thread is interrupted mid-report.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalEvents = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);

  const int gadget = ::open(options.DevicePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (gadget < 0 || signalEvents < 0) {
    std::cerr << "bootloader-gadget: cannot open " << options.DevicePath << ": "
              << std::strerror(errno) << '\n';
    return 2;
  }

  auto device = std::make_shared<SimulatedDevice>(options.Config);
  std::atomic<bool> stopping = false;
  std::thread replies(ForwardReplies, std::ref(*device), gadget, std::cref(stopping));
  std::cerr << "bootloader-gadget: serving " << options.DevicePath << '\n';

  bool deviceGone = false;
  bool readFailing = false;  // said once, not every time the unbound function is polled
  pollfd watched[2] = {{gadget, POLLIN, 0}, {signalEvents, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "bootloader-gadget: poll: " << std::strerror(errno) << '\n';
      break;
    }
    if (watched[1].revents != 0) break;
    if ((watched[0].revents & POLLIN) == 0) continue;

    Report report{};  // report ID 0, and a short report padded with zeros
    const ssize_t count = ::read(gadget, report.data() + 1, GadgetReportBytes);
    if (count <= 0) {
      if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (!readFailing) {
        readFailing = true;
        std::cerr << "bootloader-gadget: read: " << (count < 0 ? std::strerror(errno) : "nothing")
                  << '\n';
      }
      // Wait for the stop signal rather than spin on a function that is not bound.
      pollfd stop{signalEvents, POLLIN, 0};
      ::poll(&stop, 1, StopCheckMs);
      if (stop.revents != 0) break;
      continue;
    }
    readFailing = false;
    if (options.Verbose) {
      std::fprintf(stderr, "bootloader-gadget: %s 0x%08X %u\n", CommandName(report[CommandByte]),
                   GetUInt32(report, AddressByte), static_cast<unsigned>(report[CountByte]));
    }
    if (device->Write(report) < 0 && !deviceGone) {
      deviceGone = true;
      // The USB function stays bound: the device only stops answering.
      std::cerr << "bootloader-gadget: the simulated device has vanished (a fault)\n";
    }
  }

  stopping = true;
  device->Unplug();  // wakes the reply thread
  replies.join();
  ::close(gadget);
  if (!options.DumpPath.empty() && !DumpMemory(*device, options.DumpPath)) {
    std::cerr << "bootloader-gadget: cannot write " << options.DumpPath << '\n';
    return 2;
  }
  std::cerr << "bootloader-gadget: stopped after " << device->ReportsWritten() << " reports in, "
            << device->RepliesRead() << " replies out\n";
  return 0;
}
