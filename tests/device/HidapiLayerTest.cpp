#include "HidapiLayer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "SysfsUsb.h"

namespace fs = std::filesystem;

namespace {

// Whatever this machine has (often nothing at all), listing must work and be sorted.
TEST(HidapiLayerTest, EnumeratesPresentInterfacesSortedByPath) {
  HidapiLayer layer;
  std::vector<HidInterface> interfaces = layer.Enumerate();
  for (size_t i = 1; i < interfaces.size(); ++i) {
    EXPECT_LT(interfaces[i - 1].Path, interfaces[i].Path);
  }
  for (const HidInterface& interface : interfaces) {
    EXPECT_TRUE(interface.HardwareId.starts_with("HID\\VID_")) << interface.HardwareId;
  }
}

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
  EXPECT_EQ(layer.Open("/dev/null", haRead), nullptr);
  EXPECT_EQ(layer.LastOpenError(), "Cannot open /dev/null: not a hidraw device.");
}

TEST(HidapiLayerTest, OpeningWithoutPermissionNamesTheUdevRule) {
  if (geteuid() == 0) GTEST_SKIP() << "root may open anything";
  fs::path node = fs::path(testing::TempDir()) / "hidraw-no-access";
  std::ofstream(node).put('x');
  fs::permissions(node, fs::perms::none);
  HidapiLayer layer;
  EXPECT_EQ(layer.Open(node.string(), haRead), nullptr);
  EXPECT_NE(layer.LastOpenError().find(UdevRuleFileName), std::string::npos)
      << layer.LastOpenError();
  fs::remove(node);
}

struct OpenFailureCase {
  const char* Name;
  int Error;
  const char* Detail;
  const char* Expected;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
  *os << c.Name;
}

const char* const PermissionText =
    "Cannot open /dev/hidraw3: permission denied. Install 70-mirelta-bootloader.rules into "
    "/etc/udev/rules.d, run 'udevadm control --reload' and replug the device.";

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

INSTANTIATE_TEST_SUITE_P(Cases, DescribeOpenFailureTest, testing::ValuesIn(OpenFailureCases),
                         [](const auto& param) { return std::string(param.param.Name); });

