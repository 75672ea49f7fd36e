#include "core/device/SysfsUsb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// A small sysfs tree in the shape the kernel builds: the class link leads into the device tree,
// and the node's "device" link to the HID device, under the USB interface, under the USB device.
class UsbInterfaceCountTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Root / "class" / "hidraw");
    fs::create_directories(Root / "devices");
  }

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

  // A folder of this process's own: copies of the suite from other build folders run at once.
  TempFolder Folder{"sysfs"};
  fs::path Root = Folder.Path;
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

namespace {

// The devices of a bench as the kernel shows them in sysfs, for the listing: each board a USB
// device under a root hub, its interface, the HID device with its uevent, the hidraw node and
// the class entry that leads to it.
class HidrawListingTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Root / "class" / "hidraw");
    fs::create_directories(Root / "devices" / "platform");
  }

  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // A HID device with its node under `parent` (below devices/); returns the HID device's folder.
  fs::path AddHid(const fs::path& parent, const std::string& node, const std::string& uevent) {
    fs::path hid = Root / "devices" / parent / "0003:04D8:C7A9.0001";
    Write(hid / "uevent", uevent);
    fs::create_directories(hid / "hidraw" / node);
    fs::create_directory_symlink(fs::relative(hid / "hidraw" / node, Root / "class" / "hidraw"),
                                 Root / "class" / "hidraw" / node);
    return hid;
  }

  // A board at `location` ("1-1") on root hub `hub` ("usb1"), its HID function on interface
  // `interface` of `interfaces`; returns the USB device's folder.
  fs::path AddBoard(const std::string& hub, const std::string& location, const std::string& node,
                    const std::string& serial, int interfaces = 1, int interface = 0) {
    const fs::path hubDir = fs::path("platform/dummy_hcd.0") / hub;
    Write(Root / "devices" / hubDir / "bNumInterfaces", " 1\n");
    fs::path usb = Root / "devices" / hubDir / location;
    Write(usb / "bNumInterfaces", " " + std::to_string(interfaces) + "\n");
    Write(usb / "bcdDevice", "0001\n");
    const std::string interfaceName = location + ":1." + std::to_string(interface);
    Write(usb / interfaceName / "bInterfaceNumber", "0" + std::to_string(interface) + "\n");
    AddHid(hubDir / location / interfaceName, node,
           "DRIVER=hid-generic\nHID_ID=0003:000004D8:0000C7A9\nHID_NAME=MIRELTA test Bootloader "
           "gadget\nHID_PHYS=usb-dummy_hcd.0-1/input0\nHID_UNIQ=" +
               serial + "\nMODALIAS=hid:b0003g0001v000004D8p0000C7A9\n");
    return usb;
  }

  std::vector<HidInterface> Listed() {
    HidrawListing listing = ListHidrawInterfaces(Root);
    EXPECT_EQ(listing.Failure, "");
    std::sort(listing.Interfaces.begin(), listing.Interfaces.end(),
              [](const HidInterface& a, const HidInterface& b) { return a.Path < b.Path; });
    return listing.Interfaces;
  }

  TempFolder Folder{"listing"};
  fs::path Root = Folder.Path;
};

TEST_F(HidrawListingTest, ListsEachBoardWithItsIdLocationAndSerial) {
  AddBoard("usb1", "1-1", "hidraw0", "G1");
  AddBoard("usb2", "2-1", "hidraw1", "G2", 2, 1);  // an interface of a composite device
  const std::vector<HidInterface> listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Path, "/dev/hidraw0");
  EXPECT_EQ(listed[0].HardwareId, "HID\\VID_04D8&PID_C7A9&REV_0001");
  EXPECT_EQ(listed[0].Location, "1-1");
  EXPECT_EQ(listed[0].Serial, "G1");
  EXPECT_EQ(listed[1].Path, "/dev/hidraw1");
  EXPECT_EQ(listed[1].HardwareId, "HID\\VID_04D8&PID_C7A9&REV_0001&MI_01");
  EXPECT_EQ(listed[1].Location, "2-1");
  EXPECT_EQ(listed[1].Serial, "G2");
}

