// Reading .chm files: the guide the build compiles, small help files with gaps, and files that
// are not help files at all.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gui/qt/ChmFile.h"

namespace {

namespace fs = std::filesystem;

// "Name(local)[child,child]", so that a whole tree compares as one string.
std::string Render(const std::vector<ChmContentsEntry>& entries) {
  std::string out;
  for (const ChmContentsEntry& entry : entries) {
    // The separator goes in only once something is written, so the string never starts with a
    // comma: entries A and B give "A,B", an empty list gives "".
    if (!out.empty()) out += ",";
    out += entry.Name;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "(" + std::string.
    if (!entry.Local.empty()) out.append("(").append(entry.Local).append(")");
    // A leaf gets no brackets, which is also what ends the recursion. A page A with one child A1
    // gives "A(a.html)[A1(a.html#1)]".
    if (!entry.Children.empty()) out.append("[").append(Render(entry.Children)).append("]");
  }
  return out;
}

// Appends the entries in reading order, a parent before its children. The pointers lead into the
// caller's tree, so that tree must stay alive and unchanged while `out` is used; the tests keep it
// in a named variable for this reason.
void Flatten(const std::vector<ChmContentsEntry>& entries,
             std::vector<const ChmContentsEntry*>& out) {
  for (const ChmContentsEntry& entry : entries) {
    out.push_back(&entry);
    Flatten(entry.Children, out);
  }
}

// Counts levels, not entries: an empty list is 0, a list of leaves is 1, and one nested list makes
// it 2.
size_t Depth(const std::vector<ChmContentsEntry>& entries) {
  size_t deepest = 0;
  for (const ChmContentsEntry& entry : entries) deepest = std::max(deepest, Depth(entry.Children));
  return entries.empty() ? 0 : deepest + 1;
}

// Binary mode keeps the bytes exact for comparison with stored objects. A file that cannot be
// opened reads as an empty string, so callers that depend on the content have to check its size.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of its own for one test, deleted with everything in it when the object goes out of
// scope. Paths handed out by Write() are good only until then.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "chmfile-XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer it is given, so the pattern has to be a writable
    // string, and returns that same buffer; Path takes its copy before `pattern` is gone.
    Path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(Path); }
  fs::path Write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path is returned and can be opened at once. An existing file of that name is
    // replaced.
    std::ofstream(Path / name, std::ios::binary) << bytes;
    return Path / name;
  }
  fs::path Path;
};

// ---------------------------------------------------------------------------------------------
// The guide as the build compiles it.

class GuideFile : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests below may take an open
  // file for granted.
  void SetUp() override { ASSERT_TRUE(File.Open(GUIDE_CHM)) << GUIDE_CHM; }
  ChmFile File;
};

TEST_F(GuideFile, HasTitleDefaultTopicAndContents) {
  EXPECT_EQ(File.Title(), "MIRELTA Application Loader Help");
  EXPECT_EQ(File.DefaultTopic(), "/index.html");
  EXPECT_EQ(File.ContentsPath(), "/toc.hhc");

  const std::vector<ChmContentsEntry> contents = File.Contents();
  ASSERT_FALSE(contents.empty());
  // Entries keep the link as the contents file writes it, without the leading slash that object
  // paths such as DefaultTopic() carry. ObjectPathOf() turns the one form into the other.
  EXPECT_EQ(contents.front().Local, "index.html");
  // Searches the top level only; the page must not be nested under another entry. The check
  // against end() has to be fatal, since the lines after it dereference the iterator.
  const auto messages = std::find_if(contents.begin(), contents.end(), [](const auto& entry) {
    return entry.Local == "messages.html";
  });
  ASSERT_NE(messages, contents.end());
  ASSERT_FALSE(messages->Children.empty());
  EXPECT_EQ(messages->Children.front().Name, "Cannot find MIRELTA");
  EXPECT_EQ(messages->Children.front().Local, "messages.html#cannot-find");
}

