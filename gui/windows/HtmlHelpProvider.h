#pragma once
// Help on Windows: HTML Help, the help file's own viewer. The HTML Help control is found through
// the registry and loaded at run time, so nothing of it is linked; its HtmlHelpA entry opens
// the file beside the program at its default topic.

#include <windows.h>

#include <string>

#include "core/form/HelpProvider.h"

class HtmlHelpProvider : public HelpProvider {
 public:
  // The HTML Help control's class under HKEY_CLASSES_ROOT; its InprocServer32 default value
  // names the library.
  static constexpr const char* ControlClassKey =
      "CLSID\\{adb880a6-d8ff-11cf-9377-00aa003b7a11}\\InprocServer32";

  // `classKey`: where to look the library up (tests name keys of their own).
  explicit HtmlHelpProvider(std::string classKey = ControlClassKey);
  // Ends HTML Help as CloseAll does, if that has not been done.
  ~HtmlHelpProvider() override;
  HtmlHelpProvider(const HtmlHelpProvider&) = delete;
  HtmlHelpProvider& operator=(const HtmlHelpProvider&) = delete;

  // The window help windows belong to. Null (the default): none.
  void SetOwner(HWND owner) { Owner = owner; }

  // Loads HTML Help and initialises it for `path`. False, with nothing loaded, when the registry
  // key cannot be opened or read, neither the library it names nor "hhctrl.ocx" loads, or the
  // library has no HtmlHelpA.
  bool Initialize(const std::string& path) override;
  // Opens the file at its default topic, owned by the owner window. Nothing before Initialize.
  void DisplayTopic() override;
  // Closes every help window opened, ends HTML Help and unloads it.
  void CloseAll() override;
  // HTML Help runs on our thread: the message loop gives it each message first, so that keys
  // work in its windows. True when HTML Help took the message.
  bool PreTranslateMessage(MSG& message);

  bool Loaded() const { return Library != nullptr; }

 private:
  using HtmlHelpFunction = HWND(WINAPI*)(HWND, LPCSTR, UINT, DWORD_PTR);
  bool LoadHtmlHelp();

  std::string ClassKey;
  std::string FileName;
  HWND Owner = nullptr;
  HMODULE Library = nullptr;
  HtmlHelpFunction HtmlHelp = nullptr;
  DWORD Cookie = 0;
};
