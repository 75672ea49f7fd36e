// HTML Help as the window uses it: found through the registry, loaded at run time, the help file
// opened in a help window and closed again.
#include "gui/windows/HtmlHelpProvider.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "tests/gui/windows/WindowDriver.h"

namespace {

// The help file the build puts beside the programs, this one included.
std::string HelpFileBesideThisProgram() {
  char path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string self(path, length);
  return self.substr(0, self.find_last_of("\\/") + 1) + "application-loader.chm";
}

// A class key of the test's own under HKEY_CLASSES_ROOT, whose InprocServer32 default value
// names `library`; removed with the object. (Wine does not show the user's Software\Classes
// there, so the key goes to the machine's; under Windows that needs an administrator.)
class TestClassKey {
 public:
  static constexpr const char* Key = "CLSID\\{6d1b0f5e-3c1a-4f7e-9e21-5a0c2f7b9d40}";

  explicit TestClassKey(const std::string& library) {
    const std::string path = std::string(Key) + "\\InprocServer32";
    HKEY key = nullptr;
    Created = ::RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &key, nullptr) == ERROR_SUCCESS;
    if (!Created) return;
    ::RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                     static_cast<DWORD>(library.size() + 1));
    ::RegCloseKey(key);
  }
  ~TestClassKey() { ::RegDeleteTreeA(HKEY_CLASSES_ROOT, Key); }
  TestClassKey(const TestClassKey&) = delete;
  TestClassKey& operator=(const TestClassKey&) = delete;

  static std::string InprocServer() { return std::string(Key) + "\\InprocServer32"; }
  bool Created = false;
};

TEST(HtmlHelpProviderTest, FindsTheLibraryThroughTheRegistryOrNotAtAll) {
  const std::string helpFile = HelpFileBesideThisProgram();
  ASSERT_TRUE(std::filesystem::exists(helpFile)) << helpFile;

  {
    SCOPED_TRACE("no such key: nothing is loaded, hhctrl.ocx is not tried");
    HtmlHelpProvider help("CLSID\\{00000000-0000-0000-0000-00000000dead}\\InprocServer32");
    EXPECT_FALSE(help.Initialize(helpFile));
    EXPECT_FALSE(help.Loaded());
  }
  {
    SCOPED_TRACE("a library that does not load: hhctrl.ocx by name instead");
    TestClassKey key("C:\\nowhere\\no-such-help.ocx");
    ASSERT_TRUE(key.Created);
    HtmlHelpProvider help(TestClassKey::InprocServer());
    EXPECT_TRUE(help.Initialize(helpFile));
    EXPECT_TRUE(help.Loaded());
    help.CloseAll();
    EXPECT_FALSE(help.Loaded());
  }
  {
    SCOPED_TRACE("a library without HtmlHelpA: unloaded again");
    ASSERT_EQ(::GetModuleHandleA("hid.dll"), nullptr);
    TestClassKey key("hid.dll");
    ASSERT_TRUE(key.Created);
    HtmlHelpProvider help(TestClassKey::InprocServer());
    EXPECT_FALSE(help.Initialize(helpFile));
    EXPECT_FALSE(help.Loaded());
    EXPECT_EQ(::GetModuleHandleA("hid.dll"), nullptr);
  }
}

TEST(HtmlHelpProviderTest, OpensTheHelpFileAndClosesItsWindows) {
  const DWORD self = ::GetCurrentProcessId();
  HtmlHelpProvider help;
  ASSERT_TRUE(help.Initialize(HelpFileBesideThisProgram()));
  EXPECT_TRUE(driver::TopWindows(self, L"HH Parent").empty());
  help.DisplayTopic();
  EXPECT_EQ(driver::TopWindows(self, L"HH Parent").size(), 1u);
  help.CloseAll();
  EXPECT_TRUE(driver::TopWindows(self, L"HH Parent").empty());
  EXPECT_FALSE(help.Loaded());
  // Nothing to show any more.
  help.DisplayTopic();
  EXPECT_TRUE(driver::TopWindows(self, L"HH Parent").empty());
}

}  // namespace
