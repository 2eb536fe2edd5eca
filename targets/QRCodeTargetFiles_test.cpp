/*
 * Checks that a version-2 QR code target survives the trip to disk and back, and that damaged
 * folders are refused with a message naming the cause. A target's folder is MORVA_ plus its name
 * and holds a JSON configuration and a module image. Most tests build a bit pattern, turn it into
 * a target or an image, put it in a fresh directory and compare what the loader returns or says.
 * Patterns are 625 bits, indexed row * 25 + column, where a set bit is a light module. Expected
 * patterns come from qrencode prints or from the test's own code maker, and one test compares
 * those two sources with each other.
 */
#include "targets/QRCodeTargetFiles.h"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "targets/TargetFileNames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QRCodeMaker.h"
#include "tests/support/QRCodeTargets.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK::QRCodeTargetVer2 {
namespace {

// Reads in binary mode, so line ends arrive unchanged and two results can be compared byte for
// byte. A file that cannot be opened gives an empty string, not an error.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and the loader called next sees the full text. The length comes from the string,
// so zero bytes inside it are written too.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Wraps the members in the record "value0" with exactly the writer's spacing and no line end after
// the last brace. WriterLayoutAndFolderNaming compares the result with a saved file byte for byte,
// so white space matters here.
std::string config(const std::string& members) {
  return "{\n    \"value0\": {\n" + members + "\n    }\n}";
}

// Matches a target named qr01 of 0.053 m at 15 pixels per module, which asks for an image of 25 *
// 15 = 375 pixels a side. Other tests edit this text by searching in it: "Pixel per Block" has to
// stay the last member, and its value the last "15", for the rfind("15") edits to work.
const std::string kGoodMembers =
    "        \"Version\": 2,\n        \"Target Name\": \"qr01\",\n"
    "        \"Target Width (m)\": 0.053,\n        \"Target Height (m)\": 0.053,\n"
    "        \"Pixel per Block\": 15";

TEST(QRCodeTargetModel, GeometryOfTheWorkedExample) {
  const auto target = zebtest::makeQRCodeTarget("t", zebtest::qrFixtureAsciiBits("qr01"));
  // The numbers below follow from 25 modules of 15 pixels: the template is 375 wide and its centre
  // lies at 187.5.
  const QRCodeTarget& m = *target.mQRCodeTarget;
  EXPECT_EQ(m.mTemplateSize, Eigen::Vector2d(375, 375));
  EXPECT_EQ(m.mCenter, Eigen::Vector2d(187.5, 187.5));
  const Block& b0 = m.mBlocks[0];
  // Block corners are the first and last pixel of the module, 0 and 14, not its outer edge at 15.
  // That puts the centre on pixel 7.
  EXPECT_EQ(b0.mCenter, Eigen::Vector2d(7, 7));
  const std::array<Eigen::Vector2d, 4> corners0{Eigen::Vector2d(0, 0), {14, 0}, {14, 14}, {0, 14}};
  EXPECT_EQ(b0.mCorners, corners0);
  // Normalizing subtracts the template centre and divides by the template size, so the code spans
  // -0.5 to 0.5. Pixel 7 becomes (7 - 187.5) / 375, about -0.481.
  EXPECT_EQ(b0.mNormalizedCenter, Eigen::Vector3d((7 - 187.5) / 375, (7 - 187.5) / 375, 0));
  EXPECT_TRUE(b0.mIsBlack);
  // The outer finder square is 7 of 25 modules wide, 0.28 of the code, so it runs from -0.5 to
  // -0.5 + 0.28 = -0.22. Unlike the pixel corners above, these lie on the module edges. The order
  // starts at the corner nearest the code's centre.
  const std::array<Eigen::Vector2d, 4> square0{
      Eigen::Vector2d(-0.22, -0.22), {-0.5, -0.22}, {-0.5, -0.5}, {-0.22, -0.5}};
  for (int j = 0; j < 4; ++j)
    EXPECT_LT((m.mFinderPatterns[0].mNormalizedCorners[0][j].head<2>() - square0[j]).norm(), 1e-12)
        << j;
  // Corner 0 of each finder square faces the centre.
  for (int i = 0; i < 3; ++i)
    for (int s = 0; s < 3; ++s)
      for (int j = 1; j < 4; ++j)
        EXPECT_LT(m.mFinderPatterns[i].mNormalizedCorners[s][0].norm(),
                  m.mFinderPatterns[i].mNormalizedCorners[s][j].norm());
  // Along the top edge the finder patterns begin and end at modules 0, 7, 18 and 25. Their cross
  // ratio is (18 * 18) / (11 * 25) = 324 / 275, and its square is 104976 / 75625, about 1.388.
  EXPECT_DOUBLE_EQ(target.mCrossRatio, 104976.0 / 75625.0);
  // Column 18, row 18 is the middle module of the alignment pattern, and its first pixel is 18 *
  // 15 = 270.
  EXPECT_EQ(m.mAlignmentPattern.mCorners[2][0], Eigen::Vector2d(18 * 15, 18 * 15));
  // Finder pattern 1 is the top-right one. Index pairs are column first, then row, and its first
  // column is 25 - 7 = 18.
  EXPECT_EQ(m.mFinderPatterns[1].mBlockIndices.front(), (std::array<std::int32_t, 2>{18, 0}));
  EXPECT_EQ(m.mFinderPatterns[0].mPattern.to_string(), QR_FINDER_PATTERN);
}

TEST(QRCodeTargetFiles, FixturesMatchQrencodeAndRoundTripByteForByte) {
  const auto dir = zebtest::freshTestDirectory("qrfiles");
  for (const std::string name : {"qr01", "qr02", "qr03"}) {
    QRCodeTargetDetectableData target;
    std::string message;
    ASSERT_TRUE(loadQRCodeTargetFiles(zebtest::qrFixturePath(), name, target, &message)) << message;
    // The expected bits are parsed from qrencode's text print, so the image sampling is held
    // against a source that does not pass through the loader.
    EXPECT_EQ(target.mQRCodeTarget->mBlockPattern, zebtest::qrFixtureAsciiBits(name)) << name;
    EXPECT_EQ(target.mTargetName, name);
    EXPECT_EQ(target.mPhysicalSize, Eigen::Vector2d(0.1, 0.1));
    // The printed size is kept in mPhysicalSize alone. The size in the base class reads 1 x 1 x 0
    // after loading, whatever the configuration says.
    EXPECT_EQ(target.mTargetPhysicalSize, (std::array<double, 3>{1.0, 1.0, 0.0}));
    ASSERT_TRUE(saveQRCodeTargetFiles(dir, target));
    const std::string folder = "/MORVA_" + name + "/";
    // Only the configuration is compared byte for byte. The saved image is checked through its
    // modules, by the second load below.
    EXPECT_EQ(readText(dir.string() + folder + "MORVA_QRCODE_TARGET_CONFIG.json"),
              readText(zebtest::qrFixturePath() + folder + "MORVA_QRCODE_TARGET_CONFIG.json"));
    // The print is read strictly: one line short is no print.
    std::istringstream print(readText(zebtest::qrFixturePath() + folder + "qrencode_ascii.txt"));
    std::string shortened, line;
    for (int row = 0; row < 24 && std::getline(print, line); ++row) shortened += line + "\n";
    std::istringstream cut(shortened);
    std::bitset<625> bits;
    EXPECT_FALSE(zebtest::parseQrencodeAscii(cut, bits));
    QRCodeTargetDetectableData again;
    ASSERT_TRUE(loadQRCodeTargetFiles(dir, name, again));
    EXPECT_EQ(again.mPhysicalSize, target.mPhysicalSize);
    EXPECT_EQ(again.mQRCodeTarget->mBlockPattern, target.mQRCodeTarget->mBlockPattern);
  }
}

TEST(QRCodeTargetFiles, WriterLayoutAndFolderNaming) {
  const auto dir = zebtest::freshTestDirectory("qrfiles");
  auto target = zebtest::makeQRCodeTarget("qr01", zebtest::qrFixtureAsciiBits("qr01"), 0.053);
  // The trailing slash shows that a data path may end in a separator without changing the folder
  // that is written.
  ASSERT_TRUE(saveQRCodeTargetFiles(dir.string() + "/", target));
  EXPECT_EQ(readText(dir / "MORVA_qr01" / "MORVA_QRCODE_TARGET_CONFIG.json"), config(kGoodMembers));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "MORVA_qr01" / "MORVA_QRCODE_TARGET_IMG.png"));
  // Exactly the configuration and the image may remain, so a staged file left behind by the save
  // would fail here.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "MORVA_qr01"), {}), 2);
  // An empty data path is refused instead of being taken as the current directory.
  EXPECT_FALSE(saveQRCodeTargetFiles("", target));
}

