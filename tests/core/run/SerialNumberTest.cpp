// A board's serial number: the formats its bytes take, and the counter boards take their numbers
// from, shared by loaders at once.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <set>
#include <sstream>

#include "core/run/SerialCounter.h"
#include "core/run/SerialNumber.h"
#include "tests/support/TempFolder.h"

#if !defined(_WIN32)
#include "tests/support/ChildProcesses.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// One byte per character, with no terminating zero.
Bytes Text(const std::string& text) {
  return {text.begin(), text.end()};
}

// Each format with a value: the bytes, or none when the value does not fit.
TEST(SerialFormatTest, EachFormatsBytesAndLimits) {
  // Shown is left empty where the value does not fit, and is not compared there. The le formats
  // put the lowest byte first, so 0x1234 becomes 34 12; dec and hex pad with zeros on the left,
  // hex in capitals. From dec:20 on the width could hold more than 64 bits can, so the limit there
  // has to be UINT64_MAX and not a power of ten that overflows.
  const struct {
    const char* Format;
    uint64_t Value;
    std::optional<Bytes> Expected;
    const char* Shown;
  } cases[] = {
      {"le8", 0x2A, Bytes{0x2A}, "42"},
      {"le8", 255, Bytes{0xFF}, "255"},
      {"le8", 256, std::nullopt, ""},
      {"le16", 0x1234, Bytes{0x34, 0x12}, "4660"},
      {"le16", 65536, std::nullopt, ""},
      {"le32", 0x01020304, Bytes{0x04, 0x03, 0x02, 0x01}, "16909060"},
      {"le32", 0x100000000, std::nullopt, ""},
      {"le64", 0x0102030405060708, Bytes{8, 7, 6, 5, 4, 3, 2, 1}, "72623859790382856"},
      {"le64", UINT64_MAX, Bytes(8, 0xFF), "18446744073709551615"},
      {"dec:6", 42, Text("000042"), "000042"},
      {"dec:6", 999999, Text("999999"), "999999"},
      {"dec:6", 1000000, std::nullopt, ""},
      {"dec:1", 0, Text("0"), "0"},
      {"dec:20", UINT64_MAX, Text("18446744073709551615"), "18446744073709551615"},
      {"dec:24", 7, Text("000000000000000000000007"), "000000000000000000000007"},
      {"hex:8", 0xBEEF, Text("0000BEEF"), "0000BEEF"},
      {"hex:8", 0xFFFFFFFF, Text("FFFFFFFF"), "FFFFFFFF"},
      {"hex:8", 0x100000000, std::nullopt, ""},
      {"hex:16", UINT64_MAX, Text("FFFFFFFFFFFFFFFF"), "FFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<SerialFormat> format = ParseSerialFormat(c.Format, error);
    ASSERT_TRUE(format) << c.Format << ": " << error;
    EXPECT_EQ(format->Name(), c.Format);
    EXPECT_EQ(SerialBytes(*format, c.Value), c.Expected) << c.Format << " " << c.Value;
    // Largest() and SerialBytes() must draw the same line: for le8, 255 is within the limit and
    // has bytes, while 256 is past it and has none.
    EXPECT_EQ(c.Value <= format->Largest(), c.Expected.has_value()) << c.Format << " " << c.Value;
    if (c.Expected) {
      EXPECT_EQ(SerialText(*format, c.Value), c.Shown) << c.Format;
    }
  }
  std::string error;
  EXPECT_EQ(SerialTooLargeText(*ParseSerialFormat("dec:3", error), 1000),
            "serial number 1000 does not fit dec:3 (at most 999)");
}

TEST(SerialFormatTest, FormatsThatAreNone) {
  // Two messages are told apart. Once the text starts with dec: or hex:, only the width is at
  // fault and only it is quoted; anything else is quoted whole, including "dec" without its colon
  // and "LE32", since case counts.
  const struct {
    const char* Format;
    const char* Error;
  } cases[] = {
      {"dec:0", "the width of dec:WIDTH is a number of characters from 1 to 32, not '0'"},
      {"hex:0", "the width of hex:WIDTH is a number of characters from 1 to 32, not '0'"},
      {"dec:33", "the width of dec:WIDTH is a number of characters from 1 to 32, not '33'"},
      {"dec:", "the width of dec:WIDTH is a number of characters from 1 to 32, not ''"},
      {"hex:-1", "the width of hex:WIDTH is a number of characters from 1 to 32, not '-1'"},
      {"dec:6x", "the width of dec:WIDTH is a number of characters from 1 to 32, not '6x'"},
      {"le24", "the format is le8, le16, le32, le64, dec:WIDTH or hex:WIDTH, not 'le24'"},
      {"be32", "the format is le8, le16, le32, le64, dec:WIDTH or hex:WIDTH, not 'be32'"},
      {"LE32", "the format is le8, le16, le32, le64, dec:WIDTH or hex:WIDTH, not 'LE32'"},
      {"", "the format is le8, le16, le32, le64, dec:WIDTH or hex:WIDTH, not ''"},
      {"dec", "the format is le8, le16, le32, le64, dec:WIDTH or hex:WIDTH, not 'dec'"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseSerialFormat(c.Format, error)) << c.Format;
    EXPECT_EQ(error, c.Error) << c.Format;
  }
}

TEST(SerialFormatTest, CountsAreDecimalDigitsOnly) {
  EXPECT_EQ(ParseSerialCount("0"), 0u);
  EXPECT_EQ(ParseSerialCount("18446744073709551615"), UINT64_MAX);
  // 18446744073709551616 is one more than 64 bits hold and must be refused, not wrapped round to
  // 0. Signs, blanks, prefixes and exponents are refused too, though common number parsers accept
  // some of them.
  for (const char* text : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "0x10", "1e3"}) {
    EXPECT_FALSE(ParseSerialCount(text)) << text;
  }
}

