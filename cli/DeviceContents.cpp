/*
 * Looks inside a device for one of three modes: it prints the memory map, compares the device with
 * a file's records, or copies its contents to a HEX file. ReadDeviceContents makes the refusals
 * that need no device, then DeviceContents::Run connects and hands over to the mode's method.
 * Verify and Read first need the map from QueryMemoryMap, because the sweeps work on the buffers
 * that the conversation sets up from it. Steps that may end the run return an optional exit code:
 * empty means go on, a value has already been reported through ConsoleOutput and is returned as it
 * is.
 */
#include "cli/DeviceContents.h"

#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>

#include "cli/Interrupts.h"
#include "cli/OutputPaths.h"
#include "cli/RunChecks.h"
#include "cli/TextFormat.h"
#include "core/device/BootloaderSearch.h"
#include "core/form/MainUnit.h"
#include "core/image/HexFile.h"
#include "core/image/HexImageWriter.h"
#include "core/protocol/ReadBackCompare.h"
#include "core/protocol/ReadBackPlan.h"
#include "core/run/DeviceConversation.h"

namespace {

// --info, --verify and --read over the one device conversation: this class only draws.
class DeviceContents {
 public:
  // The note callback captures the parameter `output`, not the member Output, which is initialised
  // after Conversation. Records, settings and streams are kept by address and must outlive this
  // object.
  DeviceContents(HidLayer& hid, const ContentsSettings& settings, const HexRecords& records,
                 std::ostream& out, ConsoleOutput& output)
      : Records(&records),
        Conversation(hid, settings, [&output](const std::string& text) { output.Note(text); }),
        Settings(settings),
        Out(out),
        Output(output) {}

  int Run();

 private:
  std::optional<int> Connect();
  // The end of a conversation that did not get its reply, in the phase named.
  int Failed(ConversationOutcome outcome, const char* phase);
  std::optional<int> QueryMemoryMap();
  int Info();
  int Verify();
  int Read();
  // The callback keeps `this` and the bare `name` pointer, so both must last as long as the sweep;
  // the callers pass string literals.
  SweepProgress Progress(const char* name) {
    return [this, name](uint64_t done, uint64_t total) { ShowProgress(name, done, total); };
  }
  void ShowProgress(const char* name, uint64_t done, uint64_t total);

