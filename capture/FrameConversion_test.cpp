/*
 * Checks both conversions byte for byte. YUYV output is compared with fixed groups and with a
 * scalar copy of the formula, over lengths that reach the vector loop, the tail and both together.
 * JPEG output is compared with the pixels that the djpeg program writes to a temporary PPM file,
 * so that program must be installed; further cases cover refused, broken and truncated frames.
 */
#include "capture/FrameConversion.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <random>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/FakeVideoDevice.h"
#include "tests/support/TestDirectory.h"

// POSIX leaves this declaration to the program; it hands djpeg the environment of the test
// process.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct YuyvCase {
  std::array<std::uint8_t, 4> group;
  std::array<std::uint8_t, 6> rgb;
};

TEST(YUYV2RGB, ConvertsReferenceGroups) {
  // Some rows need the clamp: {128, 0, 128, 0} gives c = 2128 and d = e = -128, so red is -1968 >>
  // 4 = -123 and becomes 0, while green is 4560 >> 4 = 285 and becomes 255.
  const YuyvCase cases[] = {
      {{16, 128, 16, 128}, {0, 0, 0, 0, 0, 0}},
      {{235, 128, 235, 128}, {255, 255, 255, 255, 255, 255}},
      {{128, 128, 128, 128}, {133, 133, 133, 133, 133, 133}},
      {{100, 140, 60, 110}, {63, 96, 119, 16, 49, 71}},
      {{128, 0, 128, 0}, {0, 255, 0, 0, 255, 0}},
      {{16, 128, 16, 255}, {254, 0, 0, 254, 0, 0}},
  };
  for (const YuyvCase& c : cases) {
    std::array<std::uint8_t, 6> out{};
    YUYV2RGB(c.group.data(), out.data(), 4);
    EXPECT_EQ(out, c.rgb) << int(c.group[0]) << " " << int(c.group[1]) << " " << int(c.group[2])
                          << " " << int(c.group[3]);
  }
}

TEST(YUYV2RGB, IgnoresTrailingPartialGroup) {
  const std::uint8_t input[8] = {128, 128, 128, 128, 235, 128, 235, 128};
  std::array<std::uint8_t, 12> out;
  out.fill(7);
  // 7 / 4 is one group, so six of the twelve bytes change; the 3 bytes further down make none.
  YUYV2RGB(input, out.data(), 7);
  EXPECT_EQ(out[0], 133);
  EXPECT_EQ(out[5], 133);
  EXPECT_EQ(out[6], 7);  // the second group is incomplete

  out.fill(7);
  YUYV2RGB(input, out.data(), 3);
  EXPECT_EQ(out[0], 7);
}

// The plain formula, one group at a time, as the vector path must reproduce it.
void referenceYUYV2RGB(const std::uint8_t* yuyv, std::uint8_t* rgb, std::uint32_t bytes) {
  auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (std::uint32_t g = 0; g < bytes / 4; ++g) {
    const std::uint8_t* in = yuyv + 4 * g;
    const int d = in[1] - 128;
    const int e = in[3] - 128;
    for (int k = 0; k < 2; ++k) {
      const int c = 19 * (in[2 * k] - 16);
      rgb[6 * g + 3 * k + 0] = clamp((c + 32 * e) >> 4);
      rgb[6 * g + 3 * k + 1] = clamp((c - 13 * d - 6 * e) >> 4);
      rgb[6 * g + 3 * k + 2] = clamp((c + 26 * d) >> 4);
    }
  }
}

TEST(YUYV2RGB, VectorPathMatchesTheFormulaOnEveryValue) {
  // Every (U, V) pair with varying luma, then random data of lengths around
  // the 32-byte step.
  Bytes pairs(256 * 256 * 4);
  for (std::uint32_t i = 0; i < 256 * 256; ++i) {
    const std::uint32_t u = i / 256, v = i % 256;
    // i = 300 gives u = 1 and v = 44, hence the group {45, 1, 51, 44}. The casts wrap larger luma
    // sums to a byte.
    const std::uint8_t group[4] = {static_cast<std::uint8_t>(u + v), static_cast<std::uint8_t>(u),
                                   static_cast<std::uint8_t>(7 * u + v),
                                   static_cast<std::uint8_t>(v)};
    std::copy(group, group + 4, &pairs[4 * i]);
  }
  std::mt19937 rng(11);
  // 28 bytes are seven groups and stay in the tail, 32 make one vector step, 36 a step and one
  // group, 63 a step, seven groups and three ignored bytes. The last length equals pairs.size()
  // and takes the chroma table instead of random data.
  for (std::uint32_t bytes : {0u, 4u, 28u, 32u, 36u, 63u, 64u, 100u, 4096u + 12u, 256u * 256 * 4}) {
    Bytes input(bytes);
    for (auto& v : input) v = static_cast<std::uint8_t>(rng());
    if (bytes == pairs.size()) input = pairs;
    Bytes expected(bytes / 4 * 6 + 8, 0xEE);
    Bytes actual(bytes / 4 * 6 + 8, 0xEE);  // nothing written past the groups
    referenceYUYV2RGB(input.data(), expected.data(), bytes);
    YUYV2RGB(input.data(), actual.data(), bytes);
    EXPECT_EQ(actual, expected) << bytes;
  }
}

