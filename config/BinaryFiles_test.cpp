/*
 * Writes small binary files with BinaryFileWriter and reads them back with BinaryFileReader,
 * checking the values, the count of bytes left and the text of each refusal. A file starts with
 * one byte-order byte, so the expected positions are the sum of the written sizes plus one. Reads
 * follow the order of the writes, value by value. Failures are turned into text by failureOf,
 * while leftover bytes that are not refused reach a ReadNotes object.
 */
#include "config/BinaryFiles.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What the reader says when `read` fails on it, "" when nothing throws.
template <typename Read>
std::string failureOf(const fs::path& path, Read&& read) {
  // The constructor sits inside the try as well, so a file that cannot be opened is reported the
  // same way as a failed read.
  try {
    ZEBVision::BinaryFileReader reader(path);
    read(reader);
  } catch (const cereal::Exception& e) {
    return e.what();
  }
  return "";
}

// The reader keeps its own position: after every value, the bytes left must
// be what the file holds beyond the values read, also around blocks larger
// than its buffer and reads that straddle one.
TEST(BinaryFiles, ValuesComeBackAndTheRestIsCounted) {
  const fs::path file = zebtest::freshTestDirectory("zeb_binary_files_") / "values.bin";
  std::vector<std::uint8_t> large(200000);
  // The uint8_t counter wraps after 255, so the bytes repeat 0 to 255 and a misplaced chunk shows
  // unless it is shifted by a multiple of 256.
  std::iota(large.begin(), large.end(), std::uint8_t{0});
  Eigen::Matrix<double, 3, 4> block;
  block.reshaped().setLinSpaced(12, 0.5, 6.0);
  {
    ZEBVision::BinaryFileWriter writer(file);
    writer.write(std::int32_t{-7});
    writer.writeString("map");
    for (int i = 0; i < 6000; ++i) writer.write(std::uint64_t(i) * 3);  // over one buffer
    writer.writeBlock(block);
    writer.writeCount(large.size());
    writer.writeBytes(large.data(), large.size());
    writer.write(std::uint16_t{513});
    writer.close();
  }
  const std::uint64_t size = fs::file_size(file);
  ZEBVision::BinaryFileReader reader(file);
  std::uint64_t used = 1;  // the byte-order flag
  EXPECT_EQ(reader.remaining(), size - used);
  EXPECT_EQ(reader.read<std::int32_t>(), -7);
  EXPECT_EQ(reader.readString("name"), "map");
  // Four bytes for the int32_t, eight for the string's length and three for "map": with the flag,
  // 16 bytes are used here.
  used += 4 + 8 + 3;
  EXPECT_EQ(reader.remaining(), size - used);
  for (int i = 0; i < 6000; ++i) ASSERT_EQ(reader.read<std::uint64_t>(), std::uint64_t(i) * 3);
  used += 6000 * 8;
  EXPECT_EQ(reader.remaining(), size - used);
  Eigen::Matrix<double, 3, 4> back;
  reader.readBlock(back, "block");
  EXPECT_EQ(back, block);
  std::vector<std::uint8_t> bytes(reader.readCount(1, "bytes"));
  reader.readBytes(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, large);
  EXPECT_EQ(reader.remaining(), 2u);
  EXPECT_EQ(reader.read<std::uint16_t>(), 513);
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST(BinaryFiles, BadFilesAndCountsAreRefusedByName) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_binary_files_");
  const fs::path file = dir / "short.bin";
  {
    // One flag byte, eight count bytes and 70000 data bytes: once the count is read, 70000 bytes
    // are left against a claim of 100000.
    ZEBVision::BinaryFileWriter writer(file);
    writer.writeCount(100000);  // claims more than follows
    std::vector<std::uint8_t> some(70000, 1);
    writer.writeBytes(some.data(), some.size());
    writer.close();
  }
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(ZEBVision::BinaryFileReader&)> read;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing file", dir / "missing.bin", [](auto&) {},
       "Cannot open " + (dir / "missing.bin").string()},
      {"a folder", dir, [](auto&) {}, "Cannot read " + dir.string()},
      {"count beyond the file", file,
       [](ZEBVision::BinaryFileReader& r) { r.readCount(2, "points"); },
       file.string() + ": 100000 points cannot fit in the 70000 bytes left"},
      {"block read past the end", file,
       [](ZEBVision::BinaryFileReader& r) {
         // Reading the count as a plain uint64_t goes around readCount's check, so the failure
         // comes from readBytes, which reports how many bytes it got.
         std::vector<std::uint8_t> into(r.read<std::uint64_t>());  // unchecked
         r.readBytes(into.data(), into.size());
       },
       "Failed to read 100000 bytes from input stream! Read 70000"},
      {"value read past the end", file,
       [](ZEBVision::BinaryFileReader& r) {
         r.read<std::uint64_t>();
         // 69999 of the 70000 data bytes are taken, which leaves a single byte for a two-byte
         // read.
         std::vector<std::uint8_t> into(69999);
         r.readBytes(into.data(), into.size());
         r.read<std::uint16_t>();
       },
       "Failed to read 2 bytes from input stream! Read 1"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(failureOf(c.path, c.read), HasSubstr(c.message)) << c.name;
}

// Bytes after the data: refused with the caller's reason, or noted to the
// innermost scope open on the thread; a file that ends where it should says
// nothing.
TEST(BinaryFiles, BytesAfterTheEndAreRefusedOrNoted) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_binary_files_");
  const fs::path exact = dir / "exact.bin", longer = dir / "longer.bin";
  for (const fs::path& file : {exact, longer}) {
    ZEBVision::BinaryFileWriter writer(file);
    writer.write(std::uint32_t{7});
    // exact.bin has 1 + 4 = 5 bytes and longer.bin 7, so after the uint32_t a reader of the longer
    // file stands at byte 5 with 2 bytes left.
    if (file == longer) writer.write(std::uint16_t{1});
    writer.close();
  }
  const auto readAndFinish = [](const fs::path& file, const char* refusal) {
    ZEBVision::BinaryFileReader reader(file);
    reader.read<std::uint32_t>();
    reader.finish(refusal);
  };
  EXPECT_EQ(failureOf(longer,
                      [](auto& r) {
                        r.template read<std::uint32_t>();
                        r.finish("the pair count is one short");
                      }),
            longer.string() + ": 2 bytes follow the end of its data: the pair count is one short");

  ZEBVision::ReadNotes outer;
  readAndFinish(exact, nullptr);
  {
    ZEBVision::ReadNotes inner;
    readAndFinish(longer, nullptr);
    EXPECT_THAT(inner.notes(), ::testing::ElementsAre(longer.string() +
                                                      ": the 2 bytes after the end of its data (at "
                                                      "byte 5 of 7) are not read"));
  }
  // Covers both earlier reads: the exact file left no note, and the longer one's note went to
  // `inner` alone.
  EXPECT_TRUE(outer.notes().empty());
  // `inner` is gone, so the same read now reaches the scope around it.
  readAndFinish(longer, nullptr);
  EXPECT_EQ(outer.notes().size(), 1u);
}

}  // namespace