  const HexRecords* Records;  // --verify's file, read once
  DeviceConversation Conversation;
  const ContentsSettings& Settings;
  std::ostream& Out;
  ConsoleOutput& Output;
  // The percentage drawn last; -1 until the first bar. It is not reset between sweeps, which suits
  // one Run with at most one sweep.
  int LastPercent = -1;
};

int DeviceContents::Run() {
  if (const std::optional<int> failed = Connect()) return *failed;
  switch (Settings.Mode) {
    case rkInfo:
      return Info();
    case rkVerify:
      return Verify();
    case rkRead:
      return Read();
    default:
      // The other kinds are no look inside a device.
      return ecUsage;
  }
}

std::optional<int> DeviceContents::Connect() {
  const DeviceAttempt attempt = Conversation.Connect();
  // Looked at before the status, so an interrupted search is reported as an interrupt and not as a
  // missing device.
  if (attempt.Interrupted) return Output.End(InterruptOutcome(), "Interrupted.");
  switch (attempt.Status) {
    case ssOpened:
      if (Settings.Opened) Settings.Opened(Conversation.Device());
      return std::nullopt;
    case ssInUse:
      return Output.End(roInUse, DeviceInUseText);
    case ssNotOpenable: {
      // End comes first, so the general "not found" error is printed before the line that explains
      // it, and its exit code is the one returned.
      const int code = Output.End(roNotFound, DeviceNotFoundText);
      Output.Error(NotOpenableText(attempt));
      return code;
    }
    case ssSearchFailed:
      return Output.End(roNotFound, attempt.Reason);
    case ssNotFound:
      break;
  }
  return Output.End(roNotFound, DeviceNotFoundText);
}

// An interrupt gets the outcome from InterruptOutcome and names the phase; for any other outcome
// the conversation supplies the text and `phase` is not used.
int DeviceContents::Failed(ConversationOutcome outcome, const char* phase) {
  if (outcome == coInterrupted) {
    // Nothing more is sent: the device is left as it is.
    return Output.End(InterruptOutcome(), std::string("Interrupted in the ") + phase + " phase.");
  }
  return Output.End(RunOutcomeOf(outcome), Conversation.OutcomeText(outcome));
}

// The query, and the map and blank buffers from its reply.
std::optional<int> DeviceContents::QueryMemoryMap() {
  Report reply{};
  if (const ConversationOutcome outcome = Conversation.Query(reply); outcome != coReply) {
    return Failed(outcome, "query");
  }
  // Told before the reply is applied, so a listener hears the map even when it is then refused as
  // invalid.
  if (Settings.MapReceived) Settings.MapReceived(Conversation.Device(), reply);
  switch (Conversation.ApplyQueryReply(reply)) {
    case mrInvalid:
      return Output.End(roInvalidMap, InvalidMemoryMapText);
    case mrAllocationFailed:
      return Output.End(roBuffersUnavailable, BuffersUnavailableText);
    case mrReady:
      break;
  }
  return std::nullopt;
}

// Only decodes the reply and does not apply it to the conversation, since no sweep follows. An
// unusable map is still printed in full before the run ends with roInvalidMap, so the user can see
// what the device reported.
int DeviceContents::Info() {
  Report reply{};
  if (const ConversationOutcome outcome = Conversation.Query(reply); outcome != coReply) {
    return Failed(outcome, "query");
  }
  const HidInterface& device = Conversation.Device();
  if (Settings.MapReceived) Settings.MapReceived(device, reply);
  const QueryReply map = DecodeQueryReply(reply);
  Out << "Device: " << EscapedText(device.Path) << "\n"
      << "Hardware ID: " << EscapedText(device.HardwareId) << "\n"
      << MemoryMapSummary(map.BytesPerPacket, map.BytesPerAddress,
                          std::span(map.Regions.data(), map.RegionCount))
      << std::flush;
  if (!IsUsableMemoryMap(map)) return Output.End(roInvalidMap, InvalidMemoryMapText);
  return Output.End(roDone);
}

int DeviceContents::Verify() {
  // The map has to be in place first: PlaceHexRecords puts the file's bytes into the buffers made
  // from it.
  if (const std::optional<int> failed = QueryMemoryMap()) return *failed;
  // The file was read, and checked, before the device was looked for.
  if (const HexLoadResult result = PlaceHexRecords(*Records, Conversation); result != hrLoaded) {
    return Output.End(roHexError, HexLoadErrorText(result));
  }
  // The file's data on the device: blocks the file leaves blank are not read.
  if (!FirstReadBackBlock(Conversation, rsFileOnDevice)) {
    // Without this check, a file with no data inside the device's regions would compare zero
    // blocks, find no difference and count as verified.
    return Output.End(roHexError, NothingToVerifyText(Settings.HexPath.value_or(std::string())));
  }
  const SweepResult sweep = Conversation.CompareSweep(rsFileOnDevice, Progress("Verify"));
  if (sweep.Outcome != coReply) return Failed(sweep.Outcome, "verify");

  // No first difference means that every block compared was equal.
  if (!sweep.First) {
    Output.EndProgress();
    Output.Note("Verify Complete");
    return Output.End(roVerified);
  }
  const VerifyDifference& first = *sweep.First;
  // Ends the run before the details are written, so that the error line stands above the lines
  // that explain it.
  const int code = Output.End(roVerifyFail, VerifyFailText);
  // A difference without an expected or a read byte is a reply of the wrong length, so byte counts
  // are reported in place of values.
  if (!first.Expected || !first.Read) {
    Output.Detail("First difference: the device answered the block at " + Hex(first.Address) +
                  " with " + Plural(first.AnsweredCount.value_or(0), "byte", "bytes") +
                  " instead of " + std::to_string(sweep.FirstAsked) + ".");
  } else {
    // The byte within the unit is named only when an address covers more than one byte; with one
    // byte per address the address alone is exact.
    Output.Detail("First difference at device address " + Hex(first.Address) +
                  (Conversation.BytesPerAddress > 1
                       ? ", byte " + std::to_string(first.ByteInUnit) + " of the unit"
                       : std::string()) +
                  ": expected " + HexByte(*first.Expected) + ", read " + HexByte(*first.Read) +
                  ".");
  }
  // The verb follows the number of differing blocks, not the total: 1 of 12 gives "1 of 12 blocks
  // read back differs.", 3 of 12 gives "3 of 12 blocks read back differ."
  Output.Detail(std::to_string(sweep.Differing) + " of " +
                Plural(sweep.Blocks, "block", "blocks") + " read back " +
                (sweep.Differing == 1 ? "differs." : "differ."));
  return code;
}

int DeviceContents::Read() {
  if (const std::optional<int> failed = QueryMemoryMap()) return *failed;
  // Fills the conversation's buffers, which the HEX writer below takes as its source; nothing is
  // written until the whole sweep has succeeded.
  const SweepResult sweep = Conversation.CopySweep(rsWholeDevice, Progress("Read"));
  if (sweep.Outcome != coReply) return Failed(sweep.Outcome, "read");
  // A copy has nothing to compare with, so a first difference here means a reply with the wrong
  // number of bytes. The run ends as roLost and no file is written.
  if (sweep.First) {
    return Output.End(roLost, "The device answered the read-back of " + Hex(sweep.First->Address) +
                                  " with " +
                                  Plural(sweep.First->AnsweredCount.value_or(0), "byte", "bytes") +
                                  " instead of " + std::to_string(sweep.FirstAsked) + ".");
  }

  // A signal heard since the last reply ends the run, with its result, before the file is
  // written; one while it is written removes what is written and ends the program at once.
  if (Settings.Interrupts != nullptr && Settings.Interrupts->load() > 0) {
    return Failed(coInterrupted, "read");
  }
  HexWriteOptions options;
  options.KeepBlankRecords = Settings.ReadAll;
  const std::string path = Settings.HexPath.value_or("-");
  // With a resolved target the file is saved there, and the last argument says whether interrupts
  // are being counted. Without one, which is the "-" case, the records go to Out and there is no
  // mode error.
  const HexOutputResult saved =
      Settings.ReadTo ? SaveHexOutput(*Settings.ReadTo, Conversation, options,
                                      Settings.Interrupts != nullptr)
                      : HexOutputResult{WriteHexToStream(Conversation, options, Out), {}};
  if (!saved.Save.Saved) return Output.End(roOutputRefused, saved.Save.Error);
  Output.EndProgress();
  Output.Note("Read Complete");
  Output.Note("Wrote " + path + ": " +
              Plural(saved.Save.Summary.DataBytes, "data byte", "data bytes") + " in " +
              Plural(saved.Save.Summary.DataRecords, "record", "records") + ".");
  // Bytes left out are only mentioned; the run still ends with roDone.
  if (saved.Save.Summary.BytesOutOfReach > 0) {
    Output.Note("Left out " + Plural(saved.Save.Summary.BytesOutOfReach, "byte", "bytes") +
                " beyond the 4 GiB that a HEX file can address.");
  }
  // The file is whole and in place; only its mode could not be kept: said, not a failure.
  if (!saved.ModeError.empty()) Output.Error(saved.ModeError);
  return Output.End(roDone);
}

// Draws only when the percentage changes. For 0, 0, 1 the first call draws with `appeared` true
// because LastPercent is -1, the second returns early, and the third redraws with it false. A
// total of 0 is passed on as 1, so ProgressPercent is not given an empty range.
void DeviceContents::ShowProgress(const char* name, uint64_t done, uint64_t total) {
  const int percent = ProgressPercent(done, total == 0 ? 1 : total);
  if (percent == LastPercent) return;
  Output.Progress(name, percent, LastPercent < 0);
  LastPercent = percent;
}

}  // namespace

