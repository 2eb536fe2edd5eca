#pragma once
// A fresh, empty folder for the running test under the temporary directory.
// ctest runs tests as parallel processes and two runs of a suite may overlap,
// so the folder carries the test's name and the process id; the fixture
// removes it again in TearDown.

#include <algorithm>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace zebtest {

inline std::filesystem::path freshTestDirectory(const std::string& prefix) {
  std::string name = prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');  // parameterised test names
  name += "_" + std::to_string(::getpid());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace zebtest
