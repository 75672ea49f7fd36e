#pragma once
// Help without HTML Help: the compiled help file is read with chmlib and shown in our own
// window, a contents tree beside a browser that takes pages, pictures and the stylesheet from
// the file.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "core/form/HelpProvider.h"

class ChmFile;

class ChmHelpProvider : public HelpProvider {
 public:
  ChmHelpProvider();
  // Closes the help window, if one is open.
  ~ChmHelpProvider() override;
  ChmHelpProvider(const ChmHelpProvider&) = delete;
  ChmHelpProvider& operator=(const ChmHelpProvider&) = delete;

  // Opens the file at `path`. Returns false, keeping nothing, when it is not a readable CHM or
  // has neither a default topic nor contents. Windows of a file opened before are closed.
  bool Initialize(const std::string& path) override;
  // Opens the help window at the default topic; when it is already open, brings it to the
  // front where the user left it. Does nothing before a successful Initialize.
  void DisplayTopic() override;
  // Closes the help window, if one is open.
  void CloseAll() override;

  // The objectNames of the help window and its parts, for whoever needs to find them.
  static constexpr const char* WindowName = "HelpWindow";
  static constexpr const char* ContentsName = "HelpContents";
  static constexpr const char* BrowserName = "HelpBrowser";
  static constexpr const char* BackName = "HelpBack";
  static constexpr const char* ForwardName = "HelpForward";
  static constexpr const char* HomeName = "HelpHome";

 private:
  std::shared_ptr<const ChmFile> File;
  QPointer<QWidget> Window;
};
