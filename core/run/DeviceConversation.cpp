/*
 * Talks to one device, a request and its reply at a time. Connect must succeed first, since it
 * supplies the Writer and Reader. Query and ReadBlock send a request and leave the waiting to
 * Await, which passes over stray reports until an answer, a failure or the time-out. Sweep runs
 * ReadBlock over the blocks of a scope, and CompareSweep and CopySweep differ in what they do with
 * each reply. The object is itself the memory map being walked, so it must hold the device's
 * layout before a sweep.
 */
#include "core/run/DeviceConversation.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/run/Interruptions.h"
#include "core/run/RunOutcome.h"

const char* const ContentsLostText = "Lost the device while reading it.";

namespace {

using Clock = std::chrono::steady_clock;
// A read waits at most this long at a time, so that the deadline and the signals are looked at
// as often as a run looks at them.
constexpr int ReadSliceMs = static_cast<int>(InterruptCheckInterval.count());

}  // namespace

RunOutcome RunOutcomeOf(ConversationOutcome outcome) {
  switch (outcome) {
    case coReply:
      return roDone;
    case coLost:
      return roLost;
    case coNoReply:
      return roTimeout;
    case coShortReply:
      return roShortReply;
    case coInterrupted:
      return roInterrupted;
  }
  // Reached only by a value outside the enumerators, which counts as a lost device.
  return roLost;
}

DeviceConversation::DeviceConversation(HidLayer& hid, const DeviceRunSettings& settings,
                                       std::function<void(const std::string&)> note)
    : Hid(hid,
          [trace = settings.Trace](char direction, std::span<const uint8_t> bytes) {
            // The callback holds a copy of the pointer, so the trace must live as long as the
            // callback is in use.
            if (trace != nullptr) trace->Write(direction, bytes);
          }),
      Settings(settings),
      Note(std::move(note)) {}

DeviceAttempt DeviceConversation::Connect() {
  BootloaderSearch search;
  DeviceAttempt attempt = WaitForDevice(
      Hid, Settings.WaitSeconds, Note,
      [this, &search](bool /*last*/) {
        // Each try replaces the one before, so after the wait `search` holds the handles of the
        // last try.
        search = SearchBootloader(Hid);
        return DeviceAttempt{search.Status, search.Device.Path, search.Reason};
      },
      Settings.Interrupts);
  // The handles are taken over only from an opened device; otherwise they go with `search`, and
  // the members keep what they had.
  if (!attempt.Interrupted && attempt.Status == ssOpened) {
    Opened = search.Device;
    Writer = std::move(search.Writer);
    Reader = std::move(search.Reader);
    Lock = std::move(search.Lock);
  }
  return attempt;
}

bool DeviceConversation::WriteReport(const Report& report) {
  // False without a Writer, so a write before Connect counts as failed.
  return Writer && Writer->Write(report) >= 0;
}

ConversationOutcome DeviceConversation::Query(Report& reply) {
  SendQuery();
  // A request that did not go out gets no reply: the device is lost now, not at the time-out.
  if (WriteFailed()) return coLost;
  // A query names no address, so there is none for the reply to match.
  return Await({bcQuery, std::nullopt}, reply);
}

ConversationOutcome DeviceConversation::ReadBlock(const ReadBackBlock& block, Report& reply) {
  // RequestReadBack takes no arguments, so the region and address must be set before it is called.
  CurrentRegion = block.Region;
  CurrentAddress = block.Address;
  RequestReadBack();
  if (WriteFailed()) return coLost;
  // Only the address is awaited here; the sweeps check the count too, through ReplyAnswers.
  return Await({bcReadBack, block.Address}, reply);
}

ConversationOutcome DeviceConversation::Await(const AwaitedReply& awaited, Report& reply) {
  if (!Reader) return coLost;
  // One deadline for the whole wait: stray reports do not extend it.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(Settings.TimeoutSeconds));
  for (;;) {
    // Looked at before each slice, so an interrupt takes effect within about one slice, and wins
    // over a time-out due at the same moment.
    if (Settings.Interrupts != nullptr && Settings.Interrupts->load() > 0) return coInterrupted;
    // Rounded up: with 0.4 ms left the read still gets 1 ms, where rounding down would end the
    // wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return coNoReply;
    // Cleared for each read, so a short report never shows bytes of an earlier one.
    Report buffer{};
    const int count =
        Reader->Read(buffer, static_cast<int>(std::min<int64_t>(left.count(), ReadSliceMs)));
    if (count < 0) return coLost;
    // Nothing came within this slice: go round again to look at the interrupts and the deadline.
    if (count == 0) continue;
    switch (ClassifyReply(buffer, static_cast<size_t>(count), awaited)) {
      case rcShort:
        // Kept for OutcomeText, which names the length later.
        ShortLength = static_cast<size_t>(count);
        return coShortReply;
      case rcStray:
        continue;
      case rcAnswer:
        // `reply` is written only here; on every other outcome the caller's report is left alone.
        reply = buffer;
        return coReply;
    }
  }
}

