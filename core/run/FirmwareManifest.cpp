/*
 * Reads a manifest's text into a checked FirmwareManifest or a single error phrase, and compares
 * and describes memory maps. ParseFirmwareManifest goes through size, JSON syntax, unknown keys,
 * the text fields and at last the optional memory map, and the first failure ends the reading. The
 * helpers give phrases without a subject, starting with a space or "'s", so each caller can put
 * its own in front: ReadMemoryMap names the map and region, and the outermost caller names the
 * manifest. A device's map is first brought into the manifest's form by ExpectedMapOf, so that
 * SameMemoryMap and DescribeMemoryMap deal with one type.
 */
#include "core/run/FirmwareManifest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace {

using ManifestJson = nlohmann::json;

// The schema's properties, in its order.
constexpr std::array<const char*, 6> ManifestFields = {"$schema", "product", "version",
                                                       "file",    "sha256",  "memoryMap"};
constexpr std::array<const char*, 3> MapFields = {"bytesPerPacket", "bytesPerAddress", "regions"};
constexpr std::array<const char*, 3> RegionFields = {"type", "start", "length"};
// ReadMemoryMap's refusal spells this limit out as "1 to 4 regions", so the two must change
// together.
constexpr size_t MaxManifestRegions = 4;

std::string DoubleQuoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The first key of `object` not among `fields`, as ` has an unknown field "x" (the fields are
// ...)`; empty when there is none.
template <size_t Count>
std::string UnknownField(const ManifestJson& object, const std::array<const char*, Count>& fields) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* field : fields) known = known || key == field;
    // A key of "" that is not a field still produces a message, so an empty return can only mean
    // that every key is known.
    if (known) continue;
    std::string list;
    for (const char* field : fields) list += (list.empty() ? "" : ", ") + DoubleQuoted(field);
    return " has an unknown field " + DoubleQuoted(key) + " (the fields are " + list + ")";
  }
  return {};
}

// Characters, as the schema's maxLength counts them: UTF-8 bytes that start one.
size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  // Continuation bytes look like 10xxxxxx and are masked to 0x80, so they are not counted: "é" is
  // the bytes C3 A9 and counts as one character.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// A JSON number that is whole and from 0 to `highest` (4096 and 4096.0 alike, as JSON Schema's
// "integer" takes them); none otherwise.
std::optional<uint64_t> WholeNumber(const ManifestJson& value, uint64_t highest) {
  // The unsigned test must come first: the library's is_number_integer is also true for unsigned
  // values, and one above INT64_MAX would turn negative when read as int64_t.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    return number <= highest ? std::optional(number) : std::nullopt;
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    return number >= 0 && static_cast<uint64_t>(number) <= highest
               ? std::optional(static_cast<uint64_t>(number))
               : std::nullopt;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Written as !(number >= 0) so that a NaN is refused too. The range is settled before the cast
    // below, which would be undefined for a value that does not fit.
    if (!(number >= 0) || number > static_cast<double>(highest) || std::floor(number) != number) {
      return std::nullopt;
    }
    return static_cast<uint64_t>(number);
  }
  return std::nullopt;
}

// An address or a length: a whole number, or its "0x" text of 1 to 8 hex digits.
std::optional<uint32_t> AddressValue(const ManifestJson& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Only a lower-case x is taken, while the digits may be of either case. At most 8 digits
    // follow it, so the 32-bit sum below cannot overflow.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x')
      return std::nullopt;
    uint32_t number = 0;
    for (size_t at = 2; at < text.size(); ++at) {
      const char c = text[at];
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      // "0x1F" gives 1, then 1 * 16 + 15 = 31.
      number = number * 16 + digit;
    }
    return number;
  }
  const std::optional<uint64_t> number = WholeNumber(value, UINT32_MAX);
  return number ? std::optional(static_cast<uint32_t>(*number)) : std::nullopt;
}

// A version written as a number, as the page's String(1.2) writes it: a whole one without a
// fraction.
std::string NumberText(const ManifestJson& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2.0 becomes "2", while 1.2 goes on to dump() and stays "1.2". The 1e15 bound keeps the cast
    // within int64_t; larger values are left in dump()'s notation.
    if (std::floor(number) == number && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<int64_t>(number));
    }
  }
  return value.dump();
}