TEST_F(GuideFile, PagesPictureAndStylesheetAreReadable) {
  const std::vector<std::string> objects = File.ListObjects();
  for (const char* path : {"/index.html", "/messages.html", "/help.css", "/main-window.png"}) {
    EXPECT_NE(std::find(objects.begin(), objects.end(), path), objects.end()) << path;
  }
  EXPECT_NE(File.ReadObject("/index.html").find("<title>MIRELTA Application Loader</title>"),
            std::string::npos);
  EXPECT_NE(File.ReadObject("/help.css").find("body {"), std::string::npos);
  EXPECT_EQ(File.ReadObject("/main-window.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Whole objects, not a first block: the stored copy matches the page as staged.
  EXPECT_EQ(File.ReadObject("/messages.html"),
            ReadFile(fs::path(GUIDE_STAGED_DIR) / "messages.html"));
}

TEST_F(GuideFile, MissingObjectsReadEmpty) {
  // Object paths start with a slash, so "index.html" is missing although "/index.html" exists.
  // Links must go through ObjectPathOf() before they are looked up.
  for (const char* path : {"/no-such-page.html", "", "index.html", "/"}) {
    EXPECT_FALSE(File.HasObject(path)) << path;
    EXPECT_EQ(File.ReadObject(path), "") << path;
  }
}

// Every link of every page, and every contents and index entry, leads to an object of the
// file, and an anchor to a name on its page.
TEST_F(GuideFile, EveryLinkAndEntryLeadsSomewhere) {
  // The fatal assertion returns from this lambda only, so one dead link is reported and the
  // caller's loop goes on to the next.
  auto check = [this](const std::string& from, const std::string& target) {
    if (target.rfind("http:", 0) == 0 || target.rfind("https:", 0) == 0) return;
    const size_t hash = target.find('#');
    // A target that starts with '#' means the page it stands on, and ObjectPathOf() would give ""
    // for it. "messages.html#cannot-find" becomes page "/messages.html" and anchor "cannot-find".
    const std::string page = hash == 0 ? from : ObjectPathOf(target);
    ASSERT_TRUE(File.HasObject(page)) << from << " -> " << target;
    if (hash == std::string::npos) return;
    const std::string anchor = target.substr(hash + 1);
    const std::string text = File.ReadObject(page);
    EXPECT_TRUE(text.find("name=\"" + anchor + "\"") != std::string::npos ||
                text.find("id=\"" + anchor + "\"") != std::string::npos)
        << from << " -> " << target;
  };

  // Only double-quoted href and src values match, so a link written with single quotes would go
  // unchecked. The raw string needs its own delimiter because the pattern itself contains )" and
  // would end a plain one.
  const std::regex link(R"re((?:href|src)\s*=\s*"([^"]*)")re", std::regex::icase);
  size_t pages = 0;
  for (const std::string& path : File.ListObjects()) {
    if (!path.ends_with(".html")) continue;
    ++pages;
    // Must be a named string: the regex iterator and its matches point into it for the whole loop.
    const std::string text = File.ReadObject(path);
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      check(path, (*it)[1]);
    }
    // Qt's browser fetches a stylesheet only when the link says what it is.
    EXPECT_NE(text.find(R"(<link rel="stylesheet" type="text/css" href="help.css">)"),
              std::string::npos)
        << path;
  }
  // Without this, a listing that held no pages would pass, as the loop would have checked nothing.
  EXPECT_GT(pages, 1u);

  for (const char* listing : {"/toc.hhc", "/index.hhk"}) {
    const std::vector<ChmContentsEntry> tree = ParseContents(File.ReadObject(listing));
    std::vector<const ChmContentsEntry*> entries;
    Flatten(tree, entries);
    EXPECT_FALSE(entries.empty()) << listing;
    // An entry without a Local fails here, because "" maps to no object. A heading that has no
    // page, as in the fallback file below, therefore cannot be added to the guide's contents or
    // index.
    for (const ChmContentsEntry* entry : entries) check(listing, entry->Local);
  }
}

// The guide explains every message the tool can show.
TEST_F(GuideFile, ExplainsEveryMessage) {
  const std::string messages = File.ReadObject("/messages.html");
  for (const char* text :
       {"Cannot find MIRELTA", "Unable to open Hex file.", "Hex file error (1).",
        "Hex file checksum error (2).", "Download Verify Fail",
        "Device reported an invalid memory map.", "Lost the device during the download.",
        "The device sent a report of 7 bytes instead of 65."}) {
    // The text has to be the whole rest of a heading after its anchor; a mention in a paragraph
    // does not count.
    EXPECT_NE(messages.find(std::string("</a>") + text + "</h2>"), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Help files with gaps.

TEST(ChmFileGaps, DefaultTopicFallsBackToTheFirstContentsPageThere) {
  ChmFile file;
  ASSERT_TRUE(file.Open(FALLBACK_CHM));
  // The file names missing.html, which it does not hold, and the first entry is a heading.
  EXPECT_EQ(file.DefaultTopic(), "/first.html");
  EXPECT_EQ(file.Title(), "");
  EXPECT_EQ(Render(file.Contents()), "Chapter[First(first.html)],Second(second.html)");
}

TEST(ChmFileGaps, FileWithoutTopicOrContentsHasNeither) {
  ChmFile file;
  ASSERT_TRUE(file.Open(BARE_CHM));
  EXPECT_EQ(file.DefaultTopic(), "");
  EXPECT_EQ(file.ContentsPath(), "");
  EXPECT_TRUE(file.Contents().empty());
  // Shows that the file did open and holds a page, so the empty answers above come from the
  // missing entries and not from a failed open.
  EXPECT_TRUE(file.HasObject("/page.html"));
}

TEST(ChmFileGaps, ClosedFileGivesNothing) {
  ChmFile file;
  ASSERT_TRUE(file.Open(GUIDE_CHM));
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.ReadObject("/index.html"), "");
  EXPECT_TRUE(file.ListObjects().empty());
  EXPECT_EQ(file.Title(), "");
  EXPECT_EQ(file.DefaultTopic(), "");
}

// ---------------------------------------------------------------------------------------------
// Files that are not help files, or damaged ones.

TEST(ChmFileDamage, FilesThatAreNotHelpFilesDoNotOpen) {
  const std::string guide = ReadFile(GUIDE_CHM);
  // ReadFile() gives "" for a missing guide, and the cut header below would then only repeat the
  // empty case.
  ASSERT_GT(guide.size(), 1024u);
  ScratchDir dir;
  const struct {
    const char* Name;
    fs::path Path;
  } cases[] = {
      {"missing", dir.Path / "missing.chm"},
      {"directory", dir.Path},
      {"empty", dir.Write("empty.chm", "")},
      {"text", dir.Write("text.chm", "This is not a help file.\n")},
      {"picture", dir.Write("picture.chm",
                            ReadFile(fs::path(GUIDE_SOURCE_DIR) / "main-window-placeholder.png"))},
      {"signature only", dir.Write("signature.chm", "ITSF")},
      {"header cut short", dir.Write("short.chm", guide.substr(0, 40))},
  };
  for (const auto& c : cases) {
    ChmFile file;
    EXPECT_FALSE(file.Open(c.Path.string())) << c.Name;
    EXPECT_FALSE(file.IsOpen()) << c.Name;
  }
}

// A damaged file may still open. Whatever it holds, reading it must not crash; and a file cut
// short gives each page either its true text or nothing, never the zeros chmlib would put in
// place of the missing part.
TEST(ChmFileDamage, DamagedFilesReadSafely) {
  const std::string guide = ReadFile(GUIDE_CHM);
  ChmFile good;
  ASSERT_TRUE(good.Open(GUIDE_CHM));
  // The true text of each object, taken from the intact file, to compare with what the cut files
  // give.
  std::vector<std::pair<std::string, std::string>> pages;
  for (const std::string& path : good.ListObjects())
    pages.emplace_back(path, good.ReadObject(path));

  struct Variant {
    std::string Name;
    std::string Bytes;
    // Set where a page must read as its true text or as nothing. Flipped or zeroed bytes may yield
    // wrong text, so those variants are only read through.
    bool CutShort;
  };
  std::vector<Variant> variants;
  for (size_t length :
       {size_t{0x60}, size_t{100}, size_t{0x300}, guide.size() / 2, guide.size() - 1}) {
    variants.push_back({"cut at " + std::to_string(length), guide.substr(0, length), true});
  }
  for (size_t step : {size_t{7}, size_t{61}, size_t{509}}) {
    std::string damaged = guide;
    // The first 0x78 (120) bytes stay intact; with step 7 the bytes at 120, 127, 134 and so on are
    // inverted.
    for (size_t i = 0x78; i < damaged.size(); i += step)
      damaged[i] = static_cast<char>(~damaged[i]);
    variants.push_back({"every " + std::to_string(step) + "th byte flipped", damaged, false});
  }
  std::string zeroed = guide;
  std::fill(zeroed.begin() + static_cast<long>(guide.size() / 2), zeroed.end(), '\0');
  variants.push_back({"second half zeroed", zeroed, false});

  ScratchDir dir;
  for (const Variant& variant : variants) {
    ChmFile file;
    // Refusing a damaged file is a correct outcome too. The name is reused for each variant, which
    // works because `file` is destroyed before the next one is written.
    if (!file.Open(dir.Write("damaged.chm", variant.Bytes).string())) continue;
    for (const std::string& path : file.ListObjects()) file.ReadObject(path);
    file.Contents();
    file.DefaultTopic();
    if (!variant.CutShort) continue;
    // Walks the intact file's paths, not the damaged listing, so that a page the cut file no
    // longer lists is still asked for.
    for (const auto& [path, text] : pages) {
      const std::string read = file.ReadObject(path);
      EXPECT_TRUE(read.empty() || read == text) << variant.Name << ": " << path;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The contents file format.

TEST(ChmParseContents, Cases) {
  // A thousand lists, each opened inside the one before and none closed, so the nesting asked for
  // is far beyond the limit checked below.
  const std::string deep = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text += R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="x"></OBJECT>)";
    }
    return text;
  }();

  const struct {
    const char* Name;
    // A std::string because one case holds NUL bytes, where a C string would end; that case passes
    // its length of 10 explicitly.
    std::string Text;
    const char* Expected;
  } cases[] = {
      {"nested lists, siblings after a nested list",
       R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="A"><param name="Local" value="a.html"></OBJECT>
          <UL><LI><OBJECT type="text/sitemap"><param name="Name" value="A1"><param name="Local" value="a.html#1"></OBJECT>
              <LI><OBJECT type="text/sitemap"><param name="Name" value="A2"><param name="Local" value="a.html#2"></OBJECT></UL>
          <LI><OBJECT type="text/sitemap"><param name="Name" value="B"><param name="Local" value="b.html"></OBJECT></UL>)",
       "A(a.html)[A1(a.html#1),A2(a.html#2)],B(b.html)"},
      {"tag and attribute case, quoting styles",
       R"(<ul><li><object TYPE='Text/Sitemap'><PARAM Name=NAME VALUE='One'><param name="local" value=one.html></object></ul>)",
       "One(one.html)"},
      {"character references in values",
       R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="Erase &amp; &quot;Program&quot; &#233;&#xE9; &bogus;"></OBJECT></UL>)",
       "Erase & \"Program\" \xC3\xA9\xC3\xA9 &bogus;"},
      {"'>' inside a quoted value",
       R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="a > b"><param name="Local" value="c.html"></OBJECT></UL>)",
       "a > b(c.html)"},
      {"site properties and other objects are not entries",
       R"(<OBJECT type="text/site properties"><param name="Name" value="not me"></OBJECT>
          <UL><LI><OBJECT type="text/sitemap"><param name="Name" value="Heading"></OBJECT>
              <LI><OBJECT type="application/x-oleobject"><param name="Name" value="nor me"></OBJECT></UL>)",
       "Heading"},
      {"the first of repeated Name and Local params counts",
       R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="Key"><param name="Local" value="k.html"><param name="Name" value="Other"><param name="Local" value="o.html"></OBJECT></UL>)",
       "Key(k.html)"},
      {"comments are skipped",
       R"(<UL><!-- <LI><OBJECT type="text/sitemap"><param name="Name" value="Hidden"></OBJECT> --><LI><OBJECT type="text/sitemap"><param name="Name" value="Shown"></OBJECT></UL>)",
       "Shown"},
      {"a list that opens before any entry stays on the same level",
       R"(<UL><UL><LI><OBJECT type="text/sitemap"><param name="Name" value="A"></OBJECT></UL><LI><OBJECT type="text/sitemap"><param name="Name" value="B"></OBJECT></UL>)",
       "A,B"},
      {"stray closing lists",
       R"(</UL></UL><LI><OBJECT type="text/sitemap"><param name="Name" value="A"></OBJECT></UL>)",
       "A"},
      {"an unclosed object at the end still counts",
       R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="A"><param name="Local" value="a.html")",
       "A(a.html)"},
      {"an unclosed quote runs to the end",
       R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="A></OBJECT>)",
       "A></OBJECT>"},
      {"no entries", "<html><body><p>Hello</p></body></html>", ""},
      {"not text at all", std::string("\0\xff<\x01>\0<<>>", 10), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(ParseContents(c.Text)), c.Expected) << c.Name;

  EXPECT_LE(Depth(ParseContents(deep)), 32u);
  // Kept in a variable because Flatten() stores pointers into it. The count proves that limiting
  // the depth drops no entry.
  const std::vector<ChmContentsEntry> deepTree = ParseContents(deep);
  std::vector<const ChmContentsEntry*> all;
  Flatten(deepTree, all);
  EXPECT_EQ(all.size(), 1000u) << "entries beyond the depth limit are kept, one level up";
}

// The result has one leading slash and forward slashes, without anchor, query or the container
// before "::". So "ms-its:help.chm::/page.html#a" loses its front and "#a" and leaves
// "/page.html". An anchor alone names no page and gives "", which leaves the caller to supply the
// current one.
TEST(ChmObjectPathOf, Cases) {
  const struct {
    const char* Target;
    const char* Expected;
  } cases[] = {
      {"page.html", "/page.html"},
      {"/page.html", "/page.html"},
      {"page.html#anchor", "/page.html"},
      {"sub/page.html?x=1", "/sub/page.html"},
      {"sub\\page.html", "/sub/page.html"},
      {"ms-its:help.chm::/page.html#a", "/page.html"},
      {"mk:@MSITStore:C:\\help.chm::/sub/page.html", "/sub/page.html"},
      {"#anchor", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectPathOf(c.Target), c.Expected) << c.Target;
}

}  // namespace
