#include "core/run/SerialCounter.h"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>

#include <io.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "core/image/FolderSync.h"
#include "core/run/FilePlan.h"
#include "core/run/SerialNumber.h"

namespace {

// More than any number's digits and a line end: a longer file holds something else.
constexpr size_t MostCounterBytes = 64;
// How much of a counter that holds something else a message shows.
constexpr size_t ShownBytes = 24;

#if defined(_WIN32)
std::string ErrnoText(int error) {
  std::array<char, 128> text{};
  ::strerror_s(text.data(), text.size(), error);
  return text.data();
}

std::string LastErrorText() {
  std::array<char, 256> text{};
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       ::GetLastError(), 0, text.data(), static_cast<DWORD>(text.size()), nullptr);
  std::string message(text.data(), length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

constexpr int ReadFlags = O_RDONLY | O_BINARY;
constexpr int WriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_BINARY;

int SyncFile(int fd) {
  return ::_commit(fd);
}

// The temporary file takes the counter's place in one step; a power cut leaves one of the two.
std::string Replace(const std::string& from, const std::string& to) {
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return LastErrorText();
}

// An exclusive lock on the whole lock file while it lives.
class CounterLock {
 public:
  explicit CounterLock(const std::string& path) {
    File = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) {
      Failure = LastErrorText();
      return;
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      Failure = LastErrorText();
      ::CloseHandle(File);
      File = INVALID_HANDLE_VALUE;
    }
  }
  ~CounterLock() {
    if (File == INVALID_HANDLE_VALUE) return;
    OVERLAPPED whole{};
    ::UnlockFileEx(File, 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(File);
  }
  CounterLock(const CounterLock&) = delete;
  CounterLock& operator=(const CounterLock&) = delete;

  // Empty when the lock is held.
  const std::string& Error() const { return Failure; }

 private:
  HANDLE File = INVALID_HANDLE_VALUE;
  std::string Failure;
};
#else
std::string ErrnoText(int error) {
  std::array<char, 128> text{};
  // The GNU strerror_r returns the text, which need not be in our buffer.
  return strerror_r(error, text.data(), text.size());
}

// Not blocking: a FIFO in the counter's place is opened, and refused, at once.
constexpr int ReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int WriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;

int SyncFile(int fd) {
  return ::fsync(fd);
}

// The rename takes the temporary file's place in one step; the folder is synced so that the new
// name is on the disk too.
std::string Replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoText(errno);
  const int error = SyncFolderOf(to);
  return error == 0 ? std::string() : ErrnoText(error);
}

// A flock on the lock file while it lives. Each one opens the file anew, so two threads of one
// run exclude each other as two loaders do.
class CounterLock {
 public:
  explicit CounterLock(const std::string& path) {
    Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (Fd < 0) {
      Failure = ErrnoText(errno);
      return;
    }
    int result = 0;
    while ((result = ::flock(Fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
      Failure = ErrnoText(errno);
      ::close(Fd);
      Fd = -1;
    }
  }
  ~CounterLock() {
    if (Fd < 0) return;
    ::flock(Fd, LOCK_UN);
    ::close(Fd);
  }
  CounterLock(const CounterLock&) = delete;
  CounterLock& operator=(const CounterLock&) = delete;

  // Empty when the lock is held.
  const std::string& Error() const { return Failure; }

 private:
  int Fd = -1;
  std::string Failure;
};
#endif

// The file the counter's name leads to: a symbolic link stays, its target is replaced.
std::string FinalPath(const std::string& path) {
  return IdentityOf(path).FinalName.value_or(path);
}

std::string LockPath(const std::string& path) {
  return SerialCounterLockPath(path);
}

// What a counter that holds no number holds, shown safely.
std::string Shown(const std::string& bytes) {
  std::string shown;
  for (const char code : bytes.substr(0, ShownBytes)) {
    shown += (code >= 0x20 && code < 0x7F) ? code : '?';
  }
  return bytes.size() > ShownBytes ? shown + "..." : shown;
}

// A counter file's bytes without the spaces and line ends around them.
std::string Trimmed(const std::string& bytes) {
  const size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = bytes.find_last_not_of(" \t\r\n");
  return bytes.substr(first, last - first + 1);
}

}  // namespace

std::string SerialCounterLockPath(const std::string& path) {
  return FinalPath(path) + ".lock";
}

std::string SerialCounterTemporaryPath(const std::string& path) {
  return FinalPath(path) + ".tmp";
}

std::string SerialCounterErrorText(const std::string& path, const std::string& why) {
  return "the serial counter " + path + " " + why;
}

SerialCounter::SerialCounter(uint64_t start, uint64_t step, std::optional<std::string> path)
    : Start(start), Step(step == 0 ? 1 : step), FilePath(std::move(path)), InRun(start) {}

SerialTake SerialCounter::ReadLocked() const {
  const std::string& path = *FilePath;
  const int fd = ::open(FinalPath(path).c_str(), ReadFlags);
  if (fd < 0) {
    if (errno == ENOENT && !FileSeen) return {Start, {}};
    if (errno == ENOENT) {
      return {std::nullopt, SerialCounterErrorText(path, "is gone, and it held the next number: "
                                                         "put it back (no number is given twice)")};
    }
    return {std::nullopt, SerialCounterErrorText(path, "cannot be read: " + ErrnoText(errno))};
  }
  // Checked before reading: a FIFO's read would wait for a writer.
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return {std::nullopt, SerialCounterErrorText(path, "is not a regular file")};
  }
  std::string bytes;
  std::array<char, MostCounterBytes + 1> buffer{};
  int error = 0;
  for (;;) {
    const auto count = ::read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) error = errno;
    if (count <= 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(count));
    if (bytes.size() > MostCounterBytes) break;
  }
  ::close(fd);
  if (error != 0) {
    return {std::nullopt, SerialCounterErrorText(path, "cannot be read: " + ErrnoText(error))};
  }
  FileSeen = true;
  const std::string text = Trimmed(bytes);
  const std::optional<uint64_t> value = ParseSerialCount(text);
  if (!value) {
    return {std::nullopt, SerialCounterErrorText(path, text.empty() ? std::string("holds no number")
                                                                    : "holds '" + Shown(text) +
                                                                          "', not a number")};
  }
  return {value, {}};
}

