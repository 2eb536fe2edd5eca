/*
 * Runs the file-system helpers on real files, links and folders under a scratch folder, and the
 * text helpers on fixed inputs. FileSystemTest gives each of its tests a root_ that SetUp obtains
 * and TearDown removes; tests that need no disk use the plain FileSystem suite. The expectations
 * also cover absence, broken links and bad patterns, since callers see a difference between an
 * empty answer and an exception.
 */
#include "config/FileSystem.h"

#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/TestDirectory.h"

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = zebtest::freshTestDirectory("zeb_fs_"); }
  void TearDown() override { fs::remove_all(root_); }

  // Returns the full path of a new one-byte file. The parent folder must exist already; the
  // temporary stream closes at the end of its statement, so the file is complete on return.
  fs::path touch(const fs::path& relative) {
    const fs::path path = root_ / relative;
    std::ofstream(path) << "x";
    return path;
  }

  fs::path root_;
};

TEST_F(FileSystemTest, CreateAndRemoveDirectories) {
  const fs::path deep = root_ / "a" / "b" / "c";
  EXPECT_TRUE(ZEBVision::createDirectories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(ZEBVision::createDirectories(deep));
  touch("a/b/c/file");
  // `file` is a regular file, so no folder can be made below it; this must be an exception and not
  // a false.
  EXPECT_THROW(ZEBVision::createDirectories(root_ / "a/b/c/file/sub"), fs::filesystem_error);

  EXPECT_TRUE(ZEBVision::removeAll(root_ / "a"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_FALSE(ZEBVision::removeAll(root_ / "a"));
}

TEST_F(FileSystemTest, TypeTestsFollowLinks) {
  touch("file");
  fs::create_directory(root_ / "dir");
  fs::create_symlink(root_ / "file", root_ / "linkToFile");
  fs::create_directory_symlink(root_ / "dir", root_ / "linkToDir");
  // The target is never created, so this link dangles and must test like the missing name in the
  // table below: neither kind.
  fs::create_symlink(root_ / "gone", root_ / "broken");
  struct Case {
    const char* name;
    bool directory;
    bool regular;
  };
  for (const Case& c : {Case{"file", false, true}, Case{"dir", true, false},
                        Case{"linkToFile", false, true}, Case{"linkToDir", true, false},
                        Case{"broken", false, false}, Case{"missing", false, false}}) {
    EXPECT_EQ(ZEBVision::isDirectory(root_ / c.name), c.directory) << c.name;
    EXPECT_EQ(ZEBVision::isRegularFile(root_ / c.name), c.regular) << c.name;
  }
  EXPECT_EQ(ZEBVision::tempDirectoryPath(), fs::temp_directory_path());
}

TEST(FileSystem, ConcatPathAddsNoSeparator) {
  const fs::path prefix = fs::path("targets") / "MORVA_";
  const fs::path joined = ZEBVision::concatPath(prefix, fs::path("poster"));
  EXPECT_EQ(joined, fs::path("targets/MORVA_poster"));
  EXPECT_EQ(joined.filename(), "MORVA_poster");
  EXPECT_EQ(ZEBVision::concatPath(joined, ".json"), fs::path("targets/MORVA_poster.json"));
  EXPECT_EQ(ZEBVision::concatPath(fs::path(), ""), fs::path());
  const char* null = nullptr;
  EXPECT_THROW(ZEBVision::concatPath(prefix, null), std::logic_error);
}

TEST(FileSystem, TimestampIsLocalTimeWithLeadingZeros) {
  const auto at = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies, so the round trip through
    // timestampString holds in the zone of the machine.
    local.tm_isdst = -1;
    return std::mktime(&local);
  };
  EXPECT_EQ(ZEBVision::timestampString(at(2024, 1, 31, 23, 59, 59)), "20240131_235959");
  EXPECT_EQ(ZEBVision::timestampString(at(2024, 3, 5, 4, 3, 2)), "20240305_040302");
  EXPECT_EQ(ZEBVision::timestampString(at(2023, 12, 1, 0, 0, 0)), "20231201_000000");
  EXPECT_TRUE(std::regex_match(ZEBVision::timestampString(), std::regex("[0-9]{8}_[0-9]{6}")));

  // Local time, not UTC, also on a machine that runs in UTC: a zone five
  // and a half hours east moves the epoch to half past five.
  const char* saved = std::getenv("TZ");
  // Copied because setenv may change or free the storage that getenv's pointer refers to.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TZ", "IST-05:30", 1);
  ::tzset();
  // POSIX zone offsets count westwards, so the minus sign in IST-05:30 means east of UTC. The
  // result is taken before the zone is put back.
  const std::string epoch = ZEBVision::timestampString(std::time_t{0});
  if (saved != nullptr)
    ::setenv("TZ", previous.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(epoch, "19700101_053000");
}

TEST(FileSystem, PatternsMatchTheWholePath) {
  EXPECT_TRUE(ZEBVision::matchesPattern("a.png", "[a-z]+\\.png"));
  EXPECT_FALSE(ZEBVision::matchesPattern("data/a.png", "[a-z]+\\.png"));
  EXPECT_TRUE(ZEBVision::matchesPattern("data/a.png", ".+\\.png$"));
  // The whole path has to match; a search would accept this name because `.png` occurs inside it.
  EXPECT_FALSE(ZEBVision::matchesPattern("data/a.png.bak", ".+\\.png"));
  EXPECT_THROW(ZEBVision::matchesPattern("a", "("), std::regex_error);

  Paths paths = {"b.png", "a.txt", "", "c.png"};
  Paths kept = paths;
  ZEBVision::filterPaths(kept, ".*\\.png");
  EXPECT_EQ(kept, (Paths{"b.png", "c.png"}));
  kept = paths;
  ZEBVision::filterPaths(kept, "");
  EXPECT_EQ(kept, (Paths{""}));
}

TEST_F(FileSystemTest, ListingsKeepFilesOrFolders) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "sub");
  for (const char* name : {"frame_2.png", "frame_10.png", "notes.txt"})
    touch(fs::path("data") / name);
  fs::create_symlink(data / "notes.txt", data / "linkToFile");
  fs::create_directory_symlink(data / "sub", data / "linkToDir");
  fs::create_symlink(data / "gone", data / "broken");

  // Links to files and the broken link count as files, while linkToDir and sub are absent.
  // frame_10 comes before frame_2 because '1' sorts below '2'.
  EXPECT_EQ(ZEBVision::listFiles(data, "", true),
            (Paths{data / "broken", data / "frame_10.png", data / "frame_2.png",
                   data / "linkToFile", data / "notes.txt"}));
  EXPECT_EQ(ZEBVision::listFiles(data, ".+\\.(?:jpg|png)$", true),
            (Paths{data / "frame_10.png", data / "frame_2.png"}));
  // The character class has no slash, so the folder part of the joined path defeats the match.
  EXPECT_TRUE(ZEBVision::listFiles(data, "[a-z_0-9]+\\.png", true).empty());
  Paths unsorted = ZEBVision::listFiles(data, ".+\\.png", false);
  std::sort(unsorted.begin(), unsorted.end());
  EXPECT_EQ(unsorted, (Paths{data / "frame_10.png", data / "frame_2.png"}));

  Paths folders = ZEBVision::listFolders(data, "");
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (Paths{data / "linkToDir", data / "sub"}));
  // linkToDir is matched by its own name and not by its target's, so it drops out.
  EXPECT_EQ(ZEBVision::listFolders(data, ".*/sub"), (Paths{data / "sub"}));

  EXPECT_TRUE(ZEBVision::listFiles(data / "notes.txt", "", true).empty());
  EXPECT_TRUE(ZEBVision::listFiles(root_ / "missing", "", true).empty());
  EXPECT_TRUE(ZEBVision::listFolders(root_ / "missing", "").empty());
  EXPECT_THROW(ZEBVision::listFiles(data, "(", true), std::regex_error);
  // The same bad pattern goes unnoticed here because `sub` has no entry to test it on.
  EXPECT_TRUE(ZEBVision::listFiles(data / "sub", "(", true).empty());
}

}  // namespace
