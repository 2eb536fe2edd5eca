#pragma once
// A fresh, empty folder for the running test under the temporary directory.
// ctest runs tests as parallel processes, so the folder carries the test's name;
// the fixture removes it again in TearDown.

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace zebtest {

inline std::filesystem::path freshTestDirectory(const std::string& prefix) {
  std::string name = prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');  // parameterised test names
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace zebtest