TEST(SerialCounterTest, AMissingFileStartsAtTheStartAndIsMadeByTheFirstTake) {
  const TempFolder folder;
  const std::string path = folder / "counter.txt";
  // The start is 1000 and the step 10. The file holds the next number, not the last one taken, so
  // taking 1000 leaves 1010 in it.
  SerialCounter counter(1000, 10, path);
  EXPECT_EQ(counter.Next().Value, 1000u);
  EXPECT_FALSE(std::filesystem::exists(path));  // a look makes nothing
  EXPECT_EQ(counter.Take().Value, 1000u);
  EXPECT_EQ(FileText(path), "1010\n");
  EXPECT_EQ(counter.Take().Value, 1010u);
  // Another loader naming it goes on from there, whatever its own start.
  EXPECT_EQ(SerialCounter(1, 1, path).Take().Value, 1020u);
  // The step belongs to the loader that takes: this one took 1020 with a step of 1 and wrote 1021,
  // where the first loader would have written 1030.
  EXPECT_EQ(FileText(path), "1021\n");
  // Nothing is left beside it but its lock.
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"counter.txt", "counter.txt.lock"}));
}

// A counter that goes away during the run is not started again: the numbers from the start are
// on boards already.
TEST(SerialCounterTest, ACounterGoneDuringTheRunIsNotStartedAgain) {
  const TempFolder folder;
  const std::string path = folder / "counter.txt";
  SerialCounter counter(1, 1, path);
  // This first take makes the file. From here on a missing file means a lost count and no longer a
  // fresh start, even for the same counter object.
  ASSERT_EQ(counter.Take().Value, 1u);
  std::filesystem::remove(path);
  const SerialTake again = counter.Take();
  EXPECT_FALSE(again.Value);
  EXPECT_EQ(again.Error, "the serial counter " + path +
                             " is gone, and it held the next number: put it back (no number is "
                             "given twice)");
  // Giving back must not make the file anew either. Writing 1 into a new file would look like a
  // valid count although the real one is gone.
  EXPECT_EQ(counter.GiveBack(1).Result, srFailed);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Put back, it counts on.
  folder.Write("counter.txt", "2\n");
  EXPECT_EQ(counter.Take().Value, 2u);
}

