#pragma once
// --check's summary: what the core's check of a HEX file against a map (core/run/ImageCheck.h)
// found, drawn as lines.

#include <string>

#include "core/run/ImageCheck.h"

// The summary --check prints: the map, then one line per region, then the dropped bytes.
std::string HexCheckSummary(const HexCheck& check);