// A small sysfs tree in the shape the kernel builds: the class link leads into the device tree,
// and the node's "device" link to the HID device, under the USB interface, under the USB device.
class UsbInterfaceCountTest : public testing::Test {
 protected:
  void SetUp() override {
    Root = fs::path(testing::TempDir()) /
           ("sysfs-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(Root);
    fs::create_directories(Root / "class" / "hidraw");
    fs::create_directories(Root / "devices");
  }
  void TearDown() override { fs::remove_all(Root); }

  // Adds hidrawN under `parent` (relative to devices/) through a HID device directory.
  void AddNode(const std::string& node, const fs::path& parent) {
    fs::path hidDevice = Root / "devices" / parent / "0003:04D8:C7A9.0001";
    fs::path nodeDir = hidDevice / "hidraw" / node;
    fs::create_directories(nodeDir);
    fs::create_directory_symlink("../../../0003:04D8:C7A9.0001", nodeDir / "device");
    fs::create_directory_symlink(fs::relative(nodeDir, Root / "class" / "hidraw"),
                                 Root / "class" / "hidraw" / node);
  }

  void WriteInterfaceCount(const fs::path& usbDevice, const std::string& text) {
    std::ofstream(Root / "devices" / usbDevice / "bNumInterfaces") << text;
  }

  fs::path Root;
};

TEST_F(UsbInterfaceCountTest, ReadsTheUsbDeviceAboveTheNode) {
  fs::create_directories(Root / "devices/pci0000:00/usb1/1-1/1-1:1.0");
  WriteInterfaceCount("pci0000:00/usb1", " 1\n");  // the root hub, farther up
  WriteInterfaceCount("pci0000:00/usb1/1-1", " 2\n");
  AddNode("hidraw0", "pci0000:00/usb1/1-1/1-1:1.0");
  EXPECT_EQ(UsbInterfaceCount("/dev/hidraw0", Root), 2);
}

TEST_F(UsbInterfaceCountTest, SingleInterface) {
  fs::create_directories(Root / "devices/pci0000:00/usb1/1-2/1-2:1.0");
  WriteInterfaceCount("pci0000:00/usb1/1-2", " 1\n");
  AddNode("hidraw1", "pci0000:00/usb1/1-2/1-2:1.0");
  EXPECT_EQ(UsbInterfaceCount("/dev/hidraw1", Root), 1);
}

// The location is the USB device's own name: bus and port chain through every hub, not the hub's.
TEST_F(UsbInterfaceCountTest, LocationIsTheKernelsNameOfTheUsbDevice) {
  fs::create_directories(Root / "devices/pci0000:00/usb1/1-1/1-1.4/1-1.4:1.0");
  WriteInterfaceCount("pci0000:00/usb1", " 1\n");
  WriteInterfaceCount("pci0000:00/usb1/1-1", " 1\n");  // the hub
  WriteInterfaceCount("pci0000:00/usb1/1-1/1-1.4", " 1\n");
  AddNode("hidraw3", "pci0000:00/usb1/1-1/1-1.4/1-1.4:1.0");
  EXPECT_EQ(UsbLocation("/dev/hidraw3", Root), "1-1.4");
  EXPECT_EQ(UsbLocation("/dev/hidraw9", Root), std::nullopt);
}

TEST_F(UsbInterfaceCountTest, NoUsbDeviceAbove) {
  fs::create_directories(Root / "devices/platform/i2c-1/i2c-ELAN0001:00");
  AddNode("hidraw2", "platform/i2c-1/i2c-ELAN0001:00");
  EXPECT_EQ(UsbInterfaceCount("/dev/hidraw2", Root), std::nullopt);
  EXPECT_EQ(UsbLocation("/dev/hidraw2", Root), std::nullopt);
}

TEST_F(UsbInterfaceCountTest, UnreadableCount) {
  fs::create_directories(Root / "devices/usb1/1-1/1-1:1.0");
  WriteInterfaceCount("usb1/1-1", "garbage");
  AddNode("hidraw0", "usb1/1-1/1-1:1.0");
  EXPECT_EQ(UsbInterfaceCount("/dev/hidraw0", Root), std::nullopt);
}

TEST_F(UsbInterfaceCountTest, NoSuchNodeOrNotAHidrawPath) {
  EXPECT_EQ(UsbInterfaceCount("/dev/hidraw7", Root), std::nullopt);
  EXPECT_EQ(UsbInterfaceCount("/dev/ttyUSB0", Root), std::nullopt);
  EXPECT_EQ(UsbInterfaceCount("", Root), std::nullopt);
}

// Whatever lies above the device tree is not the device's.
TEST_F(UsbInterfaceCountTest, LooksNoHigherThanTheDeviceTree) {
  std::ofstream(Root / "bNumInterfaces") << " 3\n";
  fs::create_directories(Root / "devices/virtual/misc");
  AddNode("hidraw4", "virtual/misc");
  EXPECT_EQ(UsbInterfaceCount("/dev/hidraw4", Root), std::nullopt);
}

// /dev/null stands in for a character device; the fake tree says which class it is in.
TEST_F(UsbInterfaceCountTest, HidrawNodeByItsSysfsClass) {
  EXPECT_FALSE(IsHidrawNode("/dev/null"));        // the machine's own sysfs: class mem
  EXPECT_FALSE(IsHidrawNode("/dev/null", Root));  // not in the tree at all

  struct stat status {};
  ASSERT_EQ(stat("/dev/null", &status), 0);
  fs::path charDir =
      Root / "dev" / "char" /
      (std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev)));
  fs::create_directories(charDir);
  fs::create_directory_symlink(Root / "class" / "hidraw", charDir / "subsystem");
  EXPECT_TRUE(IsHidrawNode("/dev/null", Root));
  EXPECT_FALSE(IsHidrawNode(testing::TempDir(), Root));  // a directory, not a device
}

}  // namespace