TEST(SerialCounterTest, AFileThatHoldsNoNumberIsRefusedAndLeftAlone) {
  // A row without a Value is one to refuse. Blanks and line ends around the number are let pass,
  // but nothing within it. What the file holds is quoted in the error, cut to 24 characters and
  // three dots, with a zero byte shown as a question mark. The last literal is in two pieces
  // because \02 would be read as a single octal escape, and its length of 3 keeps the zero byte in
  // the string.
  const struct {
    std::string Bytes;
    std::optional<uint64_t> Value;
    std::string Why;
  } cases[] = {
      {"42", 42, ""},
      {"  42\r\n", 42, ""},
      {"0\n", 0, ""},
      {"", std::nullopt, "holds no number"},
      {" \r\n", std::nullopt, "holds no number"},
      {"abc\n", std::nullopt, "holds 'abc', not a number"},
      {"12 13\n", std::nullopt, "holds '12 13', not a number"},
      {"-5\n", std::nullopt, "holds '-5', not a number"},
      {"0x10\n", std::nullopt, "holds '0x10', not a number"},
      {"18446744073709551616\n", std::nullopt, "holds '18446744073709551616', not a number"},
      {std::string(100, '7'), std::nullopt,
       "holds '" + std::string(24, '7') + "...', not a number"},
      {std::string("4\0" "2", 3), std::nullopt, "holds '4?2', not a number"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so neither a counter nor a lock file carries over from the row
    // before.
    const TempFolder folder;
    const std::string path = folder / "counter.txt";
    folder.Write("counter.txt", c.Bytes);
    SerialCounter counter(1, 1, path);
    const SerialTake next = counter.Next();
    EXPECT_EQ(next.Value, c.Value) << c.Why;
    // The look before it must not have moved the counter, so the take gives the same number, or
    // the same error, as Next() did.
    const SerialTake taken = counter.Take();
    EXPECT_EQ(taken.Value, c.Value) << c.Why;
    if (!c.Value) {
      EXPECT_EQ(next.Error, "the serial counter " + path + " " + c.Why);
      EXPECT_EQ(taken.Error, next.Error);
      EXPECT_EQ(FileText(path), c.Bytes);
    }
  }
}

TEST(SerialCounterTest, ACounterThatCannotBeUsedSaysWhy) {
  const TempFolder folder;
  std::filesystem::create_directories(folder / "counter");
  // A folder stands where the counter file should be. Only the part of the error that names the
  // path is compared.
  const SerialTake folderTaken = SerialCounter(1, 1, folder / "counter").Take();
  EXPECT_FALSE(folderTaken.Value);
  EXPECT_NE(folderTaken.Error.find("the serial counter " + (folder / "counter")), std::string::npos)
      << folderTaken.Error;
  // Even a look takes the lock, so a path in a folder that does not exist already fails in Next(),
  // at the locking.
  const SerialTake nowhere = SerialCounter(1, 1, folder / "no/such/counter").Next();
  EXPECT_FALSE(nowhere.Value);
  EXPECT_NE(nowhere.Error.find("cannot be locked"), std::string::npos) << nowhere.Error;
  // The last number there is has no next one.
  folder.Write("full.txt", "18446744073709551615\n");
  // A take has to write the number that follows. After UINT64_MAX there is none, and wrapping to 0
  // would give old numbers again, so the take is refused and this last number is not handed out
  // either.
  const SerialTake last = SerialCounter(1, 1, folder / "full.txt").Take();
  EXPECT_FALSE(last.Value);
  EXPECT_EQ(last.Error, "the serial counter " + (folder / "full.txt") +
                            " is at 18446744073709551615: no number follows it with "
                            "--serial-step 1");
}

// A number not used is given back while the counter stands just past it; once a later one was
// taken it stays a gap. In the run and in a file alike.
TEST(SerialCounterTest, ANumberNotUsedIsGivenBackUnlessALaterOneWasTaken) {
  const TempFolder folder;
  // Without a path the counter lives in the object alone; with one it lives in the file. The same
  // steps must give the same results for both.
  for (const std::optional<std::string>& path : {std::optional<std::string>(),
                                                std::optional<std::string>(folder / "c.txt")}) {
    SerialCounter counter(5, 3, path);
    ASSERT_EQ(counter.Take().Value, 5u);
    ASSERT_EQ(counter.Take().Value, 8u);
    // The last one first: both come back, in turn.
    EXPECT_EQ(counter.GiveBack(8).Result, srGivenBack);
    // After the two takes the counter stood at 11. Giving back 8 fits, as 8 + 3 is 11, and moves
    // it to 8; now 5 + 3 is 8, so 5 fits as well and the counter is at 5 again.
    EXPECT_EQ(counter.GiveBack(5).Result, srGivenBack);
    EXPECT_EQ(counter.Next().Value, 5u);
    ASSERT_EQ(counter.Take().Value, 5u);
    ASSERT_EQ(counter.Take().Value, 8u);
    // The earlier one first: 8 was taken after it, so 5 stays a gap; 8 comes back.
    EXPECT_EQ(counter.GiveBack(5).Result, srSkipped);
    // The refused return of 5 left the counter at 11, since 5 + 3 is only 8. Therefore 8 can still
    // go back, and the next take gives 8 and writes 11.
    EXPECT_EQ(counter.GiveBack(8).Result, srGivenBack);
    EXPECT_EQ(counter.Take().Value, 8u);
    if (path) {
      EXPECT_EQ(FileText(*path), "11\n");
    }
  }
}

TEST(SerialNumberingTest, ANumberTooLargeForItsFormatIsRefusedAndStaysTheNext) {
  const TempFolder folder;
  const std::string path = folder / "c.txt";
  folder.Write("c.txt", "999\n");
  std::string error;
  // The file already holds 999, the largest number dec:3 takes, so the start of 1 plays no part.
  SerialNumbering numbering(0x1000, *ParseSerialFormat("dec:3", error), 1, 1, path);
  // Check() says whether the next number fits, with an empty text for yes, and takes nothing: the
  // Take() after it still gets 999.
  EXPECT_EQ(numbering.Check(), "");
  std::optional<BoardSerial> first = numbering.Take(error);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "999");
  EXPECT_EQ(first->Bytes, Text("999"));
  // The number is on a board, so the counter stays at 1000 and the record is marked as used.
  numbering.Settle(*first, sfOnBoard);
  EXPECT_EQ(first->Use, snUsed);
  EXPECT_EQ(numbering.Check(), "serial number 1000 does not fit dec:3 (at most 999)");
  // The refusal must come without moving the counter. Otherwise each failed try would use up a
  // number, and the file would no longer read 1000 below.
  EXPECT_FALSE(numbering.Take(error));
  EXPECT_EQ(error, "serial number 1000 does not fit dec:3 (at most 999)");
  EXPECT_EQ(FileText(path), "1000\n");
}