// Devices not on USB, or on none of a bootloader's buses, and texts that are not ASCII.
TEST_F(HidrawListingTest, OtherBusesAndTexts) {
  AddHid("platform/i2c-1/i2c-ELAN0001:00", "hidraw2",
         "HID_ID=0018:000004F3:00003195\nHID_NAME=Touchpad\nHID_UNIQ=\n");
  AddHid("virtual/misc/uhid", "hidraw3",  // a USB HID device made in software
         "HID_ID=0003:0000046D:0000C52B\nHID_NAME=Receiver\nHID_UNIQ=K\xC3\xA4se-\xE2\x82\xAC\n");
  AddHid("virtual/input/input9", "hidraw4", "HID_ID=0006:00001234:00005678\nHID_UNIQ=x\n");
  const std::vector<HidInterface> listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].HardwareId, "HID\\VID_04F3&PID_3195&REV_0000");
  EXPECT_EQ(listed[0].Location, "");
  EXPECT_EQ(listed[0].Serial, "");
  EXPECT_EQ(listed[1].HardwareId, "HID\\VID_046D&PID_C52B&REV_0000");
  EXPECT_EQ(listed[1].Location, "");
  EXPECT_EQ(listed[1].Serial, "K?se-?");
}

// The moments of a board being taken out (or put in) that a look may meet, each file the kernel
// removes (or has not made yet): that board is left out, the other one is listed whole. The first
// is where hidapi's own listing read a null pointer.
struct VanishCase {
  const char* Name;
  // Below the vanishing board's USB device folder; "" for the folder itself, null for the
  // node's class entry.
  const char* Removed;
};

void PrintTo(const VanishCase& c, std::ostream* os) {
  *os << c.Name;
}

const VanishCase VanishCases[] = {
    {"HidDevicesUevent", "2-1:1.1/0003:04D8:C7A9.0001/uevent"},
    {"HidDeviceFolder", "2-1:1.1/0003:04D8:C7A9.0001"},
    {"InterfaceFolder", "2-1:1.1"},
    {"WholeUsbDevice", ""},
    {"UsbDevicesInterfaceCount", "bNumInterfaces"},
    {"UsbDevicesRelease", "bcdDevice"},
    {"InterfaceNumber", "2-1:1.1/bInterfaceNumber"},
    {"ClassEntry", nullptr},
};

class HidrawVanishTest : public HidrawListingTest,
                         public testing::WithParamInterface<VanishCase> {};

TEST_P(HidrawVanishTest, TheVanishingBoardIsLeftOut) {
  AddBoard("usb1", "1-1", "hidraw0", "G1");
  const fs::path going = AddBoard("usb2", "2-1", "hidraw1", "G2", 2, 1);
  const char* const removed = GetParam().Removed;
  fs::remove_all(removed == nullptr ? Root / "class/hidraw/hidraw1"
                 : *removed == '\0' ? going
                                     : going / removed);
  const std::vector<HidInterface> listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Serial, "G1");
  EXPECT_EQ(listed[0].Location, "1-1");
}

INSTANTIATE_TEST_SUITE_P(Moments, HidrawVanishTest, testing::ValuesIn(VanishCases),
                         [](const auto& param) { return std::string(param.param.Name); });

// The HID device's uevent cut short or garbled: the board is left out, nothing is misread.
TEST_F(HidrawListingTest, UeventsThatSayNoHidId) {
  const fs::path usb = AddBoard("usb1", "1-1", "hidraw0", "G1");
  const fs::path uevent = usb / "1-1:1.0/0003:04D8:C7A9.0001/uevent";
  for (const char* text : {"", "HID_ID=0003:000004D8", "HID_ID=0003:000004D8:", "HID_ID=x:y:z",
                           "HID_ID=0003:000104D8:0000C7A9", "HID_NAME=no id\nHID_UNIQ=G1"}) {
    Write(uevent, text);
    EXPECT_TRUE(Listed().empty()) << text;
  }
  Write(uevent, "HID_ID=0003:000004D8:0000C7A9");  // the last line without its newline
  ASSERT_EQ(Listed().size(), 1u);
  EXPECT_EQ(Listed()[0].Serial, "");
}

TEST_F(HidrawListingTest, NoHidrawClassIsNoDevice) {
  fs::remove_all(Root / "class" / "hidraw");
  const HidrawListing listing = ListHidrawInterfaces(Root);
  EXPECT_TRUE(listing.Interfaces.empty());
  EXPECT_EQ(listing.Failure, "");
}

TEST_F(HidrawListingTest, AClassThatCannotBeReadIsAFailedSearch) {
  fs::remove_all(Root / "class" / "hidraw");
  Write(Root / "class" / "hidraw", "not a folder");
  const HidrawListing listing = ListHidrawInterfaces(Root);
  EXPECT_TRUE(listing.Interfaces.empty());
  EXPECT_TRUE(listing.Failure.starts_with("cannot list HID devices: " +
                                          (Root / "class" / "hidraw").string() + ": "))
      << listing.Failure;
}

}  // namespace
