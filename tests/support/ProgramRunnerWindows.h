#pragma once
// The Windows flavour of ProgramRunner.h: the program started by CreateProcess with standard
// output and error on pipes, each read on a thread of its own so that neither fills up. Include
// ProgramRunner.h, not this.

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

// Names and arguments are 8-bit text in the system's ANSI code page.
inline std::wstring WideOfAnsi(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

// The path of program `name` beside this test program.
inline std::string ProgramBeside(const std::string& name) {
  char path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string self(path, length);
  return self.substr(0, self.find_last_of("\\/") + 1) + name;
}

// The command line of `program` with `arguments`, each quoted.
inline std::wstring CommandLine(const std::wstring& program,
                                const std::vector<std::wstring>& arguments) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::wstring& argument : arguments) line += L" \"" + argument + L"\"";
  return line;
}

namespace program_runner_detail {

// Everything one pipe brings, read on a thread of its own.
class PipeReader {
 public:
  PipeReader() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ::CreatePipe(&Read, &Write, &inherit, 0);
    ::SetHandleInformation(Read, HANDLE_FLAG_INHERIT, 0);
  }
  ~PipeReader() {
    CloseWriteEnd();
    if (Reader.joinable()) Reader.join();
    ::CloseHandle(Read);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  HANDLE WriteEnd() const { return Write; }
  // The child has its copy: ours goes, so the pipe ends when the child does.
  void Start() {
    CloseWriteEnd();
    Reader = std::thread([this] {
      char buffer[4096];
      DWORD count = 0;
      while (::ReadFile(Read, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        Text.append(buffer, count);
      }
    });
  }
  std::string Finish() {
    if (Reader.joinable()) Reader.join();
    return Text;
  }

 private:
  void CloseWriteEnd() {
    if (Write != nullptr) ::CloseHandle(Write);
    Write = nullptr;
  }
  HANDLE Read = nullptr;
  HANDLE Write = nullptr;
  std::thread Reader;
  std::string Text;
};

}  // namespace program_runner_detail

// Runs the program to its end (at most `limitMs`), with no console window.
inline ProgramRun RunProgram(const ProgramStart& start, int limitMs = 60000) {
  using program_runner_detail::PipeReader;
  PipeReader out;
  PipeReader err;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out.WriteEnd();
  startup.hStdError = err.WriteEnd();
  PROCESS_INFORMATION process{};
  std::vector<std::wstring> arguments;
  for (const std::string& argument : start.Arguments) arguments.push_back(WideOfAnsi(argument));
  std::wstring line = CommandLine(WideOfAnsi(start.Program), arguments);
  const std::wstring folder = WideOfAnsi(start.Folder);
  ProgramRun run;
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    run.Err = "cannot start: " + std::to_string(::GetLastError());
    return run;
  }
  out.Start();
  err.Start();
  if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limitMs)) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    run.Code = static_cast<int>(code);
  } else {
    ::TerminateProcess(process.hProcess, 99);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    run.Err = "did not end\n";
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  run.Out = out.Finish();
  run.Err += err.Finish();
  return run;
}
