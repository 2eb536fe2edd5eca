#pragma once
// A fresh, empty folder for the running test under the temporary directory.
// ctest runs tests as parallel processes and two runs of a suite may overlap,
// so the folder carries the test's name and the process id. It is removed
// when the test ends, passed or failed (a listener registered on first use).

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace zebtest {

namespace detail {

class TestDirectoryRemover : public ::testing::EmptyTestEventListener {
 public:
  static TestDirectoryRemover& instance() {
    // Owned by gtest's listener list from the first call on.
    static TestDirectoryRemover* remover = [] {
      auto* r = new TestDirectoryRemover;
      ::testing::UnitTest::GetInstance()->listeners().Append(r);
      return r;
    }();
    return *remover;
  }
  void add(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDirs.push_back(dir);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& dir : mDirs) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    mDirs.clear();
  }

 private:
  std::mutex mMutex;
  std::vector<std::filesystem::path> mDirs;
};

}  // namespace detail

inline std::filesystem::path freshTestDirectory(const std::string& prefix) {
  std::string name = prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');  // parameterised test names
  // Appended in two steps: g++ 12 warns falsely (-Wrestrict) about the
  // inlined "_" + string at -O3.
  name += '_';
  name += std::to_string(::getpid());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  detail::TestDirectoryRemover::instance().add(dir);
  return dir;
}

}  // namespace zebtest
