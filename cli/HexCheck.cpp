/*
 * Turns a finished HexCheck into text: one line for the map's units, one for each region, then the
 * file's totals. It computes nothing itself and builds the whole block in memory.
 */
#include "cli/HexCheck.h"

#include <sstream>

#include "cli/TextFormat.h"

std::string HexCheckSummary(const HexCheck& check) {
  std::ostringstream text;
  text << "Memory map: " << Plural(check.BytesPerPacket, "byte", "bytes") << " per packet, "
       << Plural(check.BytesPerAddress, "byte", "bytes") << " per address unit, "
       << Plural(check.RegionCount, "region", "regions") << "\n";
  for (uint8_t index = 0; index < check.RegionCount; ++index) {
    const RegionCheck& region = check.Regions[index];
    // A stream prints a uint8_t as a character, so the index is widened to int: region 1 would
    // otherwise come out as control character 1, not the digit.
    text << "Region " << int{index} << ": type " << int{region.Region.RegionType} << ", start "
         << Hex(region.Region.StartAddress) << ", " << Hex(region.Region.Length)
         << " units: " << Plural(region.BytesPlaced, "byte", "bytes") << " placed, ";
    if (region.Region.RegionType == ExcludedRegionType) {
      text << "not programmed (type 3)";
    } else {
      text << Plural(region.PacketsWithData, "packet holds", "packets hold") << " data";
    }
    text << "\n";
  }
  text << "Data bytes in the file: " << check.FileDataBytes << "\n";
  text << "Dropped (outside the map or written over): "
       << Plural(check.BytesDropped, "byte", "bytes") << "\n";
  return text.str();
}
