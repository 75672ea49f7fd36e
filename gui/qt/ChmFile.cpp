/*
 * Reads compiled HTML help archives through chmlib and turns their contents file into a tree of
 * entries. Open has to succeed first: it checks that the compressed section fits in the file, then
 * reads the system records, and every later lookup depends on the handle and names it leaves
 * behind. DefaultTopic and ContentsPath prefer the names from those records and fall back to
 * searching the archive. Contents passes the contents file to ParseContents, a tolerant tag
 * scanner that needs no open archive. Failures show up as false or as empty results.
 */
#include "gui/qt/ChmFile.h"

#include <chm_lib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace {

// A help page is a few kilobytes; a damaged directory entry may claim gigabytes.
constexpr LONGUINT64 MaxObjectBytes = LONGUINT64{64} << 20;
// Also the most that a single read adds to the buffer before chmlib has to deliver the bytes.
constexpr LONGINT64 ReadChunkBytes = LONGINT64{64} * 1024;
// Deeper nesting adds nothing to a contents tree and would let a hostile file exhaust the stack
// of whoever walks the tree recursively.
constexpr size_t MaxContentsDepth = 32;

// Record codes of the /#SYSTEM object.
constexpr uint64_t ScContentsFile = 0;
constexpr uint64_t ScDefaultTopic = 2;
constexpr uint64_t ScTitle = 3;

// The little-endian number of `width` bytes at `offset`; the caller has checked the bounds.
uint64_t ReadLittle(std::string_view bytes, size_t offset, size_t width) {
  // Goes from the last byte to the first, so the bytes 34 12 give 0x1234. The cast to uint8_t
  // keeps bytes from 0x80 up from being sign-extended into the higher bits.
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return Lower(a) == Lower(b);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Zero, surrogates and values above 0x10FFFF become U+FFFD, so the output stays valid UTF-8
// without embedded NULs. As an example, 0xA0 takes the two-byte form: 0xC0 | 2 and 0x80 | 0x20,
// giving C2 A0.
void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint == 0 || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    codePoint = 0xFFFD;
  }
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | codePoint >> 6);
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | codePoint >> 12);
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | codePoint >> 18);
    out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Decodes the character references that contents files use; anything else is kept as written.
std::string DecodeEntities(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t amp = text.find('&', pos);
    const size_t semi = amp == std::string_view::npos ? amp : text.find(';', amp);
    // No semicolon within ten characters means this '&' is plain text: it is copied and the scan
    // resumes just after it, so a later reference is still found. In "R&D &lt;" the first '&' is
    // kept and "&lt;" is decoded. With no '&' left, the rest is copied in one go.
    if (semi == std::string_view::npos || semi - amp > 10) {
      const size_t stop = amp == std::string_view::npos ? text.size() : amp + 1;
      out += text.substr(pos, stop - pos);
      pos = stop;
      continue;
    }
    out += text.substr(pos, amp - pos);
    const std::string name = Lower(text.substr(amp + 1, semi - amp - 1));
    bool known = true;
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "nbsp") {
      AppendUtf8(out, 0xA0);
    } else if (name.size() > 1 && name[0] == '#') {
      // The name is already lower case, so "&#X41;" is read as hex too.
      const bool hex = name[1] == 'x';
      const std::string digits = name.substr(hex ? 2 : 1);
      uint32_t value = 0;
      // Seven digits are enough for the highest code point, 1114111 in decimal, and at most
      // 0xFFFFFFF in hex, so value can't overflow 32 bits. "#x41" gives 4 * 16 + 1 = 65, the
      // letter A.
      known = !digits.empty() && digits.size() <= 7;
      for (char c : digits) {
        if (!known) break;
        if (std::isdigit(static_cast<unsigned char>(c))) {
          value = value * (hex ? 16 : 10) + static_cast<uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          value = value * 16 + static_cast<uint32_t>(c - 'a' + 10);
        } else {
          known = false;
        }
      }
      if (known) AppendUtf8(out, value);
    } else {
      known = false;
    }
    if (!known) out += text.substr(amp, semi - amp + 1);
    pos = semi + 1;
  }
  return out;
}

// One tag as ReadTag delivers it, with the entities in its attribute values already decoded.
struct Tag {
  std::string Name;  // lower case; "/ul" for a closing tag
  std::vector<std::pair<std::string, std::string>> Attributes;  // names lower case

