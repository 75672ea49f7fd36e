/*
 * Checks the hidapi-backed layer on whatever machine runs the tests, so no case needs a particular
 * device. The live cases list what is there and try opens that must fail, then look at the text
 * the layer keeps about its last search or open. What can be opened differs by platform, hence
 * separate cases for Windows and for the others. The wording of failures is also checked from
 * tables through two free functions, which need no failing hardware.
 */
#include "core/device/HidapiLayer.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Whatever this machine has (often nothing at all), listing must work and be sorted.
TEST(HidapiLayerTest, EnumeratesPresentInterfacesSortedByPath) {
  HidapiLayer layer;
  std::vector<HidInterface> interfaces = layer.Enumerate();
  // Starts at 1, so a listing of no or one interface passes. The strict comparison also rules out
  // the same path listed twice.
  for (size_t i = 1; i < interfaces.size(); ++i) {
    EXPECT_LT(interfaces[i - 1].Path, interfaces[i].Path);
  }
  for (const HidInterface& interface : interfaces) {
    // Stands outside the platform switch: the hardware id has this form wherever the tests run.
    EXPECT_TRUE(interface.HardwareId.starts_with("HID\\VID_")) << interface.HardwareId;
  }
}

// hidapi's text after a listing that gave nothing: a search that could not run, or just none.
TEST(HidapiLayerTest, AnEmptyListingIsAFailureOnlyWhenHidapiSaysWhy) {
  // The last row ends in a line break that must be gone from the result; both failing rows gain
  // the same prefix.
  const struct {
    const char* HidapiText;
    const char* Expected;
  } cases[] = {
      {"Success", ""},
      {"", ""},
      {"No HID devices found in the system.", ""},
      {"Couldn't create udev context", "cannot list HID devices: Couldn't create udev context"},
      {"resolve DLL functions: (0x0000007F) The specified procedure could not be found.\r\n",
       "cannot list HID devices: resolve DLL functions: (0x0000007F) The specified procedure could "
       "not be found."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeSearchFailure(c.HidapiText), c.Expected) << c.HidapiText;
  }
}

// The search runs (with or without devices): no failure is reported.
TEST(HidapiLayerTest, AWorkingSearchReportsNoFailure) {
  HidapiLayer layer;
  // The listing itself is ignored, since it may be empty. SearchError speaks of the search just
  // made, so the call must come first.
  layer.Enumerate();
  EXPECT_EQ(layer.SearchError(), "");
}

#ifdef _WIN32
// Paths are device interface paths; hidapi says why one does not open.
TEST(HidapiLayerTest, OpeningAMissingPathFailsWithTheReason) {
  HidapiLayer layer;
  const std::string path =
      R"(\\?\hid#vid_04d8&pid_c7a9#0&0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030})";
  EXPECT_EQ(layer.Open(path, haWrite), nullptr);
  const std::string prefix = "Cannot open " + path + ": ";
  EXPECT_TRUE(layer.LastOpenError().starts_with(prefix)) << layer.LastOpenError();
  // The extra 1 asks for at least two characters of reason; a lone full stop after the prefix
  // would not do.
  EXPECT_GT(layer.LastOpenError().size(), prefix.size() + 1) << layer.LastOpenError();
}

// A file opens like a device node but answers none of the HID requests.
TEST(HidapiLayerTest, OpeningAFileThatIsNoHidDeviceFails) {
  const TempFolder folder;
  fs::path file = fs::path(folder.Path) / "not-a-hid-device";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // opened as a device.
  std::ofstream(file).put('x');
  HidapiLayer layer;
  EXPECT_EQ(layer.Open(file.string(), haRead), nullptr);
  const std::string prefix = "Cannot open " + file.string() + ": ";
  EXPECT_TRUE(layer.LastOpenError().starts_with(prefix)) << layer.LastOpenError();
  EXPECT_GT(layer.LastOpenError().size(), prefix.size() + 1) << layer.LastOpenError();
  fs::remove(file);
}
#else
TEST(HidapiLayerTest, OpeningAMissingPathFailsWithTheReason) {
  HidapiLayer layer;
  const std::string path = "/dev/hidraw-does-not-exist";
  EXPECT_EQ(layer.Open(path, haWrite), nullptr);
  EXPECT_NE(layer.LastOpenError().find(path), std::string::npos) << layer.LastOpenError();
  EXPECT_NE(layer.LastOpenError().find("No such file"), std::string::npos) << layer.LastOpenError();
}

// hidapi itself would crash on such a node.
TEST(HidapiLayerTest, OpeningANodeThatIsNotHidrawFails) {
  HidapiLayer layer;
  // /dev/null exists and opens without an error, so the refusal has to come from a check of what
  // kind of node it is.
  EXPECT_EQ(layer.Open("/dev/null", haRead), nullptr);
  EXPECT_EQ(layer.LastOpenError(), "Cannot open /dev/null: not a hidraw device.");
}

TEST(HidapiLayerTest, OpeningWithoutPermissionNamesTheUdevRule) {
  // Root passes the permission check whatever the file's modes, so the open below would not be
  // denied.
  if (geteuid() == 0) GTEST_SKIP() << "root may open anything";
  const TempFolder folder;
  fs::path node = fs::path(folder.Path) / "hidraw-no-access";
  std::ofstream(node).put('x');
  // Taken away only after the byte is written: without modes the stream could not open the file
  // either.
  fs::permissions(node, fs::perms::none);
  HidapiLayer layer;
  EXPECT_EQ(layer.Open(node.string(), haRead), nullptr);
  EXPECT_NE(layer.LastOpenError().find(UdevRuleFileName), std::string::npos)
      << layer.LastOpenError();
  fs::remove(node);
}
#endif

// Error is an errno value, or 0 when the node itself opened; Detail is hidapi's own text, which
// counts only in the latter case.
struct OpenFailureCase {
  const char* Name;
  int Error;
  const char* Detail;
  const char* Expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct.
void PrintTo(const OpenFailureCase& c, std::ostream* os) {
  *os << c.Name;
}

const char* const PermissionText =
    "Cannot open /dev/hidraw3: permission denied. Install 70-mirelta-bootloader.rules into "
    "/etc/udev/rules.d, run 'udevadm control --reload' and replug the device.";

// The word "ignored" must not show up in the third result, because errno already gives the reason.
// In the last row hidapi's text is passed on as it is, with no full stop added.
const OpenFailureCase OpenFailureCases[] = {
    {"AccessDenied", EACCES, "", PermissionText},
    {"NotPermitted", EPERM, "", PermissionText},
    {"Gone", ENOENT, "ignored", "Cannot open /dev/hidraw3: No such file or directory."},
    {"NodeOpensButHidapiFails", 0, "ioctl (GRDESCSIZE): Invalid argument",
     "Cannot open /dev/hidraw3: ioctl (GRDESCSIZE): Invalid argument"},
};

class DescribeOpenFailureTest : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(DescribeOpenFailureTest, Text) {
  const OpenFailureCase& c = GetParam();
  EXPECT_EQ(DescribeOpenFailure("/dev/hidraw3", c.Error, c.Detail), c.Expected);
}

// The names become part of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, DescribeOpenFailureTest, testing::ValuesIn(OpenFailureCases),
                         [](const auto& param) { return std::string(param.param.Name); });

}  // namespace
