// The Windows entry of the loader's window program: the form's window and its message loop.
#include <windows.h>

#include "MainWindow.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int showCommand) {
  MainWindow window;
  if (!window.Create(instance)) return 1;
  ::ShowWindow(window.Handle(), showCommand);
  ::UpdateWindow(window.Handle());

  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