// The text field `name` of `manifest`, checked; Error set when it is not one.
std::string TextField(const ManifestJson& manifest, const char* name, size_t longest, bool number,
                      std::string& error) {
  // `error` is only ever set here, never cleared, so it must come in empty. The caller has to go
  // by it and not by the returned text, which comes back even when it is too long.
  const auto found = manifest.find(name);
  if (found == manifest.end()) {
    error = " has no " + DoubleQuoted(name);
    return {};
  }
  // A number's text is returned without being measured against `longest`.
  if (number && found->is_number()) return NumberText(*found);
  if (!found->is_string()) {
    error = "'s " + DoubleQuoted(name) + " is not a text" + (number ? " or a number" : "");
    return {};
  }
  const auto& text = found->get_ref<const std::string&>();
  if (text.empty()) {
    error = "'s " + DoubleQuoted(name) + " is empty";
  } else if (CharacterCount(text) > longest) {
    error = "'s " + DoubleQuoted(name) + " is longer than " + std::to_string(longest) + " characters";
  }
  return text;
}

// The expected map, or the error after "the manifest NAME's ".
std::optional<ExpectedMemoryMap> ReadMemoryMap(const ManifestJson& map, std::string& error) {
  const std::string where = "\"memoryMap\"";
  if (!map.is_object()) {
    error = where + " is not an object";
    return std::nullopt;
  }
  if (std::string unknown = UnknownField(map, MapFields); !unknown.empty()) {
    error = where + unknown;
    return std::nullopt;
  }
  ExpectedMemoryMap result;
  for (const auto& [field, highest] :
       {std::pair{"bytesPerPacket", 58}, std::pair{"bytesPerAddress", 255}}) {
    const auto found = map.find(field);
    // A missing field, a wrong type, a fraction and a value above the bound all end up as none.
    // Zero passes WholeNumber, so it is refused separately below.
    const std::optional<uint64_t> value =
        found == map.end() ? std::nullopt : WholeNumber(*found, static_cast<uint64_t>(highest));
    if (!value || *value == 0) {
      error = where + "'s " + DoubleQuoted(field) + " is not a whole number from 1 to " +
              std::to_string(highest);
      return std::nullopt;
    }
    (std::string_view(field) == "bytesPerPacket" ? result.BytesPerPacket : result.BytesPerAddress) =
        static_cast<uint8_t>(*value);
  }
  const auto regions = map.find("regions");
  // The order matters: the iterator may be read only once it is known not to be the end, and the
  // size means a region count only for an array.
  if (regions == map.end() || !regions->is_array() || regions->empty() ||
      regions->size() > MaxManifestRegions) {
    error = where + "'s \"regions\" is not a list of 1 to 4 regions";
    return std::nullopt;
  }
  for (size_t index = 0; index < regions->size(); ++index) {
    const ManifestJson& region = (*regions)[index];
    // Regions are counted from 1 in messages, so index 0 is reported as "region 1".
    const std::string which = where + "'s region " + std::to_string(index + 1);
    if (!region.is_object()) {
      error = which + " is not an object";
      return std::nullopt;
    }
    if (std::string unknown = UnknownField(region, RegionFields); !unknown.empty()) {
      error = which + unknown;
      return std::nullopt;
    }
    const auto type = region.find("type");
    const std::optional<uint64_t> typeValue =
        type == region.end() ? std::nullopt : WholeNumber(*type, 255);
    if (!typeValue || *typeValue == 0) {
      error = which + "'s \"type\" is not a whole number from 1 to 255";
      return std::nullopt;
    }
    // Start and length are placeholders until the loop below fills them; if either is missing or
    // malformed, the whole map is refused.
    MemoryRegion read{static_cast<uint8_t>(*typeValue), 0, 0};
    for (const char* field : {"start", "length"}) {
      const auto found = region.find(field);
      const std::optional<uint32_t> value =
          found == region.end() ? std::nullopt : AddressValue(*found);
      if (!value) {
        error = which + "'s " + DoubleQuoted(field) +
                " is not a whole number from 0 to 4294967295 or its \"0x\" hex text";
        return std::nullopt;
      }
      (std::string_view(field) == "start" ? read.StartAddress : read.Length) = *value;
    }
    result.Regions.push_back(read);
  }
  return result;
}