// A save that cannot finish says why and leaves what was there untouched.
TEST(QRCodeTargetFiles, FailedSavesSayWhyAndKeepTheOldFiles) {
  const auto dir = zebtest::freshTestDirectory("qrfiles");
  auto target = zebtest::makeQRCodeTarget("qr01", zebtest::qrFixtureAsciiBits("qr01"), 0.053);
  ASSERT_TRUE(saveQRCodeTargetFiles(dir, target));
  const std::string oldConfig = readText(dir / "MORVA_qr01" / "MORVA_QRCODE_TARGET_CONFIG.json");
  // The image's place is taken by a folder: the staged image cannot replace it.
  std::filesystem::remove(dir / "MORVA_qr01" / "MORVA_QRCODE_TARGET_IMG.png");
  std::filesystem::create_directory(dir / "MORVA_qr01" / "MORVA_QRCODE_TARGET_IMG.png");
  // The new size makes the configuration that would be written differ from the old one. Without
  // this change the later comparison with oldConfig would pass even if the file had been replaced.
  target.mPhysicalSize = {0.2, 0.2};
  // Starts as true, so the check for false can only pass through the value the save returns.
  bool saved = true;
  std::string log = zebtest::captureLog([&] { saved = saveQRCodeTargetFiles(dir, target); });
  EXPECT_FALSE(saved);
  EXPECT_NE(log.find("MORVA_QRCODE_TARGET_IMG.png: something other than a file is in the way"),
            std::string::npos)
      << log;
  EXPECT_EQ(readText(dir / "MORVA_qr01" / "MORVA_QRCODE_TARGET_CONFIG.json"), oldConfig);
  // The two entries are the old configuration and the folder standing in for the image. No staged
  // file is left after the failed save.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "MORVA_qr01"), {}), 2);
  // A file where the target's folder belongs.
  std::ofstream(dir / "MORVA_qr02") << "x";
  // The name selects the folder, so this save runs into the plain file now sitting at MORVA_qr02.
  target.mTargetName = "qr02";
  log = zebtest::captureLog([&] { saved = saveQRCodeTargetFiles(dir, target); });
  EXPECT_FALSE(saved);
  EXPECT_NE(log.find("cannot create the folder"), std::string::npos) << log;
}

