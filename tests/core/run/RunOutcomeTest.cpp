// The outcome table: programs read its words and exit codes, so neither may change; the windows
// show their error boxes as it says.

#include <gtest/gtest.h>

#include <string>

#include "core/run/RunOutcome.h"

namespace {

TEST(RunOutcomeTest, EveryRunOutcomeHasItsDocumentedWordCodeAndBox) {
  const struct {
    RunOutcome Outcome;
    const char* Word;
    int Code;
    bool Box;
  } cases[] = {
      {roVerified, "verified", 0, false},
      {roUnchanged, "unchanged", 0, false},
      {roDone, "done", 0, false},
      {roErased, "erased", 0, false},
      {roNotFound, "not_found", 2, true},
      {roInUse, "in_use", 2, true},
      {roHexError, "hex_error", 3, true},
      // Programs have read a file that places nothing as a HEX file error since before the
      // windows refused it.
      {roNothingToLoad, "hex_error", 3, true},
      {roFilesOverlap, "hex_error", 3, true},
      {roVerifyFail, "verify_fail", 4, true},
      {roLost, "lost", 5, true},
      {roShortReply, "short_reply", 5, true},
      // The image asked for does not fit the device's map, as with a file that places nothing.
      {roAdditionRefused, "addition_refused", 3, true},
      {roTimeout, "timeout", 5, true},
      {roInvalidMap, "invalid_map", 6, true},
      {roBuffersUnavailable, "buffers_unavailable", 6, false},
      {roSomeFailed, "failed", 7, false},
      {roWriteFailed, "write_error", 8, false},
      {roOutputRefused, "write_error", 1, false},
      {roBackupFailed, "write_error", 8, true},
      {roInterrupted, "interrupted", 130, false},
      {roTerminated, "interrupted", 143, false},
      {roHungUp, "interrupted", 129, false},
      {roQuit, "interrupted", 131, false},
      // --manifest: a manifest or a file that is not the firmware's touches no device; a device
      // of another map is refused before its erase.
      {roManifestError, "manifest_error", 3, false},
      {roDigestDiffers, "digest_differs", 3, false},
      {roMapDiffers, "map_differs", 6, true},
  };
  for (const auto& c : cases) {
    const RunOutcomeRow& row = RunOutcomeRowOf(c.Outcome);
    EXPECT_EQ(row.Outcome, c.Outcome) << c.Word;
    EXPECT_STREQ(RunOutcomeName(c.Outcome), c.Word);
    EXPECT_EQ(ExitCodeOf(c.Outcome), c.Code) << c.Word;
    EXPECT_EQ(row.ShowsBox, c.Box) << c.Word;
  }
}

// A download's outcome read as the run's: the word --json gives it, the code it exits with, and
// whether the window shows its text in a box.
TEST(RunOutcomeTest, EveryDownloadOutcomeHasItsWordCodeAndBox) {
  const struct {
    TDownloadOutcome Outcome;
    const char* Word;
    int Code;
    bool Box;
  } cases[] = {
      {doVerified, "verified", 0, false},
      {doNotFound, "not_found", 2, true},
      {doInUse, "in_use", 2, true},
      {doInvalidMap, "invalid_map", 6, true},
      {doBuffersUnavailable, "buffers_unavailable", 6, false},
      {doHexError, "hex_error", 3, true},
      {doVerifyFail, "verify_fail", 4, true},
      {doLost, "lost", 5, true},
      {doTimeout, "timeout", 5, true},
      {doNothingToLoad, "hex_error", 3, true},
      {doErased, "erased", 0, false},
      {doUnchanged, "unchanged", 0, false},
      {doShortReply, "short_reply", 5, true},
      {doAdditionRefused, "addition_refused", 3, true},
      {doMapDiffers, "map_differs", 6, true},
      {doBackupFailed, "write_error", 8, true},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(RunOutcomeName(RunOutcomeOf(c.Outcome)), c.Word);
    EXPECT_EQ(ExitCodeOf(c.Outcome), c.Code) << c.Word;
    EXPECT_EQ(ShowsBox(c.Outcome), c.Box) << c.Word;
  }
}

// The texts the designed boxes show, and those made for a run.
TEST(RunOutcomeTest, TextsAreTheDesignedOnes) {
  EXPECT_STREQ(RunOutcomeRowOf(roLost).Text, "Lost the device during the download.");
  EXPECT_STREQ(RunOutcomeRowOf(roVerifyFail).Text, "Download Verify Fail");
  EXPECT_STREQ(RunOutcomeRowOf(roNotFound).Text, "Cannot find MIRELTA");
  EXPECT_EQ(RunOutcomeRowOf(roHexError).Text, nullptr);
  EXPECT_EQ(NoReplyText(30), "No reply from the device for 30 s.");
  EXPECT_EQ(NoReplyText(0.25), "No reply from the device for 0.25 s.");
  EXPECT_EQ(ShortReportText(1), "The device sent a report of 1 byte instead of 65.");
  EXPECT_EQ(ShortReportText(7), "The device sent a report of 7 bytes instead of 65.");
  EXPECT_EQ(NothingPlacedText("a.hex"),
            "a.hex places no byte in a region that a download programs: nothing to load, nothing "
            "erased.");
  EXPECT_EQ(AlreadyOnDeviceText("a.hex"), "a.hex is already on the device.");
}

}  // namespace