  // The first attribute of that name wins. A missing attribute and an empty one both give an empty
  // string. The name must be passed in lower case, as the keys are stored that way.
  std::string Attribute(std::string_view name) const {
    for (const auto& [key, value] : Attributes) {
      if (key == name) return value;
    }
    return {};
  }
};

// Reads the tag that starts at text[pos] == '<' and moves pos past it. A quoted value may hold
// '>'; an unclosed quote or tag runs to the end of the text.
Tag ReadTag(std::string_view text, size_t& pos) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  Tag tag;
  size_t at = pos + 1;
  const size_t nameStart = at;
  while (at < text.size() && !isSpace(text[at]) && text[at] != '>') ++at;
  tag.Name = Lower(text.substr(nameStart, at - nameStart));
  while (at < text.size() && text[at] != '>') {
    // A slash between attributes is skipped, which covers "<br />". What remains starts either a
    // key or a bare '=', and both are consumed below, so each round moves forward.
    if (isSpace(text[at]) || text[at] == '/') {
      ++at;
      continue;
    }
    const size_t keyStart = at;
    while (at < text.size() && !isSpace(text[at]) && text[at] != '=' && text[at] != '>') ++at;
    std::string key = Lower(text.substr(keyStart, at - keyStart));
    while (at < text.size() && isSpace(text[at])) ++at;
    std::string value;
    if (at < text.size() && text[at] == '=') {
      ++at;
      while (at < text.size() && isSpace(text[at])) ++at;
      if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        const char quote = text[at++];
        // find returns npos, the largest size_t, when the quote is never closed; min turns that
        // into the end of the text.
        const size_t close = std::min(text.find(quote, at), text.size());
        value = DecodeEntities(text.substr(at, close - at));
        at = std::min(close + 1, text.size());
      } else {
        const size_t valueStart = at;
        while (at < text.size() && !isSpace(text[at]) && text[at] != '>') ++at;
        value = DecodeEntities(text.substr(valueStart, at - valueStart));
      }
    }
    tag.Attributes.emplace_back(std::move(key), std::move(value));
  }
  // Steps over the '>', or stays at the end when the tag was never closed.
  pos = std::min(at + 1, text.size());
  return tag;
}

// Depth first, with an entry before its children, which is the order a reader sees in an expanded
// tree. The pointer leads into the caller's vector and is valid only as long as that vector is
// unchanged.
const ChmContentsEntry* FirstWithTarget(const std::vector<ChmContentsEntry>& entries) {
  for (const ChmContentsEntry& entry : entries) {
    if (!entry.Local.empty()) return &entry;
    if (const ChmContentsEntry* inner = FirstWithTarget(entry.Children)) return inner;
  }
  return nullptr;
}

}  // namespace

ChmFile::~ChmFile() {
  Close();
}

// A failed call leaves the object closed, since the previous archive is dropped first. The section
// check has to precede ReadSystemRecords, because ReadObject refuses compressed objects until
// CompressedIntact is set.
bool ChmFile::Open(const std::string& path) {
  Close();
  // chmlib would take a directory or a device node for an empty archive, or block on a FIFO.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  Handle = chm_open(path.c_str());
  if (Handle == nullptr) return false;
  CheckCompressedSection(path, static_cast<uint64_t>(info.st_size));
  ReadSystemRecords();
  return true;
}