// The first configuration differs from the writer's in many ways at once: another record name,
// another member order, an extra member, whole numbers for the sizes, version 7 and a different
// target name. All of these are accepted, while MalformedFoldersFailCleanly holds the deviations
// that are not.
TEST(QRCodeTargetFiles, ReaderToleratesOrderExtrasAndIntegers) {
  const auto dir = zebtest::freshTestDirectory("qrfiles");
  const auto folder = dir / "MORVA_qr01";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(
      ZEBVision::saveImageFile(zebtest::qrModuleImage(zebtest::qrFixtureAsciiBits("qr01"), 2),
                               folder / "MORVA_QRCODE_TARGET_IMG.png", false, 80));
  writeText(folder / "MORVA_QRCODE_TARGET_CONFIG.json",
            "{\"other\": {\"Pixel per Block\": 2, \"Extra\": [1], \"Target Width (m)\": 1,"
            " \"Target Height (m)\": 2, \"Version\": 7, \"Target Name\": \"else\"}}");
  QRCodeTargetDetectableData target;
  ASSERT_TRUE(loadQRCodeTargetFiles(dir, "qr01", target));
  EXPECT_EQ(target.mTargetName, "qr01");  // the configured name wins
  EXPECT_EQ(target.mPhysicalSize, Eigen::Vector2d(1.0, 2.0));
  EXPECT_EQ(target.mQRCodeTarget->mBlockPattern, zebtest::qrFixtureAsciiBits("qr01"));
  // Two pixels per module give 25 * 2 = 50. This is also the smallest value the loader accepts.
  EXPECT_EQ(target.mQRCodeTarget->mTemplateSize, Eigen::Vector2d(50, 50));

  // The printed size changed by hand and saved by a Windows editor: a byte
  // order mark in front and CR LF line ends.
  writeText(folder / "MORVA_QRCODE_TARGET_CONFIG.json",
            "\xEF\xBB\xBF{\r\n  \"value0\": {\r\n    \"Version\": 2,\r\n    \"Target Name\": "
            "\"qr01\",\r\n    \"Target Width (m)\": 0.05,\r\n    \"Target Height (m)\": 0.05,\r\n"
            "    \"Pixel per Block\": 2\r\n  }\r\n}\r\n");
  // Loads into the target that is already filled, so the new size has to replace the 1 x 2 m read
  // before. The image on disk is unchanged and still fits the 2 pixels per module.
  ASSERT_TRUE(loadQRCodeTargetFiles(dir, "qr01", target));
  EXPECT_EQ(target.mPhysicalSize, Eigen::Vector2d(0.05, 0.05));
}

