/*
 * Forwards each device call unchanged to the system function of the same name, unless a
 * replacement is installed. One atomic pointer holds that choice, and null selects the real calls.
 */
#include "capture/VideoDeviceSystem.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

class RealVideoDeviceSystem final : public VideoDeviceSystem {
 public:
  // The leading :: picks the system function; without it the method would call itself.
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* argument) override {
    return ::ioctl(fd, request, argument);
  }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) override {
    return ::mmap(address, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
  int select(int fdCount, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
             timeval* timeout) override {
    return ::select(fdCount, readFds, writeFds, exceptFds, timeout);
  }
};

RealVideoDeviceSystem gRealSystem;
std::atomic<VideoDeviceSystem*> gInstalled{nullptr};

}  // namespace

VideoDeviceSystem& videoDeviceSystem() {
  // Loaded once, so the null test and the dereference use the same pointer even if another thread
  // installs in between.
  VideoDeviceSystem* installed = gInstalled.load();
  return installed != nullptr ? *installed : gRealSystem;
}

void installVideoDeviceSystem(VideoDeviceSystem* system) { gInstalled.store(system); }