// Region lengths count address units, so bytes are the length times `bytesPerAddress`: 0x1000
// units of 2 bytes are 8192 bytes. The product is taken in 64 bits, so a large region does not
// wrap.
std::string MemoryMapSummary(uint8_t bytesPerPacket, uint8_t bytesPerAddress,
                             std::span<const MemoryRegion> regions) {
  std::ostringstream text;
  text << "Memory map: " << Plural(bytesPerPacket, "byte", "bytes") << " per packet, "
       << Plural(bytesPerAddress, "byte", "bytes") << " per address unit, "
       << Plural(regions.size(), "region", "regions") << "\n";
  for (size_t index = 0; index < regions.size(); ++index) {
    const MemoryRegion& region = regions[index];
    text << "Region " << index << ": type " << int{region.RegionType} << ", start "
         << Hex(region.StartAddress) << ", " << Hex(region.Length) << " units ("
         << Plural(uint64_t{region.Length} * bytesPerAddress, "byte", "bytes") << "), "
         << (region.RegionType == ExcludedRegionType ? "not programmed (type 3)" : "programmed")
         << "\n";
  }
  return text.str();
}

int ReadDeviceContents(HidLayer& hid, const ContentsSettings& settings, std::ostream& out,
                       ConsoleOutput& output) {
  // Whatever can be refused without the device is refused first, as a download does. The
  // file --verify compares with is read by the run's one acceptance (RefuseUnreadableHex), never
  // here: a second reading would skip its bound and its check of a file changed while read.
  if (settings.Mode == rkVerify && !settings.Records) {
    return output.End(roHexError, HexLoadErrorText(hrCannotOpen));
  }
  if (settings.Mode == rkRead && settings.ReadTo) {
    if (const std::string error = CheckHexImageWritable(settings.ReadTo->Path); !error.empty()) {
      return output.End(roOutputRefused, error);
    }
  }
  // Stands in for the file in the modes that compare with none. It is static, and both arms of the
  // conditional below are const lvalues, so DeviceContents stores the address of a lasting object
  // and not of a temporary copy.
  static const HexRecords noRecords;
  DeviceContents contents(hid, settings, settings.Records ? *settings.Records : noRecords, out,
                          output);
  return contents.Run();
}