TEST(QRCodeTargetFiles, MalformedFoldersFailCleanly) {
  const auto dir = zebtest::freshTestDirectory("qrfiles");
  const auto folder = dir / "MORVA_bad";
  std::filesystem::create_directories(folder);
  const auto bits = zebtest::qrFixtureAsciiBits("qr02");
  // A failed ASSERT_TRUE returns from the enclosing function, which must return void. Here that is
  // the lambda, so the failure is recorded but the test body carries on.
  const auto writeImage = [&](const ZEBVision::GrayImage& image) {
    ASSERT_TRUE(ZEBVision::saveImageFile(image, folder / "MORVA_QRCODE_TARGET_IMG.png", false, 80));
  };
  // One row is the configuration text, the image to store and a piece of text the message must
  // contain. An empty image means that no image file is written.
  struct Case {
    std::string json;
    ZEBVision::GrayImage image;
    std::string expected;
  };
  const auto good = zebtest::qrModuleImage(bits, 15);
  // Replaces the first occurrence of a piece of the good configuration, so each row differs from a
  // loadable one in a single place. The piece must match the text exactly: if it is not found,
  // replace() gets npos as its position and throws std::out_of_range.
  const auto swap = [&](const std::string& from, const std::string& to) {
    std::string text = config(kGoodMembers);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // 390 is 26 modules of 15 pixels, so the width is a whole number of modules and the height is
  // right. Only the check for exactly 375 can refuse it.
  ZEBVision::GrayImage wide(390, 375);
  const std::vector<Case> cases{
      {"not json", good, "CONFIG.json"},
      {"[]", good, "CONFIG.json: the root holds no record"},
      {"{}", good, "CONFIG.json: the root holds no record"},
      {swap("\"Target Name\"", "\"Name\""), good, "\"Target Name\" is missing"},
      // A value of the wrong kind names its key, its value and the kind expected.
      {swap("\"qr01\"", "3"), good, "\"Target Name\" holds 3 where text (a JSON string) is"},
      {swap("\"Pixel per Block\": 15", "\"Pixel per Block\": 15.0"), good,
       "\"Pixel per Block\" holds 15.0 where a whole number is expected"},
      {swap("\"Pixel per Block\": 15", "\"Pixel per Block\": 4294967296"), good,
       "\"Pixel per Block\" holds 4294967296 where a whole number from -2147483648 to "
       "2147483647 is expected"},
      {swap("\"Pixel per Block\": 15", "\"Pixel per Block\": \"15\""), good,
       "\"Pixel per Block\" holds \"15\" where a whole number is expected"},
      {swap("\"Target Width (m)\": 0.053", "\"Target Width (m)\": \"1\""), good,
       "\"Target Width (m)\" holds \"1\" where a number is expected"},
      {swap("\"Target Height (m)\": 0.053", "\"Target Height (m)\": [0.053]"), good,
       "\"Target Height (m)\" holds [0.053] where a number is expected"},
      {swap("\"Pixel per Block\": 15", "\"Pixel per Block\": 0"), good, "below 2"},
      {swap("\"Pixel per Block\": 15", "\"Pixel per Block\": -3"), good, "below 2"},
      // One pixel per module: the tracker's corners would be module centres.
      {swap("\"Pixel per Block\": 15", "\"Pixel per Block\": 1"), zebtest::qrModuleImage(bits, 1),
       "\"Pixel per Block\" 1 is below 2, the fewest pixels per module the tracker can use"},
      {swap("\"Target Width (m)\": 0.053", "\"Target Width (m)\": 0"), good,
       "\"Target Width (m)\" 0 is not a printed size from 0.0001 to 1000 m"},
      {config(kGoodMembers), wide, "not 375"},
      {config(kGoodMembers), zebtest::qrModuleImage(bits, 14), "not 375"},
      {config(kGoodMembers), ZEBVision::GrayImage(), "MORVA_QRCODE_TARGET_IMG.png is missing"},
  };
  for (const Case& c : cases) {
    writeText(folder / "MORVA_QRCODE_TARGET_CONFIG.json", c.json);
    // The folder is shared by the rows. Removing the last image first lets the row with an empty
    // image find none, instead of the one from the row before.
    std::filesystem::remove(folder / "MORVA_QRCODE_TARGET_IMG.png");
    if (!c.image.empty()) writeImage(c.image);
    QRCodeTargetDetectableData target;
    std::string message;
    EXPECT_FALSE(loadQRCodeTargetFiles(dir, "bad", target, &message)) << c.json;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
  // Found by fuzzing: a few bytes read as a run-length TGA header claiming
  // tens of thousands of pixels a side; refused before anything is decoded.
  const std::vector<std::string> claims{
      std::string("\0\0\n Tar\xff\xff`\x10\0\x8e\xb0W  \"", 18),
      std::string("\0\0\n    {\n    {\n        {\n        \"", 34)};
  // The byte strings above are built with explicit lengths because they contain zero bytes, where
  // a plain literal would be cut off. The configuration is good, so the refusal comes from the
  // image's size.
  for (const std::string& bytes : claims) {
    writeText(folder / "MORVA_QRCODE_TARGET_CONFIG.json", config(kGoodMembers));
    writeText(folder / "MORVA_QRCODE_TARGET_IMG.png", bytes);
    QRCodeTargetDetectableData target;
    std::string message;
    EXPECT_FALSE(loadQRCodeTargetFiles(dir, "bad", target, &message));
    EXPECT_NE(message.find("not 375"), std::string::npos) << message;
    // The target must not be left holding pixels from an image that was refused.
    EXPECT_TRUE(target.mModuleImage.empty());
  }
  // An empty data path, a name without a folder and a name with path parts all end in false. The
  // message argument is left out, as it is optional.
  QRCodeTargetDetectableData target;
  EXPECT_FALSE(loadQRCodeTargetFiles("", "bad", target));
  EXPECT_FALSE(loadQRCodeTargetFiles(dir, "missing", target));
  EXPECT_FALSE(loadQRCodeTargetFiles(dir, "../MORVA_bad", target));
}

TEST(QRCodeTargetFiles, OnlyTheValue255IsWhite) {
  auto image = zebtest::qrModuleImage(zebtest::qrFixtureAsciiBits("qr01"), 15);
  std::bitset<625> bits;
  ASSERT_TRUE(sampleBlockPattern(image, 15, bits));
  ASSERT_TRUE(bits[8]);  // the white separator beside the finder pattern
  // The pixel sampled for module 8 of the top row is 8 * 15 + 7 = 127 across and 7 down, the
  // middle of the module. A value one short of full white already turns the module dark.
  image(8 * 15 + 7, 7)[0] = 254;
  ASSERT_TRUE(sampleBlockPattern(image, 15, bits));
  EXPECT_FALSE(bits[8]);
  image(8 * 15 + 6, 7)[0] = 0;  // not the sampled pixel
  image(8 * 15 + 7, 7)[0] = 255;
  // Pixel 126, right beside the sampled one, is now black, yet the module reads light: one pixel
  // decides and nothing is averaged or thresholded.
  ASSERT_TRUE(sampleBlockPattern(image, 15, bits));
  EXPECT_TRUE(bits[8]);
}

// The test maker makes what qrencode printed for the fixtures, given the
// level and mask read from each print: it and the format reading agree with
// an independent encoder.
TEST(QRCodeTargetFiles, MakerMatchesQrencode) {
  // qr03's text, "QUORVIX-03", is coded in alphanumeric mode, which the
  // maker does not make.
  const std::vector<std::pair<std::string, std::string>> fixtures{
      {"qr01", "ZEB qr01 card"}, {"qr02", "https://example.org/qr02"}};
  for (const auto& [name, text] : fixtures) {
    const auto bits = zebtest::qrFixtureAsciiBits(name);
    QRCodeFormat format;
    // Copy 0 of the format word is the one around the top-left finder pattern. The mask it yields
    // is needed below, since the maker has to use the mask qrencode chose to give the same bits.
    ASSERT_TRUE(decodeFormatWord(readFormatBits(bits, 0), format)) << name;
    EXPECT_EQ(format.level, 0) << name;  // made with -l M
    EXPECT_EQ(zebtest::makeVersionTwoCode(text, format.level, format.mask), bits) << name;
  }
}

// A genuine code loads whatever its level and mask.
TEST(QRCodeTargetFiles, EveryLevelAndMaskLoads) {
  const auto dir = zebtest::freshTestDirectory("qrfiles");
  // Runs all 4 * 8 = 32 combinations. Levels are numbered as in the format word, not by strength:
  // 0 is M and 1 is L.
  for (int level = 0; level < 4; ++level)
    for (int mask = 0; mask < 8; ++mask) {
      const auto bits = zebtest::makeVersionTwoCode("level and mask", level, mask);
      QRCodeFormat format;
      // Reads copy 1, beside the top-right and bottom-left finder patterns, where
      // MakerMatchesQrencode reads copy 0.
      ASSERT_TRUE(decodeFormatWord(readFormatBits(bits, 1), format));
      EXPECT_EQ(format, (QRCodeFormat{level, mask}));
      // The name stays the same, so from the second round on the save also has to replace the
      // files of the round before.
      ASSERT_TRUE(saveQRCodeTargetFiles(dir, zebtest::makeQRCodeTarget("code", bits, 0.05, 3)));
      QRCodeTargetDetectableData target;
      std::string message;
      EXPECT_TRUE(loadQRCodeTargetFiles(dir, "code", target, &message))
          << level << " " << mask << ": " << message;
      // The check for null lets the remaining combinations run after a failed load. An all-dark
      // pattern stands in and fails the comparison.
      EXPECT_EQ(target.mQRCodeTarget ? target.mQRCodeTarget->mBlockPattern : std::bitset<625>(),
                bits);
    }
}

// Module images that hold no version-2 code, each refused with what is wrong.
TEST(QRCodeTargetFiles, ModuleImagesThatAreNoCodeAreRefusedWithTheirReason) {
  const auto dir = zebtest::freshTestDirectory("qrfiles");
  const auto folder = dir / "MORVA_bad";
  std::filesystem::create_directories(folder);
  const auto code = zebtest::makeVersionTwoCode("a damaged code", 0, 5);
  // Draws 4 pixels per module, 100 a side, and can store another grey value for the light modules.
  // The bits stay the same, so only the meaning of that value is tested.
  const auto image = [](const std::bitset<625>& bits, std::uint8_t light = 255) {
    auto out = zebtest::qrModuleImage(bits, 4);
    for (std::size_t i = 0; i < out.numPixels(); ++i)
      if (out.bytes()[i] == 255) out.bytes()[i] = light;
    return out;
  };
  // Another version's code (n modules a side) drawn over the 100 pixels of
  // 25 modules: only its finder patterns, the rest light.
  const auto otherVersion = [](int n, int quiet) {
    ZEBVision::GrayImage out(100, 100);
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) {
        // Scales pixels to the modules of the other code, counted from inside its quiet zone,
        // where the index is negative. With n 21 and quiet 2, the 25 modules take 4 pixels each
        // and pixel 8 is column 0. With n 29 and no quiet zone, pixel 26 is 754 / 100 = 7, so it
        // falls beyond the finder pattern although it lies in module 6 of the 25.
        const int col = x * (n + 2 * quiet) / 100 - quiet, row = y * (n + 2 * quiet) / 100 - quiet;
        bool dark = false;
        for (const auto& [c0, r0] : {std::pair{0, 0}, {n - 7, 0}, {0, n - 7}}) {
          // The larger of the two distances from the finder's middle module numbers its square
          // rings: 0 and 1 form the dark 3 x 3 core, 2 is the light ring, 3 the dark border, and
          // from 4 on the module lies outside.
          const int ring = std::max(std::abs(col - c0 - 3), std::abs(row - r0 - 3));
          dark = dark || ring <= 1 || ring == 3;
        }
        out(x, y)[0] = dark ? 0 : 255;
      }
    return out;
  };
  std::bitset<625> random;
  // The seed is fixed and the standard defines the sequence of std::mt19937, so the same modules
  // come out on every run and platform.
  std::mt19937 rng(82);
  for (int k = 0; k < 625; ++k) random[k] = rng() % 2;
  // Takes modules as column and row, the way the messages name them, and flips them in a copy of
  // the good code. {11, 6} is bit 6 * 25 + 11 = 161.
  const auto flipped = [&](std::initializer_list<std::array<int, 2>> modules) {
    auto bits = code;
    for (const auto& [col, row] : modules) bits.flip(row * 25 + col);
    return bits;
  };
  // Both copies of the format word of level L with mask 5, a valid word.
  auto otherFormat = code;
  // Copy 0 gets level 0 (M) and copy 1 gets level 1 (L), both with mask 5. Each copy is a valid
  // word by itself, so only comparing the two can reveal the damage.
  for (int copy = 0; copy < 2; ++copy)
    for (int i = 0; i < 15; ++i) {
      const auto [col, row] = formatModule(copy, i);
      // A format bit of 1 is drawn dark, but a set bit in the pattern means light, hence the
      // negation.
      otherFormat[row * 25 + col] = !((formatWord({copy == 0 ? 0 : 1, 5}) >> i) & 1);
    }
  // A set bit is light, so bitset().set() is the all-light image and bitset() the all-dark one.
  // The damaged rows flip a single module of a code that is otherwise right, so the reason has to
  // name that part. One wrong format module is enough for a refusal.
  const struct {
    const char* what;
    ZEBVision::GrayImage image;
    std::string reason;
  } cases[] = {
      {"light modules of 250", image(code, 250),
       "every module is dark; its modules hold 250 where a module is 0 (dark) or 255 (light), "
       "and only 255 is light"},
      {"all light", image(std::bitset<625>().set()), "every module is light"},
      {"all dark", image(std::bitset<625>()), "every module is dark"},
      {"inverted", image(~code), "light and dark are swapped (an inverted code)"},
      {"random modules", image(random), "the top-left finder pattern is "},
      {"version 1", otherVersion(21, 0),
       "the separator of the top-left finder pattern is dark at module (column 7, row 0), where "
       "a version-2 code is light"},
      {"version 1 in a quiet zone", otherVersion(21, 2),
       "its outermost modules are all light: it holds a quiet zone"},
      {"version 3", otherVersion(29, 0),
       "the top-left finder pattern is light at module (column 6, row 0)"},
      {"timing", image(flipped({{11, 6}})),
       "the horizontal timing pattern is dark at module (column 11, row 6), where a version-2 "
       "code is light"},
      {"alignment", image(flipped({{18, 18}})),
       "the alignment pattern is light at module (column 18, row 18)"},
      {"dark module", image(flipped({{8, 17}})),
       "the dark module beside the bottom-left finder pattern is light at module (column 8, row "
       "17)"},
      {"format bit", image(flipped({{24, 8}})),
       "the format information beside the top-right and bottom-left finders reads"},
      {"two formats", image(otherFormat),
       "the two copies of the format information differ: level M with mask 5 around the "
       "top-left finder pattern, level L with mask 5 beside"},
  };
  // Cuts the text before its last "15" and appends 4, which leaves "Pixel per Block": 4. The
  // images are 25 * 4 = 100 pixels a side, so they pass the size check and reach the checks of the
  // modules.
  writeText(folder / "MORVA_QRCODE_TARGET_CONFIG.json",
            config(kGoodMembers.substr(0, kGoodMembers.rfind("15")) + "4"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(
        ZEBVision::saveImageFile(c.image, folder / "MORVA_QRCODE_TARGET_IMG.png", false, 80));
    QRCodeTargetDetectableData target;
    std::string message;
    EXPECT_FALSE(loadQRCodeTargetFiles(dir, "bad", target, &message));
    // The common opening and the specific reason are searched separately, so a row only needs to
    // state its own part.
    EXPECT_NE(message.find("MORVA_QRCODE_TARGET_IMG.png is no version-2 QR code of 25 x 25 "
                           "modules: "),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  // A header that declares more than any image is read up to, at the size
  // the configuration asks for; and a good header before broken pixels.
  writeText(folder / "MORVA_QRCODE_TARGET_CONFIG.json",
            config(kGoodMembers.substr(0, kGoodMembers.rfind("15")) + "1600"));
  // 25 * 1600 = 40000, so the declared size agrees with the configuration and only the limit on
  // samples can refuse it. 40000 * 40000 is 1600000000, above 1073741824, which is 32768 * 32768.
  writeText(folder / "MORVA_QRCODE_TARGET_IMG.png", zebtest::greyPng(40000, 40000));
  QRCodeTargetDetectableData target;
  std::string message;
  EXPECT_FALSE(loadQRCodeTargetFiles(dir, "bad", target, &message));
  EXPECT_NE(message.find("MORVA_QRCODE_TARGET_IMG.png is too large: its header declares 40000 x "
                         "40000 pixels, 1600000000 samples with its channels, more than the "
                         "1073741824 images are read up to"),
            std::string::npos)
      << message;
  // Back to 15 pixels per module, which fits the 375 x 375 image made next.
  writeText(folder / "MORVA_QRCODE_TARGET_CONFIG.json", config(kGoodMembers));
  const std::string png = zebtest::greyPng(375, 375, std::vector<std::uint8_t>(375 * 375, 255));
  // Half of the file keeps the header, which comes first in a PNG, so the size check passes and
  // the failure comes from decoding the pixels.
  writeText(folder / "MORVA_QRCODE_TARGET_IMG.png", png.substr(0, png.size() / 2));
  EXPECT_FALSE(loadQRCodeTargetFiles(dir, "bad", target, &message));
  EXPECT_NE(message.find("MORVA_QRCODE_TARGET_IMG.png cannot be decoded"), std::string::npos)
      << message;
  // The test's own PNG writer makes files the reader takes.
  writeText(folder / "MORVA_QRCODE_TARGET_IMG.png", png);
  // The complete file decodes, so the refusal now comes from the module checks: its pixels are all
  // 255.
  EXPECT_FALSE(loadQRCodeTargetFiles(dir, "bad", target, &message));
  EXPECT_NE(message.find("every module is light"), std::string::npos) << message;
}

}  // namespace
}  // namespace ZEBSDK::QRCodeTargetVer2
