#include "core/device/SysfsUsb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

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

// While a board is put in or taken out, the node's "device" link is not there (the kernel makes
// it after the class entry, and removes it first), but hidapi lists the node: its location is
// still the socket's.
TEST_F(UsbInterfaceCountTest, LocationWithoutTheNodesDeviceLink) {
  fs::create_directories(Root / "devices/pci0000:00/usb2/2-1/2-1:1.0");
  WriteInterfaceCount("pci0000:00/usb2/2-1", " 1\n");
  AddNode("hidraw4", "pci0000:00/usb2/2-1/2-1:1.0");
  fs::remove(Root / "devices/pci0000:00/usb2/2-1/2-1:1.0/0003:04D8:C7A9.0001/hidraw/hidraw4/device");
  EXPECT_EQ(UsbLocation("/dev/hidraw4", Root), "2-1");
  EXPECT_EQ(UsbInterfaceCount("/dev/hidraw4", Root), 1);
}

// The USB device's folder without its attributes (half made or half gone): the root hub above is
// not the board's socket.
TEST_F(UsbInterfaceCountTest, NeverTheRootHubsLocation) {
  fs::create_directories(Root / "devices/pci0000:00/usb1/1-1/1-1:1.0");
  WriteInterfaceCount("pci0000:00/usb1", " 1\n");
  AddNode("hidraw5", "pci0000:00/usb1/1-1/1-1:1.0");
  EXPECT_EQ(UsbLocation("/dev/hidraw5", Root), std::nullopt);
  WriteInterfaceCount("pci0000:00/usb1/1-1", " 1\n");
  EXPECT_EQ(UsbLocation("/dev/hidraw5", Root), "1-1");
}

TEST_F(UsbInterfaceCountTest, NoUsbDeviceAbove) {
  fs::create_directories(Root / "devices/platform/i2c-1/i2c-ELAN0001:00");
  AddNode("hidraw2", "platform/i2c-1/i2c-ELAN0001:00");
  EXPECT_EQ(UsbInterfaceCount("/dev/hidraw2", Root), std::nullopt);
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
