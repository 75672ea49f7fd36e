// Device replies that the reply fuzzer found mishandled, through a whole download against the
// simulated device.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/FormHarness.h"
#include "tests/support/HexWriter.h"

namespace {

// A device places each packet from the first byte of the unit its address names. With packets
// that are not whole units, every packet after the first would land in the wrong bytes: such a
// map is refused before anything is erased or written, and the device keeps what it held.
TEST(DeviceReplyTest, PacketsThatSplitAddressUnitsAreRefusedBeforeTheErase) {
  const struct {
    uint8_t BytesPerPacket;
    uint8_t BytesPerAddress;
  } cases[] = {{7, 3}, {58, 4}, {57, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.BytesPerPacket) + " bytes per packet, " +
                 std::to_string(c.BytesPerAddress) + " per unit");
    SimulatedDeviceConfig config;
    config.BytesPerPacket = c.BytesPerPacket;
    config.BytesPerAddress = c.BytesPerAddress;
    config.Regions = {{1, 0x100, 0x40}};
    FormHarness harness(config);
    const std::vector<uint8_t> old(size_t{0x40} * c.BytesPerAddress, 0x5A);
    harness.Device->WriteMemory(0x100, old);
    std::vector<uint8_t> code(size_t{0x40} * c.BytesPerAddress);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
    TempHexFile file(HexImage{{0x100u * c.BytesPerAddress, code}});
    harness.Choose(file.Path);

    harness.Download();
    EXPECT_THAT(harness.Services.Errors, testing::ElementsAre(InvalidMemoryMapText));
    EXPECT_EQ(harness.Form.LoaderState, lsIdle);
    const std::vector<Report> received = harness.Device->ReceivedReports();
    EXPECT_EQ(received.size(), 1u);  // the query alone
    EXPECT_EQ(harness.Device->ReadMemory(0x100, 0x40), old);
  }
}

}  // namespace
