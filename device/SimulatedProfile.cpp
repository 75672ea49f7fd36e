/*
 * Turns a JSON text into the settings of a simulated device and refuses whatever it does not
 * understand. Loading reads the file and passes its bytes to the parser, which hands the root
 * object to a ProfileReader; that checks one field after another and writes the accepted values
 * straight into the caller's config. The first refusal is kept as text and ends the reading, so
 * each check must be followed by a return when it fails. A config left half written by a refusal
 * is replaced by the default before it is returned.
 */
#include "SimulatedProfile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <algorithm>
#include <cmath>

namespace {

// Largest whole number a JSON number (a double) holds exactly.
constexpr uint64_t MaxExactWhole = (uint64_t{1} << 53) - 1;
constexpr uint64_t MaxUInt8 = 0xFF;
// Also the mark by which Range picks hex for its bounds.
constexpr uint64_t MaxUInt32 = 0xFFFFFFFF;
constexpr double MaxEraseMs = 600000;  // ten minutes: far beyond any real erase
constexpr double MaxReportMs = 1000;
// One less than a full report, so an accepted value does shorten the read.
constexpr uint64_t MaxShortRead = HidReportSize - 1;

// Refusals carry the field's path ("regions[1].start") and say what was wrong.
class ProfileReader {
 public:
  // The error text is the only failure state, so a refusal must never have an empty text.
  bool Failed() const { return !Error.isEmpty(); }
  QString Error;

  // Reads `object` into `config`; stops at the first refusal.
  void Read(const QJsonObject& object, SimulatedDeviceConfig& config);

 private:
  bool KnownFields(const QJsonObject& object, const QSet<QString>& names, const QString& at);
  // `result` is written only on success; both bounds are inclusive.
  bool Whole(const QJsonValue& value, const QString& at, uint64_t min, uint64_t max,
             uint64_t& result);
  bool Milliseconds(const QJsonValue& value, const QString& at, double max,
                    std::chrono::microseconds& result);
  void Region(const QJsonValue& value, const QString& at, MemoryRegion& region);
  // Returns false so that a check can refuse and return in one statement. A second call would
  // overwrite the first reason.
  bool Refuse(const QString& at, const QString& why) {
    Error = at + ": " + why;
    return false;
  }
};

// Strings keep their quotes, so the text "12" and the number 12 look different in a refusal.
// Seventeen digits tell any two doubles apart, at the price of showing 0.1 as 0.10000000000000001.
QString Shown(const QJsonValue& value) {
  if (value.isString()) return '"' + value.toString() + '"';
  if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
  if (value.isBool()) return value.toBool() ? "true" : "false";
  if (value.isArray()) return "an array";
  if (value.isObject()) return "an object";
  return "null";
}

// The upper bound decides the base of both numbers: a byte field shows "(0 to 255)", a 32-bit one
// "(0x0 to 0xffffffff)".
QString Range(uint64_t min, uint64_t max) {
  const auto shown = [max](uint64_t number) {
    return max == MaxUInt32 ? "0x" + QString::number(number, 16) : QString::number(number);
  };
  return "(" + shown(min) + " to " + shown(max) + ")";
}

bool ProfileReader::KnownFields(const QJsonObject& object, const QSet<QString>& names,
                                const QString& at) {
  // A misspelt name is refused here instead of being silently ignored. `at` is a ready prefix with
  // its dot: "regions[1]." and "size" give "regions[1].size".
  for (auto field = object.begin(); field != object.end(); ++field) {
    if (!names.contains(field.key())) {
      return Refuse(at + field.key(), "unknown field");
    }
  }
  return true;
}

bool ProfileReader::Whole(const QJsonValue& value, const QString& at, uint64_t min, uint64_t max,
                          uint64_t& result) {
  uint64_t number = 0;
  if (value.isDouble()) {
    const double given = value.toDouble();
    // Judged by value, not spelling: 1e3 passes as 1000, 1.5 does not.
    if (!std::isfinite(given) || std::floor(given) != given) {
      return Refuse(at, Shown(value) + " is not a whole number");
    }
    // Must come before the cast below, since converting a negative or too large double to an
    // unsigned integer is undefined. The bounds convert to double exactly as long as callers stay
    // within MaxExactWhole.
    if (given < static_cast<double>(min) || given > static_cast<double>(max)) {
      return Refuse(at, Shown(value) + " is out of range " + Range(min, max));
    }
    number = static_cast<uint64_t>(given);
  } else if (value.isString()) {
    const QString text = value.toString();
    // JSON has no hex numbers, so they come as strings: "0x1400" gives 5120. Without the prefix
    // the base is 10, also after a leading zero: "010" is ten.
    const bool hex = text.startsWith("0x", Qt::CaseInsensitive);
    const QString digits = hex ? text.mid(2) : text;
    const auto isDigit = [hex](QChar character) {
      const char16_t code = character.unicode();
      if (code >= '0' && code <= '9') return true;
      return hex && ((code >= 'a' && code <= 'f') || (code >= 'A' && code <= 'F'));
    };
    // all_of is true for an empty range, so "" and a bare "0x" need their own test. Checking each
    // character also keeps out signs, spaces and a second "0x", which toULongLong would accept.
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
      return Refuse(at, Shown(value) + " is not a decimal or \"0x\" hex number");
    }
    bool fits = false;
    number = digits.toULongLong(&fits, hex ? 16 : 10);
    // A number beyond 64 bits comes back as 0 with `fits` false; without that test it would pass
    // wherever 0 is allowed.
    if (!fits || number < min || number > max) {
      return Refuse(at, Shown(value) + " is out of range " + Range(min, max));
    }
  } else {
    return Refuse(at, Shown(value) + " is not a number");
  }
  result = number;
  return true;
}

