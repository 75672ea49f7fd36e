// Choosing one device among several, and the lock that keeps two loaders off one device.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/device/DeviceLock.h"
#include "core/device/DeviceSelector.h"
#include "core/device/SimulatedDevice.h"
#include "tests/support/HexWriter.h"

namespace {

using Names = std::vector<std::string>;

// The outcome of LockDeviceNode(path) in a child process.
int LockOutcomeInAnotherProcess(const std::string& path) {
  const pid_t child = fork();
  // _exit ends the child without running the parent's gtest teardown or flushing its copied stdio
  // buffers. The exit status carries the outcome, so it has to fit in 0..255. A lock the child
  // took goes with the process.
  if (child == 0) _exit(LockDeviceNode(path).Outcome);
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal gives -1, which no exit status can equal, so a crash is not read as
  // a lock outcome.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// flock works on any file; a plain one stands in for the hidraw node.
TEST(DeviceLockTest, OneHolderAtATimeAcrossProcessesAndOpens) {
  const TempHexFile node("", "hidraw-stand-in");
  // This attempt owns the lock through first.Lock and has to stay alive for both dlInUse checks
  // below.
  DeviceLockAttempt first = LockDeviceNode(node.Path);
  ASSERT_EQ(first.Outcome, dlHeld) << first.Error;
  ASSERT_NE(first.Lock, nullptr);
  EXPECT_EQ(LockOutcomeInAnotherProcess(node.Path), dlInUse);
  // A lock is per open: a second open in this process is another loader too.
  EXPECT_EQ(LockDeviceNode(node.Path).Outcome, dlInUse);

  // From here the node is free. The child's lock ends with its exit and the temporary's lock at
  // the end of its own statement, so neither check leaves the node held for the next.
  first.Lock.reset();
  EXPECT_EQ(LockOutcomeInAnotherProcess(node.Path), dlHeld);
  EXPECT_EQ(LockDeviceNode(node.Path).Outcome, dlHeld);
}

TEST(DeviceLockTest, ANodeThatCannotBeOpenedIsNoOnesLock) {
  const DeviceLockAttempt missing = LockDeviceNode("/nonexistent/hidraw9");
  // A node that is not there is reported apart from dlInUse, with the system's error text and no
  // lock object.
  EXPECT_EQ(missing.Outcome, dlUnavailable);
  EXPECT_EQ(missing.Error, "No such file or directory");
  EXPECT_EQ(missing.Lock, nullptr);
}

TEST(DeviceSelectorTest, ParsesTheThreeKinds) {
  const struct {
    std::string Text;
    // Without a kind the text has to be refused. Only the leading prefix is cut off:
    // "serial:usb:odd" is the serial "usb:odd". Text without a usb: or serial: prefix, such as
    // "sim:bootloader2", is a path.
    std::optional<DeviceSelectorKind> Kind;
    std::string Value;
  } cases[] = {
      {"/dev/hidraw3", dsPath, "/dev/hidraw3"},
      {"usb:1-1.4", dsLocation, "1-1.4"},
      {"serial:A0001", dsSerial, "A0001"},
      {"serial:usb:odd", dsSerial, "usb:odd"},
      {"sim:bootloader2", dsPath, "sim:bootloader2"},
      {"usb:", std::nullopt, ""},
      {"serial:", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<DeviceSelector> selector = ParseDeviceSelector(c.Text, error);
    // Has to be an ASSERT: past this point a parsed selector implies that c.Kind holds a value, so
    // *c.Kind may be read.
    ASSERT_EQ(selector.has_value(), c.Kind.has_value()) << c.Text;
    if (!selector) {
      EXPECT_FALSE(error.empty()) << c.Text;
      continue;
    }
    EXPECT_EQ(selector->Kind, *c.Kind) << c.Text;
    EXPECT_EQ(selector->Value, c.Value) << c.Text;
    // Text() puts the prefix back, so a selector can be printed and parsed again without change.
    EXPECT_EQ(selector->Text(), c.Text);
  }
}

TEST(DeviceSelectorTest, MatchesAndNamesDevices) {
  // The fields are path, hardware id, location and serial. The four devices cover both names
  // present, only one of them, and neither.
  const HidInterface socket{"/dev/hidraw0", "HID\\VID_04D8&PID_C7A9&REV_0001", "1-1.4", "A1"};
  const HidInterface noSerial{"/dev/hidraw1", "HID\\VID_04D8&PID_C7A9&REV_0001", "1-2", ""};
  const HidInterface serialOnly{"/dev/hidraw2", "HID\\VID_04D8&PID_C7A9&REV_0001", "", "B2"};
  const HidInterface bare{"/dev/hidraw3", "HID\\VID_04D8&PID_C7A9&REV_0001", "", ""};
  std::string error;
  EXPECT_TRUE(ParseDeviceSelector("usb:1-1.4", error)->Matches(socket));
  // A location is matched whole: 1-1 is the hub the device hangs from, not the device.
  EXPECT_FALSE(ParseDeviceSelector("usb:1-1", error)->Matches(socket));
  EXPECT_TRUE(ParseDeviceSelector("serial:A1", error)->Matches(socket));
  // Serials compare case-sensitively, and below, a device without a serial matches no serial asked
  // for.
  EXPECT_FALSE(ParseDeviceSelector("serial:a1", error)->Matches(socket));
  EXPECT_TRUE(ParseDeviceSelector("/dev/hidraw0", error)->Matches(socket));
  EXPECT_FALSE(ParseDeviceSelector("serial:A1", error)->Matches(noSerial));

  // The name is the location if there is one, else the serial, else the path.
  EXPECT_EQ(StableSelector(socket), "usb:1-1.4");
  EXPECT_EQ(StableSelector(serialOnly), "serial:B2");
  EXPECT_EQ(StableSelector(bare), "/dev/hidraw3");
  // The parentheses hold what the name has not said yet: the path, and the serial when the
  // location was the name. A device named by its path gets none.
  EXPECT_EQ(DescribeDevices({socket, noSerial, serialOnly, bare}),
            "usb:1-1.4 (/dev/hidraw0, serial A1), usb:1-2 (/dev/hidraw1), serial:B2 "
            "(/dev/hidraw2), /dev/hidraw3");
  EXPECT_EQ(DescribeDevices({}), "none");
}

TEST(DeviceSelectorTest, SelectedLayerShowsOnlyTheChosenDeviceAndSharesItsLock) {
  SimulatedDeviceConfig first;
  first.Location = "1-1";
  SimulatedDeviceConfig second;
  second.Location = "1-2";
  second.Serial = "S2";
  auto one = std::make_shared<SimulatedDevice>(first);
  auto two = std::make_shared<SimulatedDevice>(second);
  SimulatedHidLayer hid;
  hid.AddInterface("sim:keyboard", "HID\\VID_046D&PID_C31C&REV_6400&MI_00");
  hid.AddDevice("sim:one", one);
  hid.AddDevice("sim:two", two);

  std::string error;
  const DeviceSelector selector = *ParseDeviceSelector("usb:1-2", error);
  // The predicate holds selector by reference, so selector has to outlive the layer.
  SelectedHidLayer selected(hid, [&](const HidInterface& d) { return selector.Matches(d); });
  const std::vector<HidInterface> shown = selected.Enumerate();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Path, "sim:two");
  EXPECT_EQ(shown[0].Serial, "S2");
  // The selection is only a view: the layer underneath still lists both bootloaders, and
  // Bootloaders() drops the keyboard.
  EXPECT_EQ(Bootloaders(hid.Enumerate()).size(), 2u);

  // The lock is the device's, whichever layer takes it.
  DeviceLockAttempt held = selected.LockDevice("sim:two");
  ASSERT_EQ(held.Outcome, dlHeld);
  EXPECT_EQ(hid.LockDevice("sim:two").Outcome, dlInUse);
  // The other device is free while sim:two is held, so the lock is per device and not per layer.
  EXPECT_EQ(hid.LockDevice("sim:one").Outcome, dlHeld);
  held.Lock.reset();
  EXPECT_EQ(hid.LockDevice("sim:two").Outcome, dlHeld);
}

}  // namespace
