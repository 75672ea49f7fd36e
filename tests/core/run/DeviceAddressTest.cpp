// The one reading of a device address: hexadecimal with 0x or decimal, bounded, nothing else.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/run/DeviceAddress.h"

namespace {

TEST(DeviceAddressTest, ReadsHexadecimalAndDecimalWithinThirtyTwoBits) {
  // The limit is on the value, not on the number of digits, so a long run of leading zeros still
  // reads as 1. The first values past the limit, 0x100000000 and 4294967296, would both turn into
  // address 0 if they were cut to 32 bits.
  const struct {
    const char* Text;
    std::optional<uint32_t> Address;
  } cases[] = {
      {"0x7F00", 0x7F00},
      {"0X7f00", 0x7F00},
      {"32512", 32512},
      {"0", 0},
      {"0x0", 0},
      {"000017", 17},  // decimal: a leading zero is no octal
      {"0xFFFFFFFF", 0xFFFFFFFF},
      {"4294967295", 0xFFFFFFFF},
      {"0x00000000000000000001", 1},
      {"0x100000000", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0xFFFFFFFFFFFFFFFFF", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"x10", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1G", std::nullopt},
      {"12a", std::nullopt},
      {"1e3", std::nullopt},
      {"0b101", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make an empty text or a stray space visible in a failure message.
    EXPECT_EQ(ParseDeviceAddress(c.Text), c.Address) << '"' << c.Text << '"';
  }
}

// The bound itself is accepted and one more is not, even at UINT64_MAX, where 2^64 no longer fits
// the type: an overflow must be noticed while the digits are read, as a wrapped result would be 0
// and pass the bound.
TEST(DeviceAddressTest, BoundedNumbersStopAtTheirBound) {
  EXPECT_EQ(ParseBoundedNumber("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(ParseBoundedNumber("0xFFFFFFFFFFFFFFFF", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(ParseBoundedNumber("18446744073709551616", UINT64_MAX), std::nullopt);
  EXPECT_EQ(ParseBoundedNumber("0x10000000000000000", UINT64_MAX), std::nullopt);
  EXPECT_EQ(ParseBoundedNumber("255", 255), 255U);
  EXPECT_EQ(ParseBoundedNumber("256", 255), std::nullopt);
  EXPECT_EQ(ParseBoundedNumber("0", 0), 0U);
  EXPECT_EQ(ParseBoundedNumber("5", 0), std::nullopt);
}

}  // namespace