bool ProfileReader::Milliseconds(const QJsonValue& value, const QString& at, double max,
                                 std::chrono::microseconds& result) {
  if (!value.isDouble()) return Refuse(at, Shown(value) + " is not a number");
  const double given = value.toDouble();
  if (!std::isfinite(given) || given < 0 || given > max) {
    // The default number format has six significant digits: 600000 is shown in full, but a limit
    // of 1000000 would read "1e+06".
    return Refuse(at, Shown(value) + " is out of range (0 to " + QString::number(max) + ")");
  }
  // Fractions survive down to a microsecond: 0.25 ms becomes 250, while 0.0004 ms rounds to 0.
  result = std::chrono::microseconds(std::llround(given * 1000));
  return true;
}

// Returns nothing, so the caller must ask Failed() afterwards. `region` is untouched after a
// refusal.
void ProfileReader::Region(const QJsonValue& value, const QString& at, MemoryRegion& region) {
  if (!value.isObject()) {
    Refuse(at, Shown(value) + " is not an object with type, start and length");
    return;
  }
  const QJsonObject object = value.toObject();
  if (!KnownFields(object, {"type", "start", "length"}, at + ".")) return;
  // A region is described whole: a default for half of it would be a guess.
  for (const char* name : {"type", "start", "length"}) {
    // A null field counts as present here and is then refused by Whole as not a number, unlike
    // null in the top-level fields.
    if (!object.contains(name)) {
      Refuse(at, QString("has no ") + name);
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

void ProfileReader::Read(const QJsonObject& object, SimulatedDeviceConfig& config) {
  // Runs before anything is written to `config`. The empty prefix leaves top-level names bare.
  if (!KnownFields(
          object,
          {"bytesPerPacket", "bytesPerAddress", "regions", "eraseMs", "reportMs",
           "disconnectAfterReports", "silentAfterReports", "corruptReadBackAt", "shortReads"},
          {})) {
    return;
  }
  // Null counts as left out.
  const auto given = [&object](const char* name) {
    return object.contains(name) && !object[name].isNull();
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
    if (!object["regions"].isArray()) {
      Refuse("regions", Shown(object["regions"]) + " is not an array");
      return;
    }
    const QJsonArray regions = object["regions"].toArray();
    if (static_cast<size_t>(regions.size()) > ReplyRegionSlots) {
      Refuse("regions", QString("has %1 entries; a query reply holds at most %2")
                            .arg(regions.size())
                            .arg(ReplyRegionSlots));
      return;
    }
    // Replaces the regions already in `config`, so an empty array means no regions, whereas
    // leaving the field out keeps them.
    config.Regions.assign(static_cast<size_t>(regions.size()), MemoryRegion{});
    for (qsizetype index = 0; index < regions.size(); ++index) {
      Region(regions[index], QString("regions[%1]").arg(index),
             config.Regions[static_cast<size_t>(index)]);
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
  if (given("corruptReadBackAt")) {
    if (!Whole(object["corruptReadBackAt"], "corruptReadBackAt", 0, MaxUInt32, number)) return;
    config.CorruptReadBackAddress = static_cast<uint32_t>(number);
  }
  if (given("shortReads")) {
    // Zero is refused: a shortened reply has at least one byte.
    if (!Whole(object["shortReads"], "shortReads", 1, MaxShortRead, number)) return;
    config.ShortReplyBytes = static_cast<size_t>(number);
  }
}

// "line 3, column 7" of a byte offset into `text`.
QString Place(const QByteArray& text, qsizetype offset) {
  const QByteArray before = text.left(offset);
  const qsizetype line = before.count('\n') + 1;
  const qsizetype column = offset - (before.lastIndexOf('\n') + 1) + 1;
  return QString("line %1, column %2").arg(line).arg(column);
}

}  // namespace

// Sets only the two times; the other settings keep the values the config type starts with.
SimulatedDeviceConfig DefaultSimulatedProfile() {
  SimulatedDeviceConfig config;
  config.EraseTime = std::chrono::seconds(3);
  config.ReportTime = std::chrono::milliseconds(1);
  return config;
}

SimulatedProfile ParseSimulatedProfile(const QByteArray& json) {
  SimulatedProfile profile;
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    profile.Error =
        (Place(json, parseError.offset) + ": " + parseError.errorString() + " (not valid JSON)")
            .toStdString();
    return profile;
  }
  if (!document.isObject()) {
    profile.Error = "the profile is not a JSON object";
    return profile;
  }
  ProfileReader reader;
  reader.Read(document.object(), profile.Config);
  if (reader.Failed()) {
    profile.Error = reader.Error.toStdString();
    // The reader may have stored several fields before the one it refused.
    profile.Config = DefaultSimulatedProfile();
    return profile;
  }
  profile.Valid = true;
  return profile;
}

SimulatedProfile LoadSimulatedProfile(const QString& path) {
  QFile file(path);
  // The folder test comes first so that a folder gets its own wording instead of a system error.
  if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
    SimulatedProfile profile;
    const QString why = QFileInfo(path).isDir() ? "is a folder" : file.errorString();
    profile.Error = (path + ": " + why).toStdString();
    return profile;
  }
  SimulatedProfile profile = ParseSimulatedProfile(file.readAll());
  // The path goes in front of the parser's reason, as in "sim.json: eraseMs: true is not a
  // number".
  if (!profile.Valid) profile.Error = path.toStdString() + ": " + profile.Error;
  return profile;
}
