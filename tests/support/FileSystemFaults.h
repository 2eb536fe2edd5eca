#pragma once
// File-system failures a user meets, made for the length of a scope:
//   ReadOnlyFolder: the folder cannot be written (mode 0555; a process run
//     by root, which ignores modes, acts as "nobody" meanwhile).
//   FileSizeLimit: no file may grow beyond `bytes` (RLIMIT_FSIZE): writes
//     fail half-way the way they fail on a full disk, with EFBIG ("File too
//     large") instead of ENOSPC, on any file system and without privileges.
// Both restore the previous state when they go, pass or fail. The effective
// user and the limit belong to the whole process: use them where no other
// thread writes files meanwhile.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace zebtest {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::filesystem::path& folder)
      : mFolder(folder), mMode(std::filesystem::status(folder).permissions()) {
    std::filesystem::permissions(mFolder, std::filesystem::perms(0555));
    if (::geteuid() == 0) mDropped = ::seteuid(kNobody) == 0;
    EXPECT_TRUE(::geteuid() != 0) << "could not leave root, so the folder stays writable";
  }
  ~ReadOnlyFolder() {
    if (mDropped) {
      EXPECT_EQ(::seteuid(0), 0);
    }
    std::filesystem::permissions(mFolder, mMode);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  static constexpr uid_t kNobody = 65534;
  std::filesystem::path mFolder;
  std::filesystem::perms mMode;
  bool mDropped = false;
};

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &mPrevious), 0);
    // The signal would end the process; ignored, the write fails with EFBIG.
    mPreviousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = mPrevious;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &mPrevious), 0);
    ::signal(SIGXFSZ, mPreviousHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit mPrevious{};
  sighandler_t mPreviousHandler = SIG_DFL;
};

}  // namespace zebtest
