#include "cli/DownloadLog.h"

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

namespace {

#if defined(_WIN32)
std::string ErrnoText(int error) {
  std::array<char, 128> text{};
  ::strerror_s(text.data(), text.size(), error);
  return text.data();
}

constexpr int LogOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_BINARY;

int SyncFile(int fd) {
  return ::_commit(fd);
}

int TruncateFile(int fd, long long size) {
  return ::_chsize_s(fd, size) == 0 ? 0 : -1;
}

// A lock on the whole file that goes with the scope: every loader appending takes it.
class FileLock {
 public:
  // The C runtime hands the file's handle out as an integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  explicit FileLock(int fd) : File(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) {
    OVERLAPPED whole{};
    ::LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  }
  ~FileLock() {
    OVERLAPPED whole{};
    ::UnlockFileEx(File, 0, MAXDWORD, MAXDWORD, &whole);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  HANDLE File;
};
#else
std::string ErrnoText(int error) {
  std::array<char, 128> text{};
  // The GNU strerror_r returns the text, which need not be in our buffer.
  return strerror_r(error, text.data(), text.size());
}

constexpr int LogOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

int SyncFile(int fd) {
  return ::fsync(fd);
}

int TruncateFile(int fd, long long size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}

// A flock that goes with the scope.
class FileLock {
 public:
  explicit FileLock(int fd) : Fd(fd) {
    while (::flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(Fd, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int Fd;
};
#endif

}  // namespace

DownloadLog::DownloadLog(const std::string& path) : FilePath(path) {
  Fd = ::open(path.c_str(), LogOpenFlags, 0644);
  if (Fd < 0) {
    LastError = ErrnoText(errno);
    return;
  }
  struct stat status {};
  if (::fstat(Fd, &status) == 0 && !S_ISREG(status.st_mode)) {
    LastError = "not a regular file";
    ::close(Fd);
    Fd = -1;
  }
}

DownloadLog::~DownloadLog() {
  if (Fd >= 0) ::close(Fd);
}

bool DownloadLog::Append(const std::string& line) {
  if (Fd < 0) return false;
  const std::string whole = line + '\n';
  // O_APPEND puts each write at the end, and one write is one line; the lock also keeps a
  // loader that must take back a short write from cutting into another's line.
  const FileLock lock(Fd);
  struct stat before {};
  if (::fstat(Fd, &before) != 0) {
    LastError = ErrnoText(errno);
    return false;
  }
  ssize_t written = -1;
  do {
    written = ::write(Fd, whole.data(), whole.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(whole.size())) {
    LastError = written < 0 ? ErrnoText(errno) : "the disk took only part of the line";
    // Half a line would spoil the file for every reader: take it back.
    if (written > 0 && TruncateFile(Fd, before.st_size) != 0) {
      LastError += "; " + ErrnoText(errno);
    }
    return false;
  }
  if (SyncFile(Fd) != 0) {
    LastError = ErrnoText(errno);
    return false;
  }
  return true;
}