// Compares the end of the compressed section with the real file size, so a truncated archive is
// noticed before anything is decompressed. Each early return leaves CompressedIntact false;
// uncompressed objects stay readable then.
void ChmFile::CheckCompressedSection(const std::string& path, uint64_t fileSize) {
  // The section's data start where the header says (version 3), or right after the directory.
  std::string header(0x60, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  header.resize(static_cast<size_t>(in.gcount()));
  // Both fields that give the directory's offset and length end at 0x58; the explicit data offset
  // needs eight bytes more.
  if (header.size() < 0x58) return;
  const uint64_t version = ReadLittle(header, 0x04, 4);
  uint64_t dataOffset = ReadLittle(header, 0x48, 8) + ReadLittle(header, 0x50, 8);
  if (version >= 3 && header.size() >= 0x60) dataOffset = ReadLittle(header, 0x58, 8);

  chmUnitInfo content{};
  if (chm_resolve_object(Handle, "::DataSpace/Storage/MSCompressed/Content", &content) !=
      CHM_RESOLVE_SUCCESS) {
    return;
  }
  // With data at 0x1000, a start of 0x20 and a length of 0x3000, the section ends at 0x4020, so a
  // file of 0x4000 bytes is rejected. An end below dataOffset means the sum wrapped around.
  const uint64_t end = dataOffset + content.start + content.length;
  CompressedIntact = end >= dataOffset && end <= fileSize;
}

// Can be called repeatedly, and also resets the names, so nothing from one archive shows up in the
// next.
void ChmFile::Close() {
  if (Handle != nullptr) chm_close(Handle);
  Handle = nullptr;
  CompressedIntact = false;
  TitleText.clear();
  NamedDefaultTopic.clear();
  NamedContentsFile.clear();
}

// Returns the whole object or nothing: a short read discards what was already gathered. An empty
// result can therefore also mean an object of length zero.
std::string ChmFile::ReadObject(std::string_view objectPath) const {
  if (Handle == nullptr || objectPath.empty()) return {};
  chmUnitInfo unit{};
  // chmlib takes a NUL-terminated string, which a string_view doesn't guarantee.
  const std::string path(objectPath);
  if (chm_resolve_object(Handle, path.c_str(), &unit) != CHM_RESOLVE_SUCCESS) return {};
  if (unit.length > MaxObjectBytes) return {};
  if (unit.space == CHM_COMPRESSED && !CompressedIntact) return {};
  // Read in pieces so that a length the data does not back never becomes one large allocation.
  std::string bytes;
  // An object of 150000 bytes is read as 65536, 65536 and 18928.
  while (bytes.size() < unit.length) {
    const LONGINT64 want =
        std::min<LONGINT64>(ReadChunkBytes, static_cast<LONGINT64>(unit.length - bytes.size()));
    const size_t done = bytes.size();
    bytes.resize(done + static_cast<size_t>(want));
    const LONGINT64 got = chm_retrieve_object(
        Handle, &unit, reinterpret_cast<unsigned char*>(bytes.data() + done), done, want);
    if (got != want) return {};
  }
  return bytes;
}

bool ChmFile::HasObject(std::string_view objectPath) const {
  if (Handle == nullptr || objectPath.empty()) return false;
  chmUnitInfo unit{};
  const std::string path(objectPath);
  // A directory ("/", "/images/") resolves too, but is not something to show.
  return chm_resolve_object(Handle, path.c_str(), &unit) == CHM_RESOLVE_SUCCESS &&
         !path.ends_with('/');
}

std::vector<std::string> ChmFile::ListObjects() const {
  std::vector<std::string> paths;
  if (Handle == nullptr) return paths;
  // The lambda captures nothing so that it converts to the C callback; the vector travels through
  // the context pointer instead.
  auto collect = [](chmFile*, chmUnitInfo* unit, void* context) -> int {
    static_cast<std::vector<std::string>*>(context)->emplace_back(unit->path);
    return CHM_ENUMERATOR_CONTINUE;
  };
  chm_enumerate(Handle, CHM_ENUMERATE_NORMAL | CHM_ENUMERATE_FILES, collect, &paths);
  return paths;
}

void ChmFile::ReadSystemRecords() {
  // A 4-byte version, then records of a 2-byte code, a 2-byte length and the data; strings
  // end at their first NUL.
  const std::string system = ReadObject("/#SYSTEM");
  // An absent or unreadable object gives an empty string, so the loop doesn't run and the names
  // stay empty.
  size_t pos = 4;
  while (pos + 4 <= system.size()) {
    const uint64_t code = ReadLittle(system, pos, 2);
    const uint64_t length = ReadLittle(system, pos + 2, 2);
    pos += 4;
    // pos is at most system.size() here, so the subtraction can't wrap. A record that claims more
    // than remains ends the reading, but the records before it are kept.
    if (length > system.size() - pos) break;
    std::string_view data(system.data() + pos, static_cast<size_t>(length));
    // Without a NUL, find gives npos and the whole record is taken.
    data = data.substr(0, data.find('\0'));
    if (code == ScContentsFile) NamedContentsFile = data;
    if (code == ScDefaultTopic) NamedDefaultTopic = data;
    if (code == ScTitle) TitleText = data;
    pos += static_cast<size_t>(length);
  }
}

// The topic named in the system records wins if it exists. Otherwise only the first contents entry
// with a target is tried; if that object is missing, the result is empty. The fallback reads and
// parses the contents again on every call.
std::string ChmFile::DefaultTopic() const {
  std::string named = ObjectPathOf(NamedDefaultTopic);
  if (HasObject(named)) return named;
  const std::vector<ChmContentsEntry> contents = Contents();
  const ChmContentsEntry* first = FirstWithTarget(contents);
  if (first != nullptr && HasObject(ObjectPathOf(first->Local))) return ObjectPathOf(first->Local);
  return {};
}

// When the named file is missing, takes the first .hhc object in enumeration order.
std::string ChmFile::ContentsPath() const {
  std::string named = ObjectPathOf(NamedContentsFile);
  if (HasObject(named)) return named;
  for (const std::string& path : ListObjects()) {
    if (EndsWithIgnoreCase(path, ".hhc")) return path;
  }
  return {};
}

std::vector<ChmContentsEntry> ChmFile::Contents() const {
  return ParseContents(ReadObject(ContentsPath()));
}

// Builds the tree from <UL> nesting and sitemap objects. After entry A, a <UL> opens A's Children,
// so the next entry B lands below A until </UL> returns to A's own list. Unclosed lists and
// objects are tolerated, and other tags are ignored.
std::vector<ChmContentsEntry> ParseContents(std::string_view text) {
  std::vector<ChmContentsEntry> root;
  // The lists that <UL> opened, innermost last. Only the innermost list grows, so pointers to
  // the outer ones stay valid.
  std::vector<std::vector<ChmContentsEntry>*> levels;
  size_t flattened = 0;  // <UL>s beyond the depth limit, closed again before the limit's own
  bool inEntry = false;
  ChmContentsEntry entry;

  // Called at each tag that can end an entry, so a missing </object> doesn't lose it. It must run
  // before levels changes, or the entry would land in the wrong list.
  auto finishEntry = [&] {
    if (!inEntry) return;
    inEntry = false;
    if (entry.Name.empty() && entry.Local.empty()) return;
    (levels.empty() ? root : *levels.back()).push_back(std::move(entry));
    entry = {};
  };

  size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    if (text.substr(pos, 4) == "<!--") {
      const size_t end = text.find("-->", pos + 4);
      // An unclosed comment hides the rest of the text; entries found before it are still
      // returned.
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    const Tag tag = ReadTag(text, pos);
    if (tag.Name == "ul") {
      finishEntry();
      if (levels.empty()) {
        // A further top-level <UL> after the first was closed continues the same root list.
        levels.push_back(&root);
      } else if (levels.size() >= MaxContentsDepth || levels.back()->empty()) {
        // An empty list has no entry to hang children on, so such a <UL> adds no level and its
        // entries join the current list. Counting it lets its </UL> be matched without popping a
        // real level.
        ++flattened;
      } else {
        levels.push_back(&levels.back()->back().Children);
      }
    } else if (tag.Name == "/ul") {
      finishEntry();
      if (flattened > 0) {
        --flattened;
      } else if (!levels.empty()) {
        levels.pop_back();
      }
    } else if (tag.Name == "object") {
      finishEntry();
      // Objects of another type leave inEntry false, so their params are ignored.
      inEntry = EqualsIgnoreCase(tag.Attribute("type"), "text/sitemap");
    } else if (tag.Name == "/object") {
      finishEntry();
    } else if (tag.Name == "param" && inEntry) {
      const std::string name = Lower(tag.Attribute("name"));
      // An index keyword may carry several Name/Local pairs; the first of each is the one shown.
      if (name == "name" && entry.Name.empty()) entry.Name = tag.Attribute("value");
      if (name == "local" && entry.Local.empty()) entry.Local = tag.Attribute("value");
    }
  }
  finishEntry();
  return root;
}

// Reduces a link to the form chmlib looks up: a leading slash, forward slashes, no store prefix,
// fragment or query. "help.chm::\html\intro.htm#top" becomes "/html/intro.htm". A target that is
// only a fragment gives an empty string, which HasObject and ReadObject treat as not found.
std::string ObjectPathOf(std::string_view target) {
  const size_t storeEnd = target.rfind("::");
  if (storeEnd != std::string_view::npos) target.remove_prefix(storeEnd + 2);
  target = target.substr(0, target.find_first_of("#?"));
  if (target.empty()) return {};
  std::string path(target);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}
