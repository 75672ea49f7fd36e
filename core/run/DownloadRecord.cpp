#include "core/run/DownloadRecord.h"

#if defined(_WIN32)
// bcrypt.h needs the types windows.h declares.
#include <windows.h>

#include <bcrypt.h>
#else
#include <nettle/sha2.h>
#endif

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

Json TextOrNull(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

void UtcParts(std::time_t seconds, std::tm& parts) {
#if defined(_WIN32)
  ::gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
}

// The SHA-256 digest of `bytes`: nettle on Linux, the system's own on Windows.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
#if defined(_WIN32)
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    if (BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
      // BCryptHashData takes a non-const pointer; it does not write through it.
      ::BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0);
      ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
      ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
#else
  sha256_ctx context{};
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  sha256_digest(&context, digest.size(), digest.data());
#endif
  return digest;
}

}  // namespace

std::string Sha256Hex(std::span<const uint8_t> bytes) {
  const std::array<uint8_t, 32> digest = Sha256(bytes);
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t value : digest) {
    text += Digits[value >> 4];
    text += Digits[value & 0x0F];
  }
  return text;
}

HexFileFacts DescribeHexFile(const std::string& path, std::span<const uint8_t> bytes) {
  return {path, bytes.size(), Sha256Hex(bytes)};
}

std::string UtcTimeText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto milliseconds = duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const std::time_t seconds =
      static_cast<std::time_t>(floor<std::chrono::seconds>(milliseconds).count());
  std::tm parts{};
  UtcParts(seconds, parts);
  std::array<char, 96> text{};  // room for any int, as the compiler counts
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec,
                static_cast<int>(milliseconds.count() -
                                 floor<std::chrono::seconds>(milliseconds).count() * 1000));
  return text.data();
}

Json BoardSerialJson(const BoardSerial& serial) {
  Json field = Json::object();
  field["value"] = serial.Value;
  field["text"] = serial.Text;
  field["used"] = serial.Use == snUsed;
  // A number still taken when its line is written stays reserved: a gap, recorded as one.
  if (serial.Use != snUsed) {
    field["givenBack"] = serial.Use == snGivenBack;
    if (serial.Use == snWithheld) field["onFailedBoard"] = true;
    if (!serial.GiveBackError.empty()) field["error"] = serial.GiveBackError;
  }
  return field;
}

std::string DownloadLogLine(const DownloadRecord& record, const LoggedFiles& logged) {
  const std::vector<HexFileFacts>& files = logged.Files;
  Json line = Json::object();
  line["start"] = UtcTimeText(record.Start);
  line["end"] = UtcTimeText(record.End);
  const HidInterface device = record.Device.value_or(HidInterface{});
  line["path"] = TextOrNull(device.Path);
  line["location"] = TextOrNull(device.Location);
  line["serial"] = TextOrNull(device.Serial);
  line["hardwareId"] = TextOrNull(device.HardwareId);
  // The fields of a one-file line stay as readers of earlier logs know them; several files
  // have no one file to name there.
  if (files.size() == 1) {
    line["hexFile"] = files.front().Path;
    line["hexSize"] = files.front().Size;
    line["hexSha256"] = files.front().Sha256;
  }
  Json named = Json::array();
  for (const HexFileFacts& file : files) {
    named.push_back({{"path", file.Path}, {"size", file.Size}, {"sha256", file.Sha256}});
  }
  line["files"] = named;
  if (record.Manifest) {
    line["manifest"] = {{"file", record.Manifest->Path},
                        {"product", record.Manifest->Product},
                        {"version", record.Manifest->Version}};
  }
  if (!logged.AddedFiles.empty()) {
    Json added = Json::array();
    for (const AddedFileFacts& file : logged.AddedFiles) {
      added.push_back({{"file", file.Path},
                       {"address", file.DeviceAddress},
                       {"size", file.Size},
                       {"sha256", file.Sha256}});
    }
    line["binFiles"] = added;
  }
  // Per region of the map the device reported: what the file placed there. Empty before the
  // device answered the query.
  Json regions = Json::array();
  if (record.Placed) {
    for (const PlacedImage::Region& region : record.Placed->Regions) {
      regions.push_back({{"type", region.Map.RegionType},
                         {"start", region.Map.StartAddress},
                         {"length", region.Map.Length},
                         {"bytesPlaced", region.BytesPlaced}});
    }
  }
  line["regions"] = regions;
  line["programReports"] = record.ProgramReports;
  if (record.Serial) line["boardSerial"] = BoardSerialJson(*record.Serial);
  Json phases = Json::object();
  for (const auto& [name, seconds] : record.PhaseSeconds) {
    // Milliseconds are plenty, and keep the line short.
    phases[name] = std::round(seconds * 1000) / 1000;
  }
  line["phaseSeconds"] = phases;
  line["result"] = record.Result;
  if (record.InterruptedIn) line["interruptedIn"] = TextOrNull(*record.InterruptedIn);
  if (record.Backup) line["backup"] = TextOrNull(*record.Backup);
  line["exitCode"] = record.ExitCode;
  // Bytes that are no UTF-8 (a path in another encoding) become U+FFFD rather than an exception.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}