std::string SerialCounter::WriteLocked(uint64_t value) const {
  const std::string target = FinalPath(*FilePath);
  const std::string temporary = SerialCounterTemporaryPath(*FilePath);
  // A counter made by hand keeps its mode.
  struct stat status {};
  const unsigned mode = ::stat(target.c_str(), &status) == 0 ? (status.st_mode & 07777U) : 0644U;
  // A FIFO or a device in the temporary file's place would take the write (or hold it up):
  // only a regular file left by a run that stopped is written over.
  if (struct stat left {}; ::stat(temporary.c_str(), &left) == 0 && !S_ISREG(left.st_mode)) {
    return temporary + ": not a regular file";
  }
  const int fd = ::open(temporary.c_str(), WriteFlags, mode);
  if (fd < 0) return temporary + ": " + ErrnoText(errno);
  const std::string text = std::to_string(value) + '\n';
  const long long written = ::write(fd, text.data(), static_cast<unsigned>(text.size()));
  const int writeError = errno;
  const bool whole = written == static_cast<long long>(text.size());
  const bool synced = whole && SyncFile(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  if (!synced) {
    ::remove(temporary.c_str());
    if (written < 0) return temporary + ": " + ErrnoText(writeError);
    return temporary + ": " +
           (whole ? ErrnoText(syncError) : std::string("the disk took only part of the number"));
  }
  if (std::string failure = Replace(temporary, target); !failure.empty()) {
    ::remove(temporary.c_str());
    return failure;
  }
  FileSeen = true;
  return {};
}

SerialTake SerialCounter::Next() const {
  const std::lock_guard<std::mutex> guard(Lock);
  if (!FilePath) return {InRun, {}};
  const CounterLock lock(LockPath(*FilePath));
  if (!lock.Error().empty()) {
    return {std::nullopt,
            SerialCounterErrorText(*FilePath, "cannot be locked (" + LockPath(*FilePath) +
                                                  ": " + lock.Error() + ")")};
  }
  return ReadLocked();
}

SerialTake SerialCounter::Take(const std::function<std::string(uint64_t)>& refuse) {
  const std::lock_guard<std::mutex> guard(Lock);
  std::optional<CounterLock> lock;
  uint64_t value = InRun;
  if (FilePath) {
    lock.emplace(LockPath(*FilePath));
    if (!lock->Error().empty()) {
      return {std::nullopt,
              SerialCounterErrorText(*FilePath, "cannot be locked (" + LockPath(*FilePath) +
                                                    ": " + lock->Error() + ")")};
    }
    SerialTake read = ReadLocked();
    if (!read.Value) return read;
    value = *read.Value;
  }
  if (value > std::numeric_limits<uint64_t>::max() - Step) {
    const std::string why = "is at " + std::to_string(value) +
                            ": no number follows it with --serial-step " + std::to_string(Step);
    return {std::nullopt,
            FilePath ? SerialCounterErrorText(*FilePath, why) : "the serial number " + why};
  }
  if (refuse) {
    if (std::string refusal = refuse(value); !refusal.empty()) return {std::nullopt, refusal};
  }
  if (FilePath) {
    if (const std::string failure = WriteLocked(value + Step); !failure.empty()) {
      return {std::nullopt, SerialCounterErrorText(*FilePath, "cannot be written: " + failure)};
    }
  } else {
    InRun = value + Step;
  }
  return {value, {}};
}

SerialReturn SerialCounter::GiveBack(uint64_t value) {
  const std::lock_guard<std::mutex> guard(Lock);
  if (!FilePath) {
    if (InRun != value + Step) return {srSkipped, {}};
    InRun = value;
    return {srGivenBack, {}};
  }
  const CounterLock lock(LockPath(*FilePath));
  if (!lock.Error().empty()) {
    return {srFailed, SerialCounterErrorText(*FilePath, "cannot be locked (" +
                                                            LockPath(*FilePath) + ": " +
                                                            lock.Error() + ")")};
  }
  const SerialTake read = ReadLocked();
  if (!read.Value) return {srFailed, read.Error};
  if (*read.Value != value + Step) return {srSkipped, {}};
  if (const std::string failure = WriteLocked(value); !failure.empty()) {
    return {srFailed, SerialCounterErrorText(*FilePath, "cannot be written: " + failure)};
  }
  return {srGivenBack, {}};
}

std::string SerialNumbering::Check() const {
  const SerialTake next = Counter.Next();
  if (!next.Value) return next.Error;
  if (*next.Value > Format.Largest()) return SerialTooLargeText(Format, *next.Value);
  return {};
}

std::optional<BoardSerial> SerialNumbering::Take(std::string& error) {
  // Never cut to fit: a number too large is refused under the counter's lock, before it is
  // reserved, so it stays the next one whatever other boards take meanwhile.
  std::optional<std::vector<uint8_t>> bytes;
  const SerialTake taken = Counter.Take([this, &bytes](uint64_t value) {
    bytes = SerialBytes(Format, value);
    return bytes ? std::string() : SerialTooLargeText(Format, value);
  });
  if (!taken.Value || !bytes) {
    error = taken.Error;
    return std::nullopt;
  }
  return BoardSerial{*taken.Value, SerialText(Format, *taken.Value), std::move(*bytes), snTaken, {}};
}

void SerialNumbering::Settle(BoardSerial& serial, TSerialFate fate) {
  if (serial.Use != snTaken) return;
  if (fate == sfOnBoard) {
    serial.Use = snUsed;
    return;
  }
  // A board lost or stopped in its program phase may carry the number: given back, the next
  // board would carry it too.
  if (fate == sfMaybeWritten) {
    serial.Use = snWithheld;
    return;
  }
  const SerialReturn returned = Counter.GiveBack(serial.Value);
  serial.Use = returned.Result == srGivenBack ? snGivenBack : snSkipped;
  serial.GiveBackError = returned.Error;
}