std::string Hex(uint32_t value) {
  std::array<char, 16> text{};
  // The longest result, "0xffffffff", takes 11 bytes with its terminator, so the buffer never cuts
  // it off.
  std::snprintf(text.data(), text.size(), "0x%x", value);
  return text.data();
}

// The caller has already ruled out an object; one passed here would fall through to "a number".
std::string KindOf(const ManifestJson& value) {
  if (value.is_null()) return "null";
  if (value.is_array()) return "a list";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  return "a number";
}

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, in any case.
bool IsDeviceName(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // The length is tested before upper[3] is read, and it allows exactly one digit: "com1" matches,
  // "COM10" does not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

// Checks the whole name first, then its parts from left to right, and returns the first problem
// met. ParseFirmwareManifest has already refused an empty or overlong name through TextField; the
// tests here are for callers that come directly.
std::optional<std::string> ManifestFileProblem(std::string_view file) {
  if (file.empty()) return "is empty";
  if (CharacterCount(file) > MaxManifestFile) {
    return "is longer than " + std::to_string(MaxManifestFile) + " characters";
  }
  if (file.front() == '/') return "is an absolute path: name the file relative to the manifest";
  for (const char c : file) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
    // control characters, and names with non-ASCII letters would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "holds a control character";
    if (std::string_view("\\:%?#*\"<>|").find(c) != std::string_view::npos) {
      return "holds " + std::string(1, c) + ", which a file name in a manifest may not hold";
    }
  }
  size_t start = 0;
  // The <= lets a trailing slash show up as an empty part: "fw/" gives "fw", then start is 3,
  // equal to the size, and the part is "". For "fw.hex" start becomes 7, past the size of 6, and
  // the loop ends.
  while (start <= file.size()) {
    const size_t end = std::min(file.find('/', start), file.size());
    const std::string_view part = file.substr(start, end - start);
    // Must stay ahead of the tests below, since part.back() is undefined for an empty part.
    if (part.empty()) return "has an empty part between two /";
    if (part == "." || part == "..") {
      return "has a \"" + std::string(part) +
             "\" part: the file must lie in the manifest's folder or below it";
    }
    // Windows drops them, and opens a device of that name in every folder: another file than
    // the page's, or a read that waits for a keyboard.
    if (part.back() == '.' || part.back() == ' ') {
      return "has a part that ends in a dot or a space, which Windows drops";
    }
    // Only the text before the first dot counts, so "NUL.tar.hex" is refused as NUL; without a dot
    // the whole part is compared.
    if (IsDeviceName(part.substr(0, part.find('.')))) {
      return "has a part named " + std::string(part) + ", a device on Windows, not a file";
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Manifest is set in the last step alone, so every earlier return leaves it empty with Error
// filled in.
ManifestReading ParseFirmwareManifest(std::string_view text) {
  ManifestReading reading;
  // Tested before parsing, so the parser never works on more than the limit.
  if (text.size() > MaxManifestBytes) {
    reading.Error = " is larger than " + std::to_string(MaxManifestBytes) + " bytes";
    return reading;
  }
  ManifestJson manifest;
  try {
    manifest = ManifestJson::parse(text);
  } catch (const ManifestJson::exception& error) {
    // A syntax error, or a number past a double's range (out_of_range, not parse_error).
    std::string why = error.what();
    // The library puts an id in brackets, and for syntax errors a position, before the reason. The
    // search skips the id, which spells parse_error with an underscore, and cuts through the ": "
    // after the position. Other errors lose only the id: "[json.exception.out_of_range.406] number
    // overflow" becomes "number overflow". A text of neither form is kept whole.
    if (const size_t colon = why.find("parse error"); colon != std::string::npos) {
      if (const size_t at = why.find(": ", colon); at != std::string::npos) why.erase(0, at + 2);
    } else if (const size_t id = why.find("] ");
               why.starts_with("[json.") && id != std::string::npos) {
      why.erase(0, id + 2);
    }
    reading.Error = " is not JSON (" + why +
                    "); it must be an object such as {\"product\": \"...\", \"version\": "
                    "\"1.2\", \"file\": \"firmware.hex\", \"sha256\": \"...\"}";
    return reading;
  }
  if (!manifest.is_object()) {
    reading.Error = " holds " + KindOf(manifest) +
                    R"(, not an object with "product", "version", "file" and "sha256")";
    return reading;
  }
  // The schema's fields only: a misspelt "memorymap" would otherwise go unchecked.
  if (std::string unknown = UnknownField(manifest, ManifestFields); !unknown.empty()) {
    reading.Error = unknown;
    return reading;
  }
  // Only the type of "$schema" is checked; its value is not used.
  if (const auto schema = manifest.find("$schema");
      schema != manifest.end() && !schema->is_string()) {
    reading.Error = "'s \"$schema\" is not a text";
    return reading;
  }
  FirmwareManifest read;
  // An alias of the result's Error: each step below runs only while it is empty, so the first
  // problem is the one reported and the half-filled `read` is dropped.
  std::string& error = reading.Error;
  read.Product = TextField(manifest, "product", MaxManifestProduct, false, error);
  if (error.empty()) read.Version = TextField(manifest, "version", MaxManifestVersion, true, error);
  if (error.empty()) read.File = TextField(manifest, "file", MaxManifestFile, false, error);
  if (error.empty()) {
    if (const std::optional<std::string> problem = ManifestFileProblem(read.File)) {
      error = "'s \"file\" " + *problem;
    }
  }
  // No length limit is given, because the digit check below demands exactly 64 and has its own
  // message.
  if (error.empty()) read.Sha256 = TextField(manifest, "sha256", SIZE_MAX, false, error);
  if (!error.empty()) return reading;
  bool digits = read.Sha256.size() == 64;
  for (char& c : read.Sha256) {
    // Lower-cased in place before the test, so the stored hash has one spelling whichever case the
    // manifest used.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    digits = digits && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!digits) {
    error = "'s \"sha256\" is not 64 hex digits";
    return reading;
  }
  // An absent map leaves MemoryMap empty and is no error, but "memoryMap": null is present and is
  // refused as not an object.
  if (const auto map = manifest.find("memoryMap"); map != manifest.end()) {
    std::string mapError;
    read.MemoryMap = ReadMemoryMap(*map, mapError);
    if (!read.MemoryMap) {
      // mapError starts with the quoted field name, which makes `'s "memoryMap" is not an object`.
      error = "'s " + mapError;
      return reading;
    }
  }
  reading.Manifest = std::move(read);
  return reading;
}

bool SameMemoryMap(const ExpectedMemoryMap& expected, const ExpectedMemoryMap& device) {
  // Equal region counts are established here, so the loop below can index both lists. Regions are
  // compared by position: the same ones in another order make a different map.
  if (expected.BytesPerPacket != device.BytesPerPacket ||
      expected.BytesPerAddress != device.BytesPerAddress ||
      expected.Regions.size() != device.Regions.size()) {
    return false;
  }
  for (size_t index = 0; index < expected.Regions.size(); ++index) {
    const MemoryRegion& want = expected.Regions[index];
    const MemoryRegion& have = device.Regions[index];
    if (want.RegionType != have.RegionType || want.StartAddress != have.StartAddress ||
        want.Length != have.Length) {
      return false;
    }
  }
  return true;
}

ExpectedMemoryMap ExpectedMapOf(uint8_t bytesPerPacket, uint8_t bytesPerAddress,
                                std::span<const MemoryRegion> regions) {
  // The regions are copied, so the result does not depend on the caller's storage.
  return {bytesPerPacket, bytesPerAddress, {regions.begin(), regions.end()}};
}

// The region count is capped at RegionSlots because asking a span for more elements than it holds
// is undefined.
ExpectedMemoryMap ExpectedMapOf(const MemoryMap& device) {
  return ExpectedMapOf(
      device.BytesPerPacket, device.BytesPerAddress,
      std::span(device.Regions).first(std::min<size_t>(device.RegionCount, RegionSlots)));
}

// Types are written in decimal, addresses and lengths in hex. A map without regions gives a text
// that ends after "per address, ".
std::string DescribeMemoryMap(const ExpectedMemoryMap& map) {
  std::string regions;
  for (const MemoryRegion& region : map.Regions) {
    regions += (regions.empty() ? "" : "; ") + std::string("type ") +
               std::to_string(region.RegionType) + " at " + Hex(region.StartAddress) + ", " +
               Hex(region.Length) + " long";
  }
  return std::to_string(map.BytesPerPacket) + " bytes per packet, " +
         std::to_string(map.BytesPerAddress) + " per address, " + regions;
}
