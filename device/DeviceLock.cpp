#include "DeviceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
