// A HEX file pushed in pieces gives the records that reading it whole gives, wherever it is cut:
// in a record, a line end, a byte-order mark, a UTF-8 or UTF-16 character, a line too long for
// the buffer. Its bound is the file reader's: the records before the cut, and TooLong.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/image/HexFields.h"
#include "core/image/HexFile.h"
#include "tests/support/HexWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& text) {
  return {text.begin(), text.end()};
}

// The text as UTF-16 with its byte-order mark.
Bytes Utf16(const std::string& text, bool littleEndian) {
  Bytes bytes = littleEndian ? Bytes{0xFF, 0xFE} : Bytes{0xFE, 0xFF};
  for (const char character : text) {
    const auto unit = static_cast<uint8_t>(character);
    bytes.push_back(littleEndian ? unit : 0);
    bytes.push_back(littleEndian ? 0 : unit);
  }
  return bytes;
}

void ExpectSame(const HexRecords& fed, const HexRecords& read, const std::string& what) {
  EXPECT_EQ(fed.Result, read.Result) << what;
  EXPECT_EQ(fed.EndRecord, read.EndRecord) << what;
  EXPECT_EQ(fed.TooLong, read.TooLong) << what;
  EXPECT_EQ(fed.FileSize, read.FileSize) << what;
  EXPECT_EQ(fed.Bytes, read.Bytes) << what;
  ASSERT_EQ(fed.Records.size(), read.Records.size()) << what;
  for (size_t index = 0; index < fed.Records.size(); ++index) {
    EXPECT_EQ(fed.Records[index].Address, read.Records[index].Address) << what << " #" << index;
    EXPECT_EQ(fed.Records[index].ByteCount, read.Records[index].ByteCount) << what;
    EXPECT_EQ(fed.Records[index].Held, read.Records[index].Held) << what;
    EXPECT_EQ(fed.Records[index].Offset, read.Records[index].Offset) << what;
  }
}

// The whole file pushed in pieces of `piece` bytes; what follows the end of reading is pushed
// too (and counted in FileSize, as the whole file's reader counts what it has read).
HexRecords Feed(const Bytes& file, size_t piece, uint64_t limit = MaxHexTextBytes) {
  HexFeed feed(limit);
  for (size_t at = 0; at < file.size(); at += piece) {
    const size_t count = std::min(piece, file.size() - at);
    feed.Push(std::span(file).subspan(at, count));
  }
  return feed.Finish();
}

TEST(HexFeedTest, AnyCutGivesTheRecordsOfTheWholeFile) {
  const Bytes data(300, 0x5A);
  const std::string upper =
      HexText(HexImage{{0x0, Bytes(16, 1)}, {0x2800, Bytes(64, 2)}, {0x20010, Bytes(96, 3)}});
  const std::string plain = HexText(HexImage{{0x1000, data}});
  const struct {
    const char* Name;
    Bytes File;
  } cases[] = {
      {"plain records", Of(plain)},
      {"upper addresses cut anywhere", Of(upper)},
      {"LF only and blank lines", Of(":0410000001020304E2\n\n  \n:00000001FF\n")},
      {"a short line", Of(":10100000010203\r\n:0410200011223344AA\r\n")},
      {"a checksum error after records",
       Of(HexText(HexImage{{0x1000, Bytes(40, 7)}}) + ":0400000001020304F1\r\n" + plain)},
      {"a line error", Of(":0410000001020304E2\r\nnot a record\r\n" + plain)},
      {"a line over the buffer's prefix", Of(":10100000" + std::string(40000, '1') + "\r\n" + plain)},
      {"a line of blanks after its record, longer than any record",
       Of(":10100000010203" + std::string(2300000, ' ') + "\r\n" + plain)},
      {"a line longer than any record, text after its prefix",
       Of(":10100000010203" + std::string(2300000, ' ') + "x" + std::string(1000, ' ') + "\r\n" +
          plain)},
      {"a NUL ends the text", Of(":0410000001020304E2\r\n" + std::string(1, '\0') + plain)},
      {"no end record", Of(":0410000001020304E2\r\n")},
      {"no line end at the end", Of(":0410000001020304E2\r\n:00000001FF")},
      {"UTF-8 with its mark", [&] {
         Bytes bytes{0xEF, 0xBB, 0xBF};
         const Bytes text = Of(plain);
         bytes.insert(bytes.end(), text.begin(), text.end());
         return bytes;
       }()},
      {"UTF-8 characters beyond Latin-1", Of("\xEF\xBB\xBF:04100000\xE2\x82\xAC" "0203\r\n")},
      {"UTF-16 little-endian", Utf16(upper, true)},
      {"UTF-16 big-endian", Utf16(plain, false)},
      {"a mark's start only", Bytes{0xEF, 0xBB}},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    const HexRecords whole = ReadHexTextRecords(c.File);
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64},
                               size_t{4096}, std::max<size_t>(c.File.size(), 1)}) {
      // A line is looked at anew for each push until it is whole: tiny pieces of a line of
      // tens of kilobytes cost seconds and cut nowhere the larger ones do not.
      if (piece < 64 && c.File.size() > 8192) continue;
      ExpectSame(Feed(c.File, piece), whole, std::string(c.Name) + ", pieces of " +
                                                 std::to_string(piece));
    }
  }
}

