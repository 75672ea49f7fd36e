#pragma once
// The one conversation with a device outside a download (--info, --verify, --read): connect with
// the device lock, the query, one block read back at a time, each awaited on the calling thread
// with its outcome. The download's form, driven by its own loop, shares the rules it is made of:
// the read-back plan (ReadBackPlan.h), the reply matching (AwaitedReply.h) and the texts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/device/BootloaderSearch.h"
#include "core/device/HidLayer.h"
#include "core/device/TracingHidLayer.h"
#include "core/protocol/AwaitedReply.h"
#include "core/protocol/BootloaderSession.h"
#include "core/protocol/ReadBackCompare.h"
#include "core/protocol/ReadBackPlan.h"
#include "core/run/DeviceWait.h"
#include "core/run/RunOutcome.h"
#include "core/run/RunSettings.h"

// How waiting for one reply ended.
enum ConversationOutcome {
  coReply,        // the reply came
  coLost,         // the device failed a write or a read, or is gone
  coNoReply,      // nothing for TimeoutSeconds
  coShortReply,   // a report shorter than ReportSize
  coInterrupted,  // Ctrl-C or SIGTERM was counted: nothing more is sent
};

// What a sweep over a read-back scope found.
struct SweepResult {
  ConversationOutcome Outcome = coReply;
  // The blocks of the scope, and those read so far.
  uint64_t Blocks = 0;
  uint64_t Read = 0;
  // CompareSweep: the blocks that differ, and the first difference with the count its request
  // asked for. CopySweep: the reply that did not answer its request, which ended the sweep.
  uint64_t Differing = 0;
  std::optional<VerifyDifference> First{};
  uint8_t FirstAsked = 0;
};

// Told before each block and once at the end: blocks done of all.
using SweepProgress = std::function<void(uint64_t done, uint64_t total)>;

// How a run that ended in `outcome` ends: roLost, roTimeout, roShortReply; roInterrupted for
// coInterrupted (the front end knows which signal it was); roDone for coReply.
RunOutcome RunOutcomeOf(ConversationOutcome outcome);

// Text of coLost.
extern const char* const ContentsLostText;  // "Lost the device while reading it."

class DeviceConversation final : public BootloaderSession {
 public:
  // The wait, the time-out, the trace and the interruptions of `settings`; the wait's notes
  // ("Waiting for the device...") go to `note`. `settings` must outlive the conversation.
  DeviceConversation(HidLayer& hid, const DeviceRunSettings& settings,
                     std::function<void(const std::string&)> note = {});

  // Opens and locks the first bootloader as the download's search does, waiting for it under
  // WaitSeconds: a device another loader downloads to is never read in between its reports.
  DeviceAttempt Connect();
  // The device Connect opened.
  const HidInterface& Device() const { return Opened; }

  // Writes the query and awaits its reply, left in `reply`; the map is not applied.
  ConversationOutcome Query(Report& reply);
  // Writes the request for `block` and awaits the reply that names its block, left in `reply`
  // (its count may still differ: see ReplyAnswers).
  ConversationOutcome ReadBlock(const ReadBackBlock& block, Report& reply);

  // Reads every block of `scope` and compares each with the image in the buffers; Differing and
  // First say what differed. Ends at the first outcome other than coReply.
  SweepResult CompareSweep(ReadBackScope scope, const SweepProgress& progress);
  // Reads every block of `scope` into the image buffers; a reply that does not answer its
  // request ends it, in First.
  SweepResult CopySweep(ReadBackScope scope, const SweepProgress& progress);

  // The text of coLost, coNoReply (NoReplyText, with TimeoutSeconds) and coShortReply (the
  // last short report's length); empty for coReply and coInterrupted.
  std::string OutcomeText(ConversationOutcome outcome) const;

 protected:
  // False when the report did not go out.
  bool WriteReport(const Report& report) override;

 private:
  ConversationOutcome Await(const AwaitedReply& awaited, Report& reply);
  template <typename OnReply>
  SweepResult Sweep(ReadBackScope scope, const SweepProgress& progress, OnReply onReply);

  TracingHidLayer Hid;
  const DeviceRunSettings& Settings;
  const std::function<void(const std::string&)> Note;
  HidInterface Opened;
  std::shared_ptr<HidDevice> Writer;
  std::shared_ptr<HidDevice> Reader;
  std::unique_ptr<DeviceLock> Lock;
  size_t ShortLength = 0;
};