struct Ppm {
  int width = 0;
  int height = 0;
  Bytes pixels;
};

// libjpeg-turbo's own decoder with the fast inverse DCT, as the reference.
Ppm decodeWithDjpeg(const std::string& jpeg, const std::string& ppmPath) {
  std::string program = "djpeg";
  std::vector<std::string> args = {program, "-dct", "fast", "-ppm", "-outfile", ppmPath, jpeg};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "djpeg not found (libjpeg-turbo-progs, see scripts/install-deps.sh)";
    return {};
  }
  int status = 0;
  // Waiting first ensures that the PPM is complete when it is opened. The empty result of a
  // failure has width 0, which stops the calling test at its ASSERT_GT.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "djpeg failed on " << jpeg;
    return {};
  }
  std::ifstream in(ppmPath, std::ios::binary);
  std::string magic;
  int maxValue = 0;
  Ppm ppm;
  in >> magic >> ppm.width >> ppm.height >> maxValue;
  // One whitespace byte separates the header from the pixels; skipping more could eat pixels whose
  // value equals a whitespace code.
  in.get();
  EXPECT_EQ(magic, "P6");
  ppm.pixels.resize(static_cast<std::size_t>(ppm.width) * ppm.height * 3);
  in.read(reinterpret_cast<char*>(ppm.pixels.data()),
          static_cast<std::streamsize>(ppm.pixels.size()));
  return ppm;
}

class MJPEGHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { mDir = zebtest::freshTestDirectory("mjpeg_"); }
  void TearDown() override { std::filesystem::remove_all(mDir); }
  std::filesystem::path mDir;
};

TEST_F(MJPEGHelperTest, DecodesPhotographsLikeDjpegWithFastDct) {
  // Photographs in 4:2:0 and in 4:4:4 (427 rows, a partial block row), a 4:2:2
  // crop (the usual webcam layout) and a 4:4:4 crop with restart markers.
  for (const char* name :
       {"astronaut.jpg", "rocket.jpg", "astronaut_422.jpg", "astronaut_444_odd.jpg"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(ZEB_TEST_DATA_DIR) + "/images/" + name;
    const Ppm reference = decodeWithDjpeg(path, (mDir / "reference.ppm").string());
    ASSERT_GT(reference.width, 0);
    const Bytes jpeg = zebtest::readFileBytes(path);
    Bytes rgb(reference.pixels.size());
    MJPEGHelper helper;
    ASSERT_TRUE(helper.decompressFrame(jpeg.data(), jpeg.size(), rgb.data(), reference.width,
                                       reference.height));
    EXPECT_TRUE(rgb == reference.pixels);
  }
}

TEST_F(MJPEGHelperTest, RefusesFramesOfAnotherSizeOrBrokenData) {
  const Bytes jpeg =
      zebtest::readFileBytes(std::string(ZEB_TEST_DATA_DIR) + "/images/astronaut_422.jpg");
  ASSERT_FALSE(jpeg.empty());
  MJPEGHelper helper;
  Bytes rgb(640 * 480 * 3, 9);
  // The later calls use the file's own size, 320 x 240. Here the size check refuses it before
  // decoding, so the fill value 9 survives.
  EXPECT_FALSE(helper.decompressFrame(jpeg.data(), jpeg.size(), rgb.data(), 640, 480));
  EXPECT_TRUE(std::all_of(rgb.begin(), rgb.end(), [](std::uint8_t v) { return v == 9; }));

  // Without a JPEG start marker the header itself fails to parse.
  const Bytes noise(4000, 0x5A);
  EXPECT_FALSE(helper.decompressFrame(noise.data(), noise.size(), rgb.data(), 320, 240));

  // The header reads, but the luma component names a quantisation table the
  // file does not define: the decode itself fails.
  Bytes broken = jpeg;
  for (std::size_t i = 0; i + 13 < broken.size(); ++i) {
    // FF C0 starts the baseline frame header, and the byte 12 further on is the first component's
    // table number. The dimensions at bytes 5 to 8 stay intact, so the size check passes. The loop
    // bound keeps i + 12 inside the data.
    if (broken[i] == 0xFF && broken[i + 1] == 0xC0) {
      broken[i + 12] = 3;
      break;
    }
  }
  EXPECT_FALSE(helper.decompressFrame(broken.data(), broken.size(), rgb.data(), 320, 240));

  // A frame cut short still decodes (the rest grey), as cameras deliver them.
  const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  EXPECT_TRUE(helper.decompressFrame(cut.data(), cut.size(), rgb.data(), 320, 240));
}

}  // namespace