// Reads each block of the scope and passes its reply to `onReply`, which returns false to end the
// sweep. Outcome is still coReply then, so the callback must record in the result why it stopped.
template <typename OnReply>
SweepResult DeviceConversation::Sweep(ReadBackScope scope, const SweepProgress& progress,
                                      OnReply onReply) {
  SweepResult result;
  // Walks the plan once before any reading, so that progress has a total from the first call on.
  result.Blocks = ReadBackBlockCount(*this, scope);
  for (std::optional<ReadBackBlock> block = FirstReadBackBlock(*this, scope); block;
       block = NextReadBackBlock(*this, scope, *block)) {
    // Called before each read and once after the last: three blocks report 0, 1, 2 and 3 of 3. A
    // sweep that ends early skips the final call.
    if (progress) progress(result.Read, result.Blocks);
    Report reply{};
    result.Outcome = ReadBlock(*block, reply);
    if (result.Outcome != coReply) return result;
    ++result.Read;
    if (!onReply(*block, reply, result)) return result;
  }
  if (progress) progress(result.Read, result.Blocks);
  return result;
}

SweepResult DeviceConversation::CompareSweep(ReadBackScope scope, const SweepProgress& progress) {
  return Sweep(scope, progress,
               [this](const ReadBackBlock& block, const Report& reply, SweepResult& result) {
                 if (const std::optional<VerifyDifference> difference =
                         FirstReplyDifference(reply, *this, block)) {
                   // Only the earliest difference is kept, with the count asked for, to set beside
                   // the count the reply named. Differing counts blocks, not bytes, and the sweep
                   // goes on to count them all.
                   if (!result.First) {
                     result.First = difference;
                     result.FirstAsked = block.Count;
                   }
                   ++result.Differing;
                 }
                 return true;
               });
}

SweepResult DeviceConversation::CopySweep(ReadBackScope scope, const SweepProgress& progress) {
  return Sweep(scope, progress,
               [this](const ReadBackBlock& block, const Report& reply, SweepResult& result) {
                 // Ends the sweep with nothing copied, since these bytes may belong to another
                 // block. The result then has First set, naming the block and count that came
                 // instead.
                 if (!ReplyAnswers(reply, block)) {
                   result.First = FirstReplyDifference(reply, *this, block);
                   result.FirstAsked = block.Count;
                   return false;
                 }
                 const std::span<uint8_t> image = GetRegionBuffer(block.Region);
                 const uint64_t imageBytes = std::min<uint64_t>(
                     uint64_t{Regions[block.Region].Length} * BytesPerAddress, image.size());
                 // Clipped to the region and its buffer: with 90 image bytes and a 56-byte block
                 // at offset 56, 34 are copied. An offset past the end gives 0 where the
                 // subtraction would wrap.
                 const auto count = static_cast<size_t>(std::min<uint64_t>(
                     block.Count, imageBytes > block.Offset ? imageBytes - block.Offset : 0));
                 std::copy_n(reply.begin() + static_cast<ptrdiff_t>(PacketDataByte(BytesPerPacket)),
                             count, image.begin() + static_cast<ptrdiff_t>(block.Offset));
                 return true;
               });
}

// Call it before another request: the short-reply text uses the length Await stored last. A reply
// and an interrupt have no text and give an empty string.
std::string DeviceConversation::OutcomeText(ConversationOutcome outcome) const {
  switch (outcome) {
    case coLost:
      return ContentsLostText;
    case coNoReply:
      return NoReplyText(Settings.TimeoutSeconds);
    case coShortReply:
      return ShortReportText(ShortLength);
    case coReply:
    case coInterrupted:
      break;
  }
  return {};
}
