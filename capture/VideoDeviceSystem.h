#pragma once
// The system calls the video-capture platform layer makes, behind one seam.
//
// Production code runs the real calls; a test installs a scripted device in
// their place. Each call has the POSIX contract of its namesake (result, errno).
// Install a replacement only while no capture stream is open: the capture
// threads read the installed pointer on every call.

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>

class VideoDeviceSystem {
 public:
  virtual ~VideoDeviceSystem() = default;
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                     off_t offset) = 0;
  virtual int munmap(void* address, std::size_t length) = 0;
  virtual int select(int fdCount, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
                     timeval* timeout) = 0;
};

// The installed system, the real one unless a test replaced it.
VideoDeviceSystem& videoDeviceSystem();
// nullptr restores the real calls. The caller keeps ownership.
void installVideoDeviceSystem(VideoDeviceSystem* system);