// A failed board's number goes back only when no program report could have carried it: one
// that went out may have put the number on the board, and the next board must not get it too.
TEST(SerialNumberingTest, AFailedBoardsNumberGoesBackOnlyIfNoBoardCanHoldIt) {
  // Next is what the counter stands at after number 1 was taken and settled: 1 again if it went
  // back, 2 if it was used or withheld.
  const struct {
    TSerialFate Fate;
    TSerialUse Use;
    uint64_t Next;
  } cases[] = {
      {sfOnBoard, snUsed, 2},
      {sfNotWritten, snGivenBack, 1},
      {sfMaybeWritten, snWithheld, 2},
  };
  for (const auto& c : cases) {
    std::string error;
    // With no path each row has a counter of its own that starts at 1, so the rows do not affect
    // one another.
    SerialNumbering numbering(0x1000, *ParseSerialFormat("le16", error), 1, 1, std::nullopt);
    std::optional<BoardSerial> serial = numbering.Take(error);
    ASSERT_TRUE(serial) << error;
    numbering.Settle(*serial, c.Fate);
    EXPECT_EQ(serial->Use, c.Use) << c.Fate;
    EXPECT_EQ(numbering.Numbers().Next().Value, c.Next) << c.Fate;
  }
}

TEST(SerialNumberingTest, WhatABoardsNumberBecameIsSaid) {
  // The sentence shows the text as formatted, 000042, and not the value 42. The uses below tell
  // apart a number that is kept back because the board may hold it from one that could not go back
  // because the counter had moved on.
  BoardSerial serial{42, "000042", Text("000042"), snUsed, {}};
  EXPECT_EQ(BoardSerialText(serial), "serial 000042");
  serial.Use = snGivenBack;
  EXPECT_EQ(BoardSerialText(serial), "serial 000042 not used, given back");
  serial.Use = snWithheld;
  EXPECT_EQ(BoardSerialText(serial),
            "serial 000042 not used, not given back: the board may hold it (its program phase "
            "had begun)");
  serial.Use = snSkipped;
  EXPECT_EQ(BoardSerialText(serial),
            "serial 000042 not used, skipped: a later number was taken meanwhile");
}