// The file pushed in the pieces between `cuts` (offsets into it, in any order).
HexRecords FeedCutAt(const Bytes& file, std::vector<size_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  HexFeed feed;
  size_t at = 0;
  for (const size_t cut : cuts) {
    const size_t to = std::min(cut, file.size());
    if (to <= at) continue;
    feed.Push(std::span(file).subspan(at, to - at));
    at = to;
  }
  feed.Push(std::span(file).subspan(at));
  return feed.Finish();
}

// A line past half the first buffer (32 KiB) grows the buffer, and one past the line prefix
// (2.2 MB) is read from its prefix while the rest is skipped: the state of either kept across a
// cut anywhere, the places where the reader changes its course included.
TEST(HexFeedTest, ALongLineCutAnywhereGivesTheRecordsOfTheWholeFile) {
  using hex_reader::LinePrefix;
  const std::string head = ":0410000001020304E2";
  const std::string plain = HexText(HexImage{{0x2000, Bytes(40, 6)}});
  // A record line of `length` characters: a good record, blanks, and `tail` at its end.
  const auto line = [&](size_t length, const std::string& tail = "") {
    return head + std::string(length - head.size() - tail.size(), ' ') + tail;
  };
  const struct {
    const char* Name;
    std::string Text;
    size_t LineLength;  // of the first line, where the cuts gather
  } cases[] = {
      {"just past half the first buffer", line(32769) + "\r\n" + plain, 32769},
      {"over the first buffer", line(70000) + "\n" + plain, 70000},
      {"one short of the prefix", line(LinePrefix - 1) + "\r\n" + plain, LinePrefix - 1},
      {"exactly the prefix", line(LinePrefix) + "\r" + plain, LinePrefix},
      {"one past the prefix", line(LinePrefix + 1) + "\r\n" + plain, LinePrefix + 1},
      {"text after the prefix", line(LinePrefix + 3000, "x" + std::string(500, ' ')) + "\r\n" +
                                    plain, LinePrefix + 3000},
      {"text just inside the prefix", line(LinePrefix + 10, "y" + std::string(10, ' ')) + "\n" +
                                          plain, LinePrefix + 10},
      {"the last line, no line end", plain + line(LinePrefix + 100), plain.size() + LinePrefix + 100},
      {"two long lines", line(LinePrefix + 5) + "\r\n" + line(40000) + "\r\n" + plain,
       LinePrefix + 5},
      {"a bad record, then blanks", ":10100000010203" + std::string(LinePrefix, ' ') + "\r\n" + plain,
       LinePrefix + 15},
  };
  std::mt19937 random(36);
  for (const auto& c : cases) {
    const Bytes file = Of(c.Text);
    HexRecords whole = ReadHexTextRecords(file);
    // Every byte is pushed, and the feed counts what it is given; the whole file's reader stops
    // at a bad line.
    whole.FileSize = file.size();
    // The places the reader turns at: half the first buffer, the buffer, the prefix, the line's
    // end and its line break; cut at each, and one byte either side.
    const std::vector<size_t> marks = {size_t{32} << 10, size_t{64} << 10, LinePrefix,
                                       c.LineLength, c.LineLength + 1};
    std::vector<std::vector<size_t>> cutSets;
    for (const int shift : {-1, 0, 1}) {
      std::vector<size_t> cuts = marks;
      for (size_t& cut : cuts) cut += static_cast<size_t>(shift);
      cutSets.push_back(cuts);
    }
    for (int round = 0; round < 3; ++round) {
      std::uniform_int_distribution<size_t> anywhere(0, file.size());
      std::vector<size_t> cuts(8);
      for (size_t& cut : cuts) cut = anywhere(random);
      cutSets.push_back(cuts);
    }
    for (const std::vector<size_t>& cuts : cutSets) {
      std::string where;
      for (const size_t cut : cuts) where += " " + std::to_string(cut);
      ExpectSame(FeedCutAt(file, cuts), whole, std::string(c.Name) + ", cut at" + where);
    }
  }
}

