#pragma once
// What the main window needs of a help system: prepare a compiled help file, show its default
// topic, close every help window it opened.

#include <string>

class HelpProvider {
 public:
  virtual ~HelpProvider() = default;
  // Prepares help for the file at `path`. Returns false when it cannot be shown (the file is not
  // a readable help file, or no viewer is available); nothing is then kept open.
  virtual bool Initialize(const std::string& path) = 0;
  // Shows the file's default topic in a help window.
  virtual void DisplayTopic() = 0;
  // Closes every help window that DisplayTopic opened.
  virtual void CloseAll() = 0;
};
