/*
 * Turns the JSON text of a profile into a SimulatedDeviceConfig, or into one text saying why it
 * was refused. Loading reads the file under a size bound and hands its text to the parser step,
 * which builds the JSON document and runs a reader over it. The reader writes given fields over a
 * config that already holds the defaults, and stops at the first refusal; its non-empty Error
 * string is the only mark of failure. The HEX image comes last, because placing it needs the final
 * packet size, address unit and regions. A config left half written by a refusal is replaced by
 * the default one.
 */
#include "core/device/SimulatedProfile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <regex>
#include <span>
#include <sstream>
#include <utility>

#include "core/image/BoundedFile.h"
#include "core/image/HexFile.h"

using Json = nlohmann::json;

namespace {

// Largest whole number a JSON number (a double) holds exactly.
constexpr uint64_t MaxExactWhole = (uint64_t{1} << 53) - 1;
constexpr uint64_t MaxUInt8 = 0xFF;
constexpr uint64_t MaxUInt32 = 0xFFFFFFFF;
constexpr double MaxEraseMs = 600000;  // ten minutes: far beyond any real erase
constexpr double MaxReportMs = 1000;
// One byte less than a full report, since a reply of full size would not be short.
constexpr uint64_t MaxShortRead = HidReportSize - 1;
constexpr double MaxScheduleMs = 86400000;  // a day
constexpr size_t MaxSerialLength = 126;     // a USB string descriptor's room

// "1-1.4": bus, then the port on the root hub, then one port per hub further down.
bool IsUsbLocation(const std::string& text) {
  // Static, so the pattern is compiled once, on the first call. The match covers the whole text:
  // "1-1.4" passes, while "1" and "1-1." do not.
  static const std::regex pattern("[0-9]{1,3}-[0-9]{1,3}(\\.[0-9]{1,3}){0,6}");
  return std::regex_match(text, pattern);
}

// Empty: the device reports no serial number.
bool IsSerialText(const std::string& text) {
  return text.size() <= MaxSerialLength &&
         std::all_of(text.begin(), text.end(), [](char code) { return code > ' ' && code < 0x7F; });
}

// Refusals carry the field's path ("regions[1].start") and say what was wrong.
class ProfileReader {
 public:
  explicit ProfileReader(std::string folder) : Folder(std::move(folder)) {}
  // Holds because Refuse puts ": " into the text, so Error cannot stay empty after a refusal.
  bool Failed() const { return !Error.empty(); }
  std::string Error;

  // Reads `object` into `config`; stops at the first refusal.
  void Read(const Json& object, SimulatedDeviceConfig& config);

 private:
  // The bool helpers return false only after Refuse has set Error, and write `result` only on
  // success, so a caller can simply return. Region and Contents return nothing: Failed() tells how
  // they went.
  bool KnownFields(const Json& object, std::initializer_list<const char*> names,
                   const std::string& at);
  bool Whole(const Json& value, const std::string& at, uint64_t min, uint64_t max,
             uint64_t& result);
  bool Milliseconds(const Json& value, const std::string& at, double max,
                    std::chrono::microseconds& result);
  bool Text(const Json& value, const std::string& at, bool (*valid)(const std::string&),
            const std::string& why, std::optional<std::string>& result);
  void Region(const Json& value, const std::string& at, MemoryRegion& region);
  void Contents(const Json& value, SimulatedDeviceConfig& config);
  // Returns false so that a check can refuse and leave in one statement. A second call would
  // overwrite the first reason, which is why reading stops at once.
  bool Refuse(const std::string& at, const std::string& why) {
    Error = at + ": " + why;
    return false;
  }

