#include "core/device/DeviceLock.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>

namespace {

// A named mutex per device path: both our programs take it, and Windows drops it with the
// process however the process ends.
class MutexLock final : public DeviceLock {
 public:
  explicit MutexLock(HANDLE mutex) : Mutex(mutex) {}
  ~MutexLock() override {
    ::ReleaseMutex(Mutex);
    ::CloseHandle(Mutex);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HANDLE Mutex;
};

}  // namespace

DeviceLockAttempt LockDeviceNode(const std::string& path) {
  DeviceLockAttempt attempt;
  // A backslash would name a namespace; a device path has plenty.
  std::string name = "Local\\mirelta-loader-" + path;
  std::replace(name.begin() + 6, name.end(), '\\', '/');
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    attempt.Error = "cannot create the lock (error " + std::to_string(::GetLastError()) + ")";
    return attempt;
  }
  const DWORD waited = ::WaitForSingleObject(mutex, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    attempt.Outcome = dlInUse;
    return attempt;
  }
  attempt.Outcome = dlHeld;
  attempt.Lock = std::make_unique<MutexLock>(mutex);
  return attempt;
}

#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

class NodeLock final : public DeviceLock {
 public:
  explicit NodeLock(int fd) : Fd(fd) {}
  // Closing the descriptor drops the flock.
  ~NodeLock() override { ::close(Fd); }
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

 private:
  int Fd;
};

}  // namespace

DeviceLockAttempt LockDeviceNode(const std::string& path) {
  DeviceLockAttempt attempt;
  // Read-only is enough for a lock, and a hidraw node hands this descriptor no reports unless
  // it reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    attempt.Error = std::strerror(errno);
    return attempt;
  }
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      attempt.Outcome = dlInUse;
    } else {
      attempt.Error = std::strerror(error);
    }
    return attempt;
  }
  attempt.Outcome = dlHeld;
  attempt.Lock = std::make_unique<NodeLock>(fd);
  return attempt;
}
#endif
