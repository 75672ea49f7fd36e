#pragma once
// Read access to a compiled HTML Help (.chm) file through chmlib: its objects, its title and
// default topic, and its contents tree.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct chmFile;

// One entry of a contents tree: the name shown, and the target it opens as written in the
// contents file ("page.html", "page.html#anchor"; empty for a heading without a page).
struct ChmContentsEntry {
  std::string Name;
  std::string Local;
  std::vector<ChmContentsEntry> Children;
};

class ChmFile {
 public:
  ChmFile() = default;
  ~ChmFile();
  ChmFile(const ChmFile&) = delete;
  ChmFile& operator=(const ChmFile&) = delete;

  // Opens the file at `path`, closing the one open before. Returns false, with nothing open,
  // when the file is missing, unreadable or not a CHM.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return Handle != nullptr; }

  // The bytes of the object at `objectPath` ("/page.html"). Empty when no file is open or the
  // object is missing, damaged or implausibly large.
  std::string ReadObject(std::string_view objectPath) const;
  bool HasObject(std::string_view objectPath) const;
  // Paths of the file's own objects (pages, pictures, stylesheets, contents), in stored order;
  // chmlib's internal objects ("/#SYSTEM", "::DataSpace/...") are left out.
  std::vector<std::string> ListObjects() const;

  // The title (the project's Title=); empty when the file has none.
  std::string Title() const { return TitleText; }
  // The object path of the page to show first: the default topic the file names, when it is
  // there, else the first page of the contents that is there. Empty when there is neither.
  std::string DefaultTopic() const;
  // The object path of the contents file: the one the file names, else the first .hhc object.
  // Empty when there is none.
  std::string ContentsPath() const;
  // The contents tree; empty when there is no contents file or it holds no entries.
  std::vector<ChmContentsEntry> Contents() const;

 private:
  void ReadSystemRecords();
  void CheckCompressedSection(const std::string& path, uint64_t fileSize);

  chmFile* Handle = nullptr;
  // False when the file ends before its compressed section does: chmlib would hand out zeros
  // for the missing part.
  bool CompressedIntact = false;
  std::string TitleText;
  std::string NamedDefaultTopic;
  std::string NamedContentsFile;
};

// Parses the sitemap form of a contents (.hhc) or index (.hhk) file into a tree. Tolerates any
// text: what is not a sitemap entry is skipped, and nesting deeper than a limit is flattened.
std::vector<ChmContentsEntry> ParseContents(std::string_view text);

// The object path that a link target or contents entry names: "sub/page.html#x" gives
// "/sub/page.html"; a "ms-its:other.chm::/page.html" form gives "/page.html". Empty for an
// empty target.
std::string ObjectPathOf(std::string_view target);
