#include "core/image/ImageCombination.h"

#include <algorithm>
#include <vector>

namespace {

// Bytes [Begin, End) that file `File` places.
struct Span {
  uint64_t Begin = 0;
  uint64_t End = 0;
  size_t File = 0;
};

// The bytes one file places, as disjoint spans in address order: its own records may overlap
// (a later one writes over an earlier one) without that counting.
void AddFileSpans(const HexRecords& records, size_t file, std::vector<Span>& spans) {
  std::vector<Span> own;
  own.reserve(records.Records.size());
  for (const HexRecords::Record& record : records.Records) {
    if (record.ByteCount == 0) continue;
    own.push_back({record.Address, uint64_t{record.Address} + record.ByteCount, file});
  }
  // HEX files hold their records mostly in address order: sorting is cheap for them.
  std::sort(own.begin(), own.end(), [](const Span& a, const Span& b) { return a.Begin < b.Begin; });
  for (const Span& span : own) {
    if (!spans.empty() && spans.back().File == file && span.Begin <= spans.back().End) {
      spans.back().End = std::max(spans.back().End, span.End);
    } else {
      spans.push_back(span);
    }
  }
}

}  // namespace

std::optional<ImageOverlap> FindImageOverlap(
    std::span<const std::shared_ptr<const HexRecords>> files) {
  std::vector<Span> spans;
  for (size_t file = 0; file < files.size(); ++file) {
    if (files[file]) AddFileSpans(*files[file], file, spans);
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.Begin < b.Begin; });
  // Until the first overlap every span seen is disjoint from the others, so the one reaching
  // furthest is the only one the next span can run into; the first it does is the lowest.
  std::optional<Span> furthest;
  for (const Span& span : spans) {
    if (furthest && span.Begin < furthest->End && span.File != furthest->File) {
      return ImageOverlap{std::min(span.File, furthest->File), std::max(span.File, furthest->File),
                          span.Begin};
    }
    if (!furthest || span.End > furthest->End) furthest = span;
  }
  return std::nullopt;
}

CombinedImage CombineImageFiles(std::span<const std::shared_ptr<const HexRecords>> files) {
  CombinedImage combined;
  if (files.size() == 1) {
    combined.Records = files.front();
    return combined;
  }
  combined.Overlap = FindImageOverlap(files);
  if (combined.Overlap) return combined;
  auto records = std::make_shared<HexRecords>();
  size_t recordCount = 0;
  size_t byteCount = 0;
  for (const std::shared_ptr<const HexRecords>& file : files) {
    recordCount += file->Records.size();
    byteCount += file->Bytes.size();
  }
  records->Records.reserve(recordCount);
  records->Bytes.reserve(byteCount);
  records->EndRecord = true;
  for (const std::shared_ptr<const HexRecords>& file : files) {
    const size_t base = records->Bytes.size();
    for (HexRecords::Record record : file->Records) {
      record.Offset += base;
      records->Records.push_back(record);
    }
    records->Bytes.insert(records->Bytes.end(), file->Bytes.begin(), file->Bytes.end());
    records->FileSize += file->FileSize;
    records->EndRecord = records->EndRecord && file->EndRecord;
  }
  combined.Records = std::move(records);
  return combined;
}
