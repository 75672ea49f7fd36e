/*
 * Shows a help file through the HTML Help library, which is loaded at run time and found through a
 * registry key. Initialize loads it and opens a session, DisplayTopic and PreTranslateMessage use
 * that session, and CloseAll ends it and unloads the library. Library and HtmlHelp are set and
 * cleared together, so a check of either one covers both.
 */
#include "gui/windows/HtmlHelpProvider.h"

#include <utility>

namespace {
// The HTML Help commands used, by their published numbers (htmlhelp.h is not needed).
constexpr UINT HhDisplayTopic = 0x0000;
constexpr UINT HhPretranslateMessage = 0x00FD;
constexpr UINT HhCloseAll = 0x0012;
constexpr UINT HhInitialize = 0x001C;
constexpr UINT HhUninitialize = 0x001D;

constexpr const char* HtmlHelpLibraryName = "hhctrl.ocx";
}  // namespace

HtmlHelpProvider::HtmlHelpProvider(std::string classKey) : ClassKey(std::move(classKey)) {}

HtmlHelpProvider::~HtmlHelpProvider() {
  CloseAll();
}

bool HtmlHelpProvider::LoadHtmlHelp() {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_CLASSES_ROOT, ClassKey.c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  char value[256] = {};
  DWORD size = sizeof value - 1;  // room for the terminating zero the value may lack
  bool loaded = false;
  // The empty name reads the key's default value, taken as the library's path. If that does not
  // load, the plain library name is tried; without a readable value there is no second attempt.
  if (::RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) ==
      ERROR_SUCCESS) {
    Library = ::LoadLibraryA(value);
    if (Library == nullptr) Library = ::LoadLibraryA(HtmlHelpLibraryName);
    if (Library != nullptr) {
      // The entry's real type is HtmlHelpFunction; GetProcAddress hands every entry over as
      // one type.
      HtmlHelp = reinterpret_cast<HtmlHelpFunction>(
          reinterpret_cast<void*>(::GetProcAddress(Library, "HtmlHelpA")));
      loaded = HtmlHelp != nullptr;
      if (!loaded) {
        ::FreeLibrary(Library);
        Library = nullptr;
      }
    }
  }
  ::RegCloseKey(key);
  return loaded;
}

bool HtmlHelpProvider::Initialize(const std::string& path) {
  // Ends an earlier session first, as loading again would overwrite its library handle and cookie.
  CloseAll();
  if (!LoadHtmlHelp()) return false;
  FileName = path;
  // HTML Help writes a cookie here that CloseAll must hand back. The path is only stored, so a
  // true result says nothing about the help file itself.
  HtmlHelp(nullptr, nullptr, HhInitialize, reinterpret_cast<DWORD_PTR>(&Cookie));
  return true;
}

void HtmlHelpProvider::DisplayTopic() {
  if (HtmlHelp == nullptr) return;
  HtmlHelp(Owner, FileName.c_str(), HhDisplayTopic, 0);
}

void HtmlHelpProvider::CloseAll() {
  if (Library == nullptr) return;
  // The order matters: windows close first, then the session ends with its cookie, and only then
  // is the library freed, because HtmlHelp points into its code.
  HtmlHelp(nullptr, nullptr, HhCloseAll, 0);
  HtmlHelp(nullptr, nullptr, HhUninitialize, Cookie);
  ::FreeLibrary(Library);
  Library = nullptr;
  HtmlHelp = nullptr;
  Cookie = 0;
}

bool HtmlHelpProvider::PreTranslateMessage(MSG& message) {
  if (HtmlHelp == nullptr) return false;
  // True means HTML Help has handled the message, so the caller should not translate or dispatch
  // it again.
  return HtmlHelp(nullptr, nullptr, HhPretranslateMessage, reinterpret_cast<DWORD_PTR>(&message)) !=
         nullptr;
}