// Past the bound the feed stops as the file reader does: TooLong, with the records before it;
// a file of exactly the bound is whole.
TEST(HexFeedTest, TheBoundCutsTheFileAsTheFileReaderDoes) {
  const Bytes file = Of(HexText(HexImage{{0x1000, Bytes(200, 9)}}));
  const struct {
    const char* Name;
    uint64_t Limit;
    bool TooLong;
  } cases[] = {
      {"far below", 100, true},
      {"one byte short", file.size() - 1, true},
      {"exactly the file", file.size(), false},
      {"above", file.size() + 1, false},
  };
  for (const auto& c : cases) {
    const size_t kept = std::min<size_t>(file.size(), c.Limit);
    HexRecords expected = ReadHexTextRecords(std::span(file).first(kept));
    expected.TooLong = c.TooLong;
    for (const size_t piece : {size_t{1}, size_t{50}, file.size()}) {
      ExpectSame(Feed(file, piece, c.Limit), expected,
                 std::string(c.Name) + ", pieces of " + std::to_string(piece));
    }
  }
}

// Once reading is over the feed says so and takes nothing more. A line is read once enough text
// has come after it (or the file has ended), so the word on a bad line comes with a later push;
// a NUL ends the text at once.
TEST(HexFeedTest, PushSaysWhenReadingIsOver) {
  const Bytes more = Of(HexText(HexImage{{0x2000, Bytes(600, 4)}}));
  const struct {
    const char* Name;
    std::string First;
    bool FirstGoesOn;
    bool GoesOn;
  } cases[] = {
      {"records", ":0410000001020304E2\r\n", true, true},
      {"a bad line", ":0410000001020304E3\r\n", true, false},
      {"a NUL", std::string(":0410000001020304E2\r\n") + '\0', false, false},
  };
  for (const auto& c : cases) {
    HexFeed feed;
    EXPECT_EQ(feed.Push(Of(c.First)), c.FirstGoesOn) << c.Name;
    EXPECT_EQ(feed.Push(more), c.GoesOn) << c.Name;
    EXPECT_EQ(feed.Push(more), c.GoesOn) << c.Name;
    Bytes whole = Of(c.First);
    whole.insert(whole.end(), more.begin(), more.end());
    whole.insert(whole.end(), more.begin(), more.end());
    ExpectSame(feed.Finish(), ReadHexTextRecords(whole), c.Name);
  }
}

}  // namespace
