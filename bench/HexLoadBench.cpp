// hex-load-bench FILE.hex [--start ADDRESS] [--bytes COUNT] [--out IMAGE.bin]
// Loads a HEX file as a download would, into one region with one byte per address unit, and
// exits; timed from outside against objcopy. The region starts at ADDRESS (default 0x100000,
// where make-bench-hex.sh puts its image) and is COUNT bytes long (default 16 MiB). --out
// writes the region's image afterwards, for checking the result against objcopy's.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/image/HexFile.h"
#include "core/image/MemoryMap.h"

namespace {

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s FILE.hex [--start ADDRESS] [--bytes COUNT] [--out IMAGE.bin]\n",
               program);
  return 2;
}

bool ParseNumber(const char* text, uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

bool WriteImage(const char* path, std::span<const uint8_t> image) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  const char* hexPath = nullptr;
  const char* outPath = nullptr;
  uint64_t start = 0x100000;
  uint64_t bytes = uint64_t{16} << 20;
  for (int index = 1; index < argc; ++index) {
    const bool hasValue = index + 1 < argc;
    if (std::strcmp(argv[index], "--start") == 0 && hasValue) {
      if (!ParseNumber(argv[++index], start)) return Usage(argv[0]);
    } else if (std::strcmp(argv[index], "--bytes") == 0 && hasValue) {
      if (!ParseNumber(argv[++index], bytes)) return Usage(argv[0]);
    } else if (std::strcmp(argv[index], "--out") == 0 && hasValue) {
      outPath = argv[++index];
    } else if (hexPath == nullptr && argv[index][0] != '-') {
      hexPath = argv[index];
    } else {
      return Usage(argv[0]);
    }
  }
  if (hexPath == nullptr || start > UINT32_MAX || bytes == 0 || bytes > UINT32_MAX) {
    return Usage(argv[0]);
  }

  MemoryMap map;
  map.BytesPerAddress = 1;
  map.RegionCount = 1;
  map.Regions[0] = {0, static_cast<uint32_t>(start), static_cast<uint32_t>(bytes)};
  if (!map.AllocateRegionBuffers()) {
    std::fprintf(stderr, "cannot allocate an image buffer of %llu bytes\n",
                 static_cast<unsigned long long>(bytes));
    return 1;
  }

  const HexLoadResult result = LoadHexImage(hexPath, map);
  if (result != hrLoaded) {
    std::fprintf(stderr, "%s: %s\n", hexPath, HexLoadErrorText(result));
    return 1;
  }
  if (outPath != nullptr &&
      !WriteImage(outPath, map.GetRegionBuffer(0).first(static_cast<size_t>(bytes)))) {
    std::fprintf(stderr, "cannot write %s\n", outPath);
    return 1;
  }
  return 0;
}