#if !defined(_WIN32)
// The counter file's state, as the next loader reads it.
std::optional<uint64_t> NextIn(const std::string& path) {
  // A look and not a take, so reading the state leaves it as it was. The start of 1 counts only if
  // the file is missing.
  return SerialCounter(1, 1, path).Next().Value;
}

// Loaders taking numbers from one file at once, each giving some back: no number is given
// twice, and every number below the counter's last is either used or recorded as not used.
TEST(SerialCounterTest, LoadersAtOnceNeverShareANumberNorLoseOne) {
  const TempFolder folder;
  const std::string path = folder / "shared.txt";
  const std::string record = folder / "record";
  constexpr int Loaders = 4;
  constexpr int TakesEach = 40;
  // Each loader writes its results to a record file of its own, record0 to record3, and the test
  // reads them back once the children are done. What a child process keeps in memory does not
  // reach its parent.
  ExpectEachChildSucceeds(Loaders, [&](int loader) {
    SerialCounter counter(1, 1, path);
    std::ostringstream lines;
    bool ok = true;
    for (int take = 0; take < TakesEach && ok; ++take) {
      const SerialTake taken = counter.Take();
      ok = taken.Value.has_value();
      if (!ok) break;
      // Every third board fails: its number goes back, or stays a recorded gap.
      if ((take + loader) % 3 == 0) {
        const SerialReturn returned = counter.GiveBack(*taken.Value);
        ok = returned.Result != srFailed;
        lines << (returned.Result == srGivenBack ? "back " : "gap ") << *taken.Value << '\n';
      } else {
        lines << "used " << *taken.Value << '\n';
      }
    }
    // The unnamed stream is closed at the end of this statement, so the lines are in the file
    // before the child ends. It is written after a failure too.
    std::ofstream(record + std::to_string(loader)) << lines.str();
    return ok;
  });
  // A multiset, so that a number used by two loaders counts twice and fails the check below; a set
  // would hide it.
  std::multiset<uint64_t> used;
  std::set<uint64_t> gaps;
  for (int loader = 0; loader < Loaders; ++loader) {
    std::istringstream lines(FileText(record + std::to_string(loader)));
    std::string what;
    uint64_t value = 0;
    // A "back" line is read but not counted. That number returned to the counter and may have been
    // given again, so it shows up under whoever took it last.
    while (lines >> what >> value) {
      if (what == "used") used.insert(value);
      if (what == "gap") gaps.insert(value);
    }
  }
  const std::optional<uint64_t> next = NextIn(path);
  ASSERT_TRUE(next);
  // The counter started at 1, so these are the numbers handed out for good. The sum is 0 for a
  // lost number and 2 for one given twice, or for one both used and recorded as a gap.
  for (uint64_t value = 1; value < *next; ++value) {
    EXPECT_EQ(used.count(value) + gaps.count(value), 1u) << value;
  }
  // The loop above looks only below the counter. This total also catches a recorded number at or
  // past it, which would still be there to be given again.
  EXPECT_EQ(used.size() + gaps.size(), *next - 1);
  size_t boardsPassed = 0;
  for (int loader = 0; loader < Loaders; ++loader) {
    // The same rule as in the children, counted without them: of 160 takes 54 fail, 14 each for
    // loaders 0 and 3 and 13 each for 1 and 2, which leaves 106 boards with a number. Change the
    // rule in one place and it must change in the other.
    for (int take = 0; take < TakesEach; ++take) boardsPassed += (take + loader) % 3 != 0 ? 1 : 0;
  }
  EXPECT_EQ(used.size(), boardsPassed);
}
#endif

}  // namespace