  const std::string Folder;
};

// A number as JavaScript would hold it: every JSON number is a double.
std::string NumberText(double number, int digits) {
  // `digits` counts significant digits. With 17 a double is shown exactly enough to tell it from
  // its neighbours; with 9 the limits print without an exponent, as 86400000 does. The buffer has
  // room for 17 digits with sign, point and exponent.
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*g", digits, number);
  return text.data();
}

// For messages only. Strings keep their quotes, so that "12" and 12 can be told apart; arrays and
// objects are named by kind, which keeps the message short however large they are.
std::string Shown(const Json& value) {
  if (value.is_string()) return '"' + value.get<std::string>() + '"';
  if (value.is_number()) return NumberText(value.get<double>(), 17);
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "null";
}

// The upper bound picks the notation of both ends: 255 gives "(0 to 255)", while MaxUInt32, the
// bound of addresses and lengths, gives "(0x0 to 0xffffffff)".
std::string Range(uint64_t min, uint64_t max) {
  const auto shown = [max](uint64_t number) {
    if (max != MaxUInt32) return std::to_string(number);
    std::ostringstream hex;
    hex << "0x" << std::hex << number;
    return hex.str();
  };
  return "(" + shown(min) + " to " + shown(max) + ")";
}

// `at` is put straight before the field's name, so it must bring its own dot: "regions[1]." for a
// region, nothing for the top level.
bool ProfileReader::KnownFields(const Json& object, std::initializer_list<const char*> names,
                                const std::string& at) {
  for (const auto& field : object.items()) {
    if (std::none_of(names.begin(), names.end(),
                     [&field](const char* name) { return field.key() == name; })) {
      return Refuse(at + field.key(), "unknown field");
    }
  }
  return true;
}

// Takes a JSON number or a string of digits. Both ways check the range before `result` is written,
// so callers may narrow it to the type whose maximum they passed.
bool ProfileReader::Whole(const Json& value, const std::string& at, uint64_t min, uint64_t max,
                          uint64_t& result) {
  uint64_t number = 0;
  if (value.is_number()) {
    // Integers pass through a double too, which is exact up to MaxExactWhole, the largest `max`
    // used here. 9007199254740993 becomes ...992, still above that bound, and is refused. 1e3 and
    // 56.0 count as whole, 1.5 does not.
    const double given = value.get<double>();
    if (!std::isfinite(given) || std::floor(given) != given) {
      return Refuse(at, Shown(value) + " is not a whole number");
    }
    // Must come before the cast below: converting a negative or too large double to an unsigned
    // integer is undefined.
    if (given < static_cast<double>(min) || given > static_cast<double>(max)) {
      return Refuse(at, Shown(value) + " is out of range " + Range(min, max));
    }
    number = static_cast<uint64_t>(given);
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // "0x1000" leaves "1000" to be read in base 16; a bare "0x" leaves nothing and is refused
    // below.
    const std::string digits = hex ? text.substr(2) : text;
    const auto isDigit = [hex](char code) {
      if (code >= '0' && code <= '9') return true;
      return hex && ((code >= 'a' && code <= 'f') || (code >= 'A' && code <= 'F'));
    };
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so only
    // digits may reach it.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
      return Refuse(at, Shown(value) + " is not a decimal or \"0x\" hex number");
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number. The base is given outright: "010" is ten, not octal eight.
    errno = 0;
    number = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    const bool fits = errno != ERANGE;
    if (!fits || number < min || number > max) {
      return Refuse(at, Shown(value) + " is out of range " + Range(min, max));
    }
  } else {
    return Refuse(at, Shown(value) + " is not a number");
  }
  result = number;
  return true;
}

// Unlike Whole, this takes fractions but no strings.
bool ProfileReader::Milliseconds(const Json& value, const std::string& at, double max,
                                 std::chrono::microseconds& result) {
  if (!value.is_number()) return Refuse(at, Shown(value) + " is not a number");
  const double given = value.get<double>();
  if (!std::isfinite(given) || given < 0 || given > max) {
    return Refuse(at, Shown(value) + " is out of range (0 to " + NumberText(max, 9) + ")");
  }
  // Rounds to the nearest microsecond: 0.5 becomes 500, and 0.0004 becomes 0. The bound on `max`
  // keeps the product well inside a 64-bit count.
  result = std::chrono::microseconds(std::llround(given * 1000));
  return true;
}

bool ProfileReader::Text(const Json& value, const std::string& at,
                         bool (*valid)(const std::string&), const std::string& why,
                         std::optional<std::string>& result) {
  if (!value.is_string()) return Refuse(at, Shown(value) + " is not a string");
  const std::string text = value.get<std::string>();
  if (!valid(text)) return Refuse(at, Shown(value) + " " + why);
  // An empty text that passes `valid` is still stored, so an empty serial differs from one left
  // out.
  result = text;
  return true;
}

void ProfileReader::Region(const Json& value, const std::string& at, MemoryRegion& region) {
  if (!value.is_object()) {
    Refuse(at, Shown(value) + " is not an object with type, start and length");
    return;
  }
  const Json& object = value;
  // Comes before the search for missing fields, so a misspelt "lenght" is named itself instead of
  // being reported as a missing length.
  if (!KnownFields(object, {"type", "start", "length"}, at + ".")) return;
  // A region is described whole: a default for half of it would be a guess.
  for (const char* name : {"type", "start", "length"}) {
    // Also guards the lookups below: operator[] on a const object requires the key to exist. A
    // null counts as present here and is then refused by Whole as not a number.
    if (!object.contains(name)) {
      Refuse(at, std::string("has no ") + name);
      return;
    }
  }
  uint64_t type = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  if (!Whole(object["type"], at + ".type", 0, MaxUInt8, type)) return;
  if (!Whole(object["start"], at + ".start", 0, MaxUInt32, start)) return;
  if (!Whole(object["length"], at + ".length", 0, MaxUInt32, length)) return;
  region = {static_cast<uint8_t>(type), static_cast<uint32_t>(start),
            static_cast<uint32_t>(length)};
}

void ProfileReader::Read(const Json& object, SimulatedDeviceConfig& config) {
  // All names are checked before the first value is stored.
  if (!KnownFields(
          object,
          {"bytesPerPacket", "bytesPerAddress", "regions", "eraseMs", "reportMs",
           "disconnectAfterReports", "silentAfterReports", "failWritesAfterReports",
           "corruptReadBackAt", "shortReads",
           "contents", "location", "serial", "appearMs", "presentMs", "absentMs"},
          {})) {
    return;
  }
  // Null counts as left out.
  const auto given = [&object](const char* name) {
    // contains() has to come first, as the const lookup must not be made with a missing key.
    return object.contains(name) && !object[name].is_null();
  };
  uint64_t number = 0;
  if (given("bytesPerPacket")) {
    if (!Whole(object["bytesPerPacket"], "bytesPerPacket", 0, MaxUInt8, number)) return;
    config.BytesPerPacket = static_cast<uint8_t>(number);
  }
  if (given("bytesPerAddress")) {
    if (!Whole(object["bytesPerAddress"], "bytesPerAddress", 0, MaxUInt8, number)) return;
    config.BytesPerAddress = static_cast<uint8_t>(number);
  }
  if (given("regions")) {
    const Json& regions = object["regions"];
    if (!regions.is_array()) {
      Refuse("regions", Shown(regions) + " is not an array");
      return;
    }
    if (regions.size() > ReplyRegionSlots) {
      Refuse("regions", "has " + std::to_string(regions.size()) +
                            " entries; a query reply holds at most " +
                            std::to_string(ReplyRegionSlots));
      return;
    }
    // The given list replaces the default regions and is not merged with them; an empty array
    // leaves a device with none. The size is fixed before the loop, so the reference handed to
    // Region stays valid.
    config.Regions.assign(regions.size(), MemoryRegion{});
    for (size_t index = 0; index < regions.size(); ++index) {
      Region(regions[index], "regions[" + std::to_string(index) + "]", config.Regions[index]);
      if (Failed()) return;
    }
  }
  if (given("eraseMs") && !Milliseconds(object["eraseMs"], "eraseMs", MaxEraseMs, config.EraseTime))
    return;
  if (given("reportMs") &&
      !Milliseconds(object["reportMs"], "reportMs", MaxReportMs, config.ReportTime))
    return;
  // A fault after 0 reports would never strike: the count is 1 after the first report.
  if (given("disconnectAfterReports")) {
    if (!Whole(object["disconnectAfterReports"], "disconnectAfterReports", 1, MaxExactWhole,
               number))
      return;
    config.VanishAfterReports = number;
  }
  if (given("silentAfterReports")) {
    if (!Whole(object["silentAfterReports"], "silentAfterReports", 1, MaxExactWhole, number))
      return;
    config.SilentAfterReports = number;
  }
  if (given("failWritesAfterReports")) {
    if (!Whole(object["failWritesAfterReports"], "failWritesAfterReports", 1, MaxExactWhole,
               number))
      return;
    config.FailWritesAfterReports = number;
  }
  if (given("corruptReadBackAt")) {
    // Address 0 is a valid target, so unlike the report counts this range starts at 0.
    if (!Whole(object["corruptReadBackAt"], "corruptReadBackAt", 0, MaxUInt32, number)) return;
    config.CorruptReadBackAddress = static_cast<uint32_t>(number);
  }
  if (given("shortReads")) {
    if (!Whole(object["shortReads"], "shortReads", 1, MaxShortRead, number)) return;
    config.ShortReplyBytes = static_cast<size_t>(number);
  }
  if (given("location") && !Text(object["location"], "location", IsUsbLocation,
                                 "is not a USB location such as \"1-1.4\"", config.Location))
    return;
  if (given("serial") &&
      !Text(object["serial"], "serial", IsSerialText,
            "is not a serial number (up to 126 printable ASCII characters, no blanks)",
            config.Serial))
    return;
  if (given("appearMs") &&
      !Milliseconds(object["appearMs"], "appearMs", MaxScheduleMs, config.AppearAfter))
    return;
  // A device present or absent for no time at all would flicker: at least a millisecond.
  for (const auto& [name, field] :
       {std::pair{"presentMs", &config.PresentFor}, std::pair{"absentMs", &config.AbsentFor}}) {
    if (!given(name)) continue;
    std::chrono::microseconds time{};
    if (!Milliseconds(object[name], name, MaxScheduleMs, time)) return;
    // Milliseconds lets 0 through, so the lower bound is checked here, on the rounded time: 0.5 ms
    // is refused, while 0.9996 ms rounds to 1000 microseconds and passes.
    if (time < std::chrono::milliseconds(1)) {
      Refuse(name,
             Shown(object[name]) + " is out of range (1 to " + NumberText(MaxScheduleMs, 9) + ")");
      return;
    }
    *field = time;
  }
  // Checked after the loop, when both times have been taken in.
  if (config.AbsentFor && !config.PresentFor) {
    Refuse("absentMs", "needs presentMs: a device is absent only after it was present");
    return;
  }
  // Last: the memory map must be known.
  if (given("contents")) Contents(object["contents"], config);
}

void ProfileReader::Contents(const Json& value, SimulatedDeviceConfig& config) {
  if (!value.is_string()) {
    Refuse("contents", Shown(value) + " is not the name of a HEX file");
    return;
  }
  std::filesystem::path path = value.get<std::string>();
  // An absolute path is used as it stands, and so is a relative one when no folder is known.
  if (path.is_relative() && !Folder.empty()) path = std::filesystem::path(Folder) / path;
  config.ContentsPath = path.string();
  // The unit count further down divides by this value.
  if (config.BytesPerAddress == 0) {
    Refuse("contents", "a device with 0 bytes per address unit holds none");
    return;
  }
  // The map a download would see: the regions the query reply has room for.
  MemoryMap map;
  map.BytesPerAddress = config.BytesPerAddress;
  map.BytesPerPacket = config.BytesPerPacket;
  // A list from the profile already fits; the minimum also covers regions kept from the default
  // config.
  map.RegionCount = static_cast<uint8_t>(std::min(config.Regions.size(), ReplyRegionSlots));
  std::copy_n(config.Regions.begin(), map.RegionCount, map.Regions.begin());
  // Lengths may go up to 0xFFFFFFFF each, so a profile that passed the range checks can still ask
  // for more than can be allocated.
  if (!map.AllocateRegionBuffers()) {
    Refuse("contents", "the memory map is too large to be filled from a file");
    return;
  }
  // Taken in as every front end takes a HEX file in: bounded, and one version of it.
  const AcceptedHexFile file = ReadAcceptedHexFile(path.string());
  if (file.Result != haAccepted) {
    Refuse("contents", path.string() + ": " + HexAcceptanceText(file.Result, path.string()));
    return;
  }
  if (const HexLoadResult result = LoadHexText(file.Bytes, map); result != hrLoaded) {
    Refuse("contents", path.string() + ": " + HexLoadErrorText(result));
    return;
  }
  // Only units that differ from blank memory: a mostly empty image of a large map stays small.
  config.Contents.clear();
  const uint8_t bytesPerAddress = map.BytesPerAddress;
  for (uint8_t index = 0; index < map.RegionCount; ++index) {
    const MemoryRegion& region = map.Regions[index];
    const std::span<const uint8_t> image = map.GetRegionBuffer(index);
    // Units past the 32-bit address space (a nonsense map) have no address to store them at.
    const uint64_t units =
        std::min({uint64_t{region.Length}, uint64_t{image.size() / bytesPerAddress},
                  (uint64_t{1} << 32) - region.StartAddress});
    // Adjacent units that are not blank share one entry. With a region at 0x1000 and one byte per
    // address, data at 0x1010 to 0x1012 and at 0x1020 gives two entries, of three bytes and of
    // one. Starting afresh here keeps a run from reaching into the next region.
    bool inRun = false;
    for (uint64_t unit = 0; unit < units; ++unit) {
      const uint64_t offset = unit * bytesPerAddress;
      // One differing byte makes the whole unit count, and its blank bytes are then stored with
      // it, so entries hold whole units.
      bool blank = true;
      for (uint64_t at = offset; at < offset + bytesPerAddress; ++at) {
        if (image[at] != BlankByte(at, bytesPerAddress)) blank = false;
      }
      if (blank) {
        inRun = false;
        continue;
      }
      if (!inRun) {
        // Addresses count units, not bytes: with two bytes per address, offset 0x20 lies at start
        // + 0x10. The cap on `units` keeps the sum within 32 bits.
        config.Contents.push_back({static_cast<uint32_t>(region.StartAddress + unit), {}});
        inRun = true;
      }
      std::vector<uint8_t>& bytes = config.Contents.back().Bytes;
      bytes.insert(bytes.end(), image.begin() + static_cast<ptrdiff_t>(offset),
                   image.begin() + static_cast<ptrdiff_t>(offset + bytesPerAddress));
    }
  }
}

// "line 3, column 7" of a byte offset into `text`.
std::string Place(std::string_view text, size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t lineStart =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// The parser's own words, without its prefix and its idea of the place.
std::string ParseErrorText(const Json::parse_error& error) {
  std::string text = error.what();
  // The bracketed id at the front spells it "parse_error", so this finds the words after it.
  // Everything through the next ": " is cut; if either mark is absent, the text stays whole.
  if (const size_t place = text.find("parse error"); place != std::string::npos) {
    if (const size_t colon = text.find(": ", place); colon != std::string::npos) {
      text.erase(0, colon + 2);
    }
  }
  return text;
}

}  // namespace

// Serves both as the starting point that a profile's fields are written over and as the config
// handed back after a refusal.
SimulatedDeviceConfig DefaultSimulatedProfile() {
  SimulatedDeviceConfig config;
  config.EraseTime = std::chrono::seconds(3);
  config.ReportTime = std::chrono::milliseconds(1);
  return config;
}

SimulatedProfile ParseSimulatedProfile(std::string_view json, const std::string& folder) {
  // Starts out not Valid and with the default config, so the early returns below need only set
  // Error.
  SimulatedProfile profile;
  Json document;
  try {
    document = Json::parse(json);
  } catch (const Json::parse_error& error) {
    // The parser counts the byte it stopped at from 1; past the end means at the end.
    const size_t offset = std::min(static_cast<size_t>(error.byte), json.size());
    profile.Error = Place(json, offset) + ": " + ParseErrorText(error) + " (not valid JSON)";
    return profile;
  } catch (const Json::exception& error) {
    // A number past a double's range is no parse error to the parser, and has no place.
    std::string why = error.what();
    // Cuts a leading "[json.exception...] " id and leaves the message itself.
    if (const size_t id = why.find("] "); why.starts_with("[json.") && id != std::string::npos) {
      why.erase(0, id + 2);
    }
    profile.Error = why + " (not valid JSON)";
    return profile;
  }
  if (!document.is_object()) {
    profile.Error = "the profile is not a JSON object";
    return profile;
  }
  ProfileReader reader(folder);
  reader.Read(document, profile.Config);
  if (reader.Failed()) {
    profile.Error = reader.Error;
    // Fields read before the refusal are already in the config; this drops them, so a caller does
    // not get a mixture.
    profile.Config = DefaultSimulatedProfile();
    return profile;
  }
  profile.Valid = true;
  return profile;
}

SimulatedProfile LoadSimulatedProfile(const std::string& path) {
  SimulatedProfile profile;
  const BoundedFile file = ReadBoundedFile(path, MaxProfileBytes);
  switch (file.Result) {
    case brRead:
      break;
    case brFolder:
      profile.Error = path + ": is a folder";
      return profile;
    case brCannotOpen:
      profile.Error = path + ": " + file.OpenError;
      return profile;
    case brTooLong:
      // The shift turns bytes into MiB: 1048576 >> 20 is 1.
      profile.Error = path + ": goes on past " + std::to_string(MaxProfileBytes >> 20) +
                      " MiB, more than any profile holds: not read";
      return profile;
  }
  // For "a/b.json" the folder is "a"; a bare file name gives an empty one, which leaves a relative
  // "contents" path to the current folder.
  profile = ParseSimulatedProfile(file.Text, std::filesystem::path(path).parent_path().string());
  if (!profile.Valid) profile.Error = path + ": " + profile.Error;
  return profile;
}
