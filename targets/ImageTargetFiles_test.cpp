/*
 * Saves image targets to disk, damages them and loads them back, checking both the values that
 * return and the words of each refusal. The usual path starts with zebtest::makeImageTarget, which
 * builds a target in memory; saveImageTargetFiles then writes its four files and
 * loadImageTargetFiles reads them. Damage goes in at one of two places: into the struct before
 * saving, because the writer accepts numbers that the reader refuses, or into the saved bytes, by
 * offset or by text search. The fixture gives each test a fresh folder. File sizes, offsets and
 * message texts are spelled out as literals, so a change of format or wording has to be made here
 * too.
 */
#include "targets/ImageTargetFiles.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <tuple>

#include <cereal/archives/portable_binary.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/BinaryFiles.h"
#include "targets/TargetFileNames.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

using zebtest::readAll;
using zebtest::writeAll;

// Overwrites sizeof(T) bytes in place, in the host's byte order, and leaves the string's length
// alone. The field must lie wholly inside the string. Callers spell out T because it fixes the
// width: putAt<std::int32_t>(b, 9, 3) changes bytes 9 to 12 and nothing else.
template <typename T>
void putAt(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Owns the folder that a test saves into. Nothing in it carries over, since the folder is made
// before a test body and removed after it.
class ImageTargetFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { root = zebtest::freshTestDirectory("zeb_imgfiles_"); }
  void TearDown() override { fs::remove_all(root); }
  // Takes the target's name without the "MORVA_" prefix, as the load and save calls do, so the
  // same word serves for both. It builds the path only; the file need not exist.
  fs::path file(const std::string& target, const std::string& name) {
    return root / ("MORVA_" + target) / name;
  }
  fs::path root;
};

// The sizes checked here are sums of the layout. A keypoint record is three 2 x 1 blocks of 24
// bytes (two 4-byte dimensions and two doubles), a 4-byte level, a 4-byte score and 32 descriptor
// bytes: 72 + 8 + 32 = 112, after 9 bytes of flag and count.
TEST_F(ImageTargetFilesTest, RoundTripIsExactAndSizesFollowTheFormat) {
  ImageTargetDetectableData saved = zebtest::makeImageTarget("Poster", 5, 64, 48);
  saved.mImages.resize(3);  // only the first is stored; the count is
  ASSERT_TRUE(saveImageTargetFiles(root, saved));
  EXPECT_EQ(fs::file_size(file("Poster", IMAGE_TARGET_KEYPOINT_FILE)), 9u + 112u * 5);
  // The 33 bytes before the pixels are the flag (1), the channels and row bytes (4 + 4), the size
  // block's dimensions (8), width and height (8) and the pixel count (8).
  EXPECT_EQ(fs::file_size(file("Poster", IMAGE_TARGET_IMAGE_FILE)), 33u + 64 * 48);
  // One flag byte, then the size block (8 + 8), focal length (8 + 16), principal point (8 + 16)
  // and five distortion coefficients (8 + 40): 1 + 16 + 24 + 24 + 48 = 113.
  EXPECT_EQ(fs::file_size(file("Poster", IMAGE_TARGET_CAMERA_FILE)), 113u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. It pins
  // the indentation, the root key and the name as first member, which the text edits in later
  // tests rely on.
  EXPECT_EQ(readAll(file("Poster", IMAGE_TARGET_CONFIG_FILE))
                .rfind("{\n    \"value0\": {\n        "
                       "\"mTargetName\": \"Poster\",",
                       0),
            0u);

  ImageTargetDetectableData loaded;
  // Puts a skew term into K that no file stores. The comparison of K below fails if the loader
  // fills in just the focal lengths and principal point and keeps the rest of the caller's matrix.
  loaded.mCamera.K(0, 1) = 7.0;  // replaced whatever the caller preset
  ASSERT_TRUE(loadImageTargetFiles(root, "Poster", loaded));
  EXPECT_EQ(loaded.mTargetName, "Poster");
  // The metadata has two physical sizes, so the third element is expected as 0.0 and does not come
  // from the file.
  EXPECT_EQ(loaded.mTargetPhysicalSize, (std::array<double, 3>{0.2, 0.15, 0.0}));
  EXPECT_EQ(loaded.mTargetLeftTopObjPoint, saved.mTargetLeftTopObjPoint);
  EXPECT_EQ(loaded.mTargetRightBottomObjPoint, saved.mTargetRightBottomObjPoint);
  EXPECT_EQ(loaded.mTargetCenter, saved.mTargetCenter);
  EXPECT_EQ(loaded.mFactorFromImageToPhysics, saved.mFactorFromImageToPhysics);
  EXPECT_EQ(loaded.mTrackabilityScore, saved.mTrackabilityScore);
  EXPECT_EQ(loaded.mDetectabilityScore, saved.mDetectabilityScore);
  ASSERT_EQ(loaded.mKeypoints.size(), saved.mKeypoints.size());
  for (std::size_t i = 0; i < saved.mKeypoints.size(); ++i) {
    const ImageTargetKeypoint &a = loaded.mKeypoints[i], &b = saved.mKeypoints[i];
    EXPECT_EQ(a.mImagePoint, b.mImagePoint);
    EXPECT_EQ(a.mAuxiliaryPoint, b.mAuxiliaryPoint);
    EXPECT_EQ(a.mObjectPoint, b.mObjectPoint);
    EXPECT_EQ(a.mScore, b.mScore);
    EXPECT_EQ(a.mLevel, b.mLevel);
    EXPECT_EQ(a.mDescriptor, b.mDescriptor);
  }
  // The stored count sets the length of mImages, while the image file holds pixels for the first
  // entry alone; the other two come back as empty images.
  ASSERT_EQ(loaded.mImages.size(), 3u);
  const ZEBVision::GrayImage& image = loaded.mImages[0];
  ASSERT_EQ(image.size(), saved.mImages[0].size());
  EXPECT_EQ(image.rowPixels(), 64);
  EXPECT_EQ(std::memcmp(image.data(), saved.mImages[0].data(), 64 * 48), 0);
  EXPECT_TRUE(loaded.mImages[1].empty());
  EXPECT_TRUE(loaded.mImages[2].empty());
  EXPECT_EQ(loaded.mCamera.width, 64);
  EXPECT_EQ(loaded.mCamera.focal, saved.mCamera.focal);
  EXPECT_EQ(loaded.mCamera.principalPoint, saved.mCamera.principalPoint);
  EXPECT_EQ(loaded.mCamera.distortion.coefficients, saved.mCamera.distortion.coefficients);
  EXPECT_EQ(loaded.mCamera.K, saved.mCamera.K);
  // The inverse focal length is not among the 113 bytes of the camera file. The loader derives it
  // from fx, here 80.5, and this catches a load that sets focal and forgets the inverse.
  EXPECT_EQ(loaded.mCamera.inverseFocal.x(), 1.0 / 80.5);
}

// Two edge cases in one target. With no keypoints the file is just the flag and the count, and the
// rule that some descriptor must be non-zero must not refuse an empty list.
TEST_F(ImageTargetFilesTest, NoKeypointsAndAViewAsImage) {
  ImageTargetDetectableData saved = zebtest::makeImageTarget("Empty", 0, 40, 40);
  const ZEBVision::GrayImage big = zebtest::patternImage(50, 45, 3);
  // The view's rows are 40 pixels wide but lie 50 pixels apart in memory, so copying 40 x 40 bytes
  // in one run would pick up pixels from outside the view.
  saved.mImages[0] = big.subImage(5, 2, 40, 40);  // rows written at the view's width
  ASSERT_TRUE(saveImageTargetFiles(root, saved));
  EXPECT_EQ(fs::file_size(file("Empty", IMAGE_TARGET_KEYPOINT_FILE)), 9u);
  ImageTargetDetectableData loaded;
  ASSERT_TRUE(loadImageTargetFiles(root, "Empty", loaded));
  EXPECT_TRUE(loaded.mKeypoints.empty());
  // The view starts at column 5, row 2, so its last pixel (39, 39) is (44, 41) of the big image. A
  // writer that ignored the row distance would be furthest off at this corner.
  EXPECT_EQ(loaded.mImages[0](39, 39)[0], big(44, 41)[0]);
}

TEST_F(ImageTargetFilesTest, StoredNameWinsAndMembersAreReadByPosition) {
  ASSERT_TRUE(saveImageTargetFiles(root, zebtest::makeImageTarget("Stored")));
  fs::rename(root / "MORVA_Stored", root / "MORVA_Folder");
  // The folder is now "Folder" while the metadata still says "Stored", which shows which of the
  // two names the loader reports. The key put in below has the same 16 characters as the one it
  // replaces and is no other member's key; a key that belongs to another member would be refused.
  std::string meta = readAll(file("Folder", IMAGE_TARGET_CONFIG_FILE));
  // Other keys in the same order read the same; extra members are ignored.
  meta.replace(meta.find("mTargetCenter(0)"), 16, "somethingElse(0)");
  meta.replace(meta.find("\"value0\""), 8, "\"root\"");
  // The inner rfind finds the root's closing brace and the outer one the brace before it, which
  // closes the record. The extra member therefore lands inside the record, after the 14 that are
  // read.
  meta.insert(meta.rfind('}', meta.rfind('}') - 1), ",\"extra\": 1\n");
  writeAll(file("Folder", IMAGE_TARGET_CONFIG_FILE), meta);
  ImageTargetDetectableData loaded;
  ASSERT_TRUE(loadImageTargetFiles(root, "Folder", loaded));
  EXPECT_EQ(loaded.mTargetName, "Stored");
  EXPECT_EQ(loaded.mTargetCenter, Eigen::Vector2d(0.0, 0.0));

  // Swapping two numeric members swaps the values read.
  const auto a = meta.find("\"mTrackabilityScore\": 0.625");
  // The 27 characters replaced are the quoted key (20), the colon and space (2) and 0.625 (5). The
  // shorter new value moves the rest of the text, which a reader of JSON does not notice.
  meta.replace(a, 27, "\"mTrackabilityScore\": 0.25");
  writeAll(file("Folder", IMAGE_TARGET_CONFIG_FILE), meta);
  ASSERT_TRUE(loadImageTargetFiles(root, "Folder", loaded));
  EXPECT_EQ(loaded.mTrackabilityScore, 0.25f);
}

// Portable binary archives open with a byte that tells the byte order, and the reader swaps bytes
// when it differs from the host's. Writing the camera file by hand in big-endian order exercises
// that path, which the project's own save does not take on a little-endian host.
TEST_F(ImageTargetFilesTest, BigEndianFilesLoadTheSameValues) {
  ASSERT_TRUE(saveImageTargetFiles(root, zebtest::makeImageTarget("BE")));
  {
    // The archive and the stream live in an inner block so that they are destroyed, and the bytes
    // flushed to disk, before the file is read back below.
    std::ofstream out(file("BE", IMAGE_TARGET_CAMERA_FILE), std::ios::binary | std::ios::trunc);
    cereal::PortableBinaryOutputArchive archive(
        out, cereal::PortableBinaryOutputArchive::Options::BigEndian());
    // Each block is its rows, its columns and then its values. The explicit std::int32_t matters,
    // because the archive writes a value at the width of its type. The camera's height of 480 need
    // not equal the target image's height.
    archive(std::int32_t{2}, std::int32_t{1}, std::int32_t{64}, std::int32_t{480});
    archive(std::int32_t{2}, std::int32_t{1}, 500.0, 501.0);
    archive(std::int32_t{2}, std::int32_t{1}, 32.5, 24.25);
    archive(std::int32_t{5}, std::int32_t{1}, 0.001, 0.002, 0.0003, 0.0004, 0.005);
  }
  EXPECT_EQ(readAll(file("BE", IMAGE_TARGET_CAMERA_FILE))[0], '\0');
  ImageTargetDetectableData loaded;
  ASSERT_TRUE(loadImageTargetFiles(root, "BE", loaded));
  EXPECT_EQ(loaded.mCamera.height, 480);
  EXPECT_EQ(loaded.mCamera.K(1, 2), 24.25);
  EXPECT_EQ(loaded.mCamera.distortion.coefficients[4], 0.005);
}

// Little-endian bytes of the listed values, as the file layouts spell them.
struct Bytes {
  std::string text;
  // Appends the value's bytes as they lie in memory and returns the object, so that fields can be
  // chained in file order. T is given at the call since it decides how many bytes are written.
  template <typename T>
  Bytes& put(T value) {
    // Memory order equals file order only on a little-endian host. On another host the expected
    // bytes would be wrong, so the build stops instead.
    static_assert(std::endian::native == std::endian::little);
    text.append(reinterpret_cast<const char*>(&value), sizeof(T));
    return *this;
  }
  // A 2 x 1 block as the files hold it: both dimensions as 4-byte integers, then x and y as
  // doubles, 24 bytes in all.
  Bytes& block(double x, double y) {
    return put<std::int32_t>(2).put<std::int32_t>(1).put(x).put(y);
  }
};

// The keypoint and image files byte for byte, spelled out here apart from the
// writer: a change made to both the writer and the reader (two fields
// swapped, say) passes every round trip but not this.
TEST_F(ImageTargetFilesTest, KeypointAndImageFilesKeepTheirLayoutByteForByte) {
  ImageTargetDetectableData target = zebtest::makeImageTarget("Golden", 0, 3, 2);
  // Fits the camera to the 3 x 2 image and clears its distortion. The target is loaded again
  // further down, so its image must still cover the box and the object point below must lie within
  // 3 target pixels of where the image point is mapped.
  target.mCamera.setCalibration(3, 2, 3.0, 3.0, 1.5, 1.0, 0, 0, 0, 0, 0);
  ImageTargetKeypoint k;
  k.mImagePoint = {1.5, 0.25};
  k.mAuxiliaryPoint = {-2.0, 3.0};
  k.mObjectPoint = {0.01, -0.02};
  k.mScore = 12.5f;
  k.mLevel = 2;
  // The bytes 200 to 231 all differ, so a shifted or reversed descriptor shows up. They also keep
  // the keypoint from having an all-zero descriptor, which would make the load refuse the file.
  for (int b = 0; b < 32; ++b) k.mDescriptor[b] = static_cast<std::uint8_t>(200 + b);
  target.mKeypoints = {k};
  ZEBVision::GrayImage image(3, 2);
  for (int i = 0; i < 6; ++i) image.data()[i][0] = static_cast<std::uint8_t>(10 * i + 1);
  target.mImages = {image};

  Bytes kpt;
  kpt.put<std::uint8_t>(1).put<std::uint64_t>(1);  // little-endian flag, count
  kpt.block(1.5, 0.25).block(-2.0, 3.0).block(0.01, -0.02);
  kpt.put<std::int32_t>(2).put<float>(12.5f);  // the level before the score
  for (int b = 0; b < 32; ++b) kpt.put<std::uint8_t>(static_cast<std::uint8_t>(200 + b));
  Bytes img;
  img.put<std::uint8_t>(1).put<std::int32_t>(1).put<std::int32_t>(3);  // flag, channels, row bytes
  img.put<std::int32_t>(2).put<std::int32_t>(1).put<std::int32_t>(3).put<std::int32_t>(
      2);  // width, height
  // The pixel count is 64 bits wide, unlike the 32-bit fields before it, and equals width x
  // height: 3 x 2 = 6.
  img.put<std::uint64_t>(6);
  for (int i = 0; i < 6; ++i) img.put<std::uint8_t>(static_cast<std::uint8_t>(10 * i + 1));

  ASSERT_TRUE(saveImageTargetFiles(root, target));
  EXPECT_EQ(readAll(file("Golden", IMAGE_TARGET_KEYPOINT_FILE)), kpt.text);
  EXPECT_EQ(readAll(file("Golden", IMAGE_TARGET_IMAGE_FILE)), img.text);

  // The reader takes the same bytes for the same fields (a row-byte count
  // that differs from the width is ignored).
  putAt<std::int32_t>(img.text, 5, 99);
  // The 99 just written replaces the row-byte count at offset 5, behind the flag (1 byte) and the
  // channel count (4 bytes). The comparison with img.text is already done, so the changed copy can
  // go over the saved file.
  writeAll(file("Golden", IMAGE_TARGET_IMAGE_FILE), img.text);
  ImageTargetDetectableData loaded;
  ASSERT_TRUE(loadImageTargetFiles(root, "Golden", loaded));
  ASSERT_EQ(loaded.mKeypoints.size(), 1u);
  EXPECT_EQ(loaded.mKeypoints[0].mLevel, 2);
  EXPECT_EQ(loaded.mKeypoints[0].mScore, 12.5f);
  EXPECT_EQ(loaded.mKeypoints[0].mAuxiliaryPoint, Eigen::Vector2d(-2.0, 3.0));
  EXPECT_EQ(loaded.mKeypoints[0].mDescriptor[31], 231);
  ASSERT_EQ(loaded.mImages[0].size(), (ZEBVision::ImageSize{3, 2}));
  // Pixel (2, 1) is column 2 of row 1, index 1 x 3 + 2 = 5, and so holds 10 x 5 + 1 = 51.
  EXPECT_EQ(loaded.mImages[0](2, 1)[0], 51);
}

// Every malformed file fails with an exception that names the problem; a
// missing metadata file is a plain false.
TEST_F(ImageTargetFilesTest, MalformedFilesFailCleanly) {
  using Edit = std::function<void(const fs::path& folder)>;
  // Turns a change of bytes into an edit of one file in a target's folder. The inner lambda
  // captures by copy because it runs in the loop below, long after the name and change passed here
  // are gone.
  auto editBytes = [](const std::string& name, std::function<void(std::string&)> change) -> Edit {
    return [=](const fs::path& folder) {
      std::string bytes = readAll(folder / name);
      change(bytes);
      writeAll(folder / name, bytes);
    };
  };
  auto replaceText = [&](std::string from, std::string to) {
    return editBytes(IMAGE_TARGET_CONFIG_FILE, [=](std::string& text) {
      // ASSERT_NE leaves only this lambda when the text is not found. The file is then written
      // back unchanged, so the case also fails further on, where the load succeeds. A change in
      // how the writer formats numbers shows up here.
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    });
  };
  const std::string kpt = IMAGE_TARGET_KEYPOINT_FILE, img = IMAGE_TARGET_IMAGE_FILE,
                    cam = IMAGE_TARGET_CAMERA_FILE;
  struct Case {
    const char* what;
    Edit edit;
    const char* says = "";  // part of the message
  };
  // The offsets used below follow from the layouts. Keypoints: count at 1, first block's rows at 9
  // and columns at 13. Image: channels at 1, size block's columns at 13, width at 17, height at
  // 21, pixel count at 25. Camera: the distortion block's rows at 1 + 16 + 24 + 24 = 65.
  const std::vector<Case> cases = {
      {"truncated keypoints", editBytes(kpt, [](std::string& b) { b.resize(b.size() - 10); })},
      {"keypoint count too large",
       editBytes(kpt, [](std::string& b) { putAt<std::uint64_t>(b, 1, 1ull << 40); })},
      {"keypoint block 3 x 1",
       editBytes(kpt, [](std::string& b) { putAt<std::int32_t>(b, 9, 3); })},
      {"keypoint block 1 x 2", editBytes(kpt,
                                         [](std::string& b) {
                                           // A 1 x 2 block holds as many doubles as a 2 x 1 block,
                                           // so the record keeps its length and a check of the
                                           // element count alone would let it through. The
                                           // dimensions themselves must be compared.
                                           putAt<std::int32_t>(b, 9, 1);
                                           putAt<std::int32_t>(b, 13, 2);
                                         })},
      {"image pixel count",
       editBytes(img, [](std::string& b) { putAt<std::uint64_t>(b, 25, 64 * 48 - 1); })},
      {"image pixel count huge",
       editBytes(img, [](std::string& b) { putAt<std::uint64_t>(b, 25, ~0ull); })},
      {"image three channels",
       editBytes(img, [](std::string& b) { putAt<std::int32_t>(b, 1, 3); })},
      {"image negative size", editBytes(img,
                                        [](std::string& b) {
                                          // Both sides are negated because the product (-64) x
                                          // (-48) = 3072 still equals the stored pixel count. Only
                                          // a check of the signs catches this.
                                          putAt<std::int32_t>(b, 17, -64);
                                          putAt<std::int32_t>(b, 21, -48);
                                        })},
      {"image size block 2 x 2",
       editBytes(img, [](std::string& b) { putAt<std::int32_t>(b, 13, 2); })},
      {"truncated image", editBytes(img, [](std::string& b) { b.resize(b.size() - 1); })},
      {"empty camera file", editBytes(cam, [](std::string& b) { b.clear(); })},
      {"distortion block 6 x 1",
       editBytes(cam, [](std::string& b) { putAt<std::int32_t>(b, 65, 6); })},
      {"camera file missing", [&](const fs::path& f) { fs::remove(f / cam); }},
      {"keypoint file missing", [&](const fs::path& f) { fs::remove(f / kpt); }},
      {"metadata not JSON",
       editBytes(IMAGE_TARGET_CONFIG_FILE, [](std::string& t) { t = "not json"; }),
       "not valid JSON: Invalid value. (at byte 1)"},
      {"metadata empty", editBytes(IMAGE_TARGET_CONFIG_FILE, [](std::string& t) { t.clear(); }),
       "not valid JSON: The document is empty. (at byte 0)"},
      {"metadata cut short",
       editBytes(IMAGE_TARGET_CONFIG_FILE, [](std::string& t) { t.resize(t.size() / 2); }),
       "not valid JSON"},
      {"metadata a bare number",
       editBytes(IMAGE_TARGET_CONFIG_FILE, [](std::string& t) { t = "42"; }),
       "holds no JSON object"},
      {"metadata root empty",
       editBytes(IMAGE_TARGET_CONFIG_FILE, [](std::string& t) { t = "{}"; })},
      {"metadata root not an object",
       editBytes(IMAGE_TARGET_CONFIG_FILE, [](std::string& t) { t = "{\"value0\": 5}"; }),
       "the root holds no record"},
      {"metadata members missing",
       editBytes(IMAGE_TARGET_CONFIG_FILE,
                 [](std::string& t) { t = "{\"value0\": {\"n\": \"A\", \"w\": 1.0}}"; })},
      {"image count 0", replaceText("\"mImages.size()\": 1", "\"mImages.size()\": 0")},
      {"image count negative", replaceText("\"mImages.size()\": 1", "\"mImages.size()\": -1")},
      {"image count fractional", replaceText("\"mImages.size()\": 1", "\"mImages.size()\": 1.5")},
      {"image count huge",
       replaceText("\"mImages.size()\": 1", "\"mImages.size()\": 1000000000000")},
      {"name moved after a number",
       replaceText("\"mTargetName\": \"Bad\",\n        \"mTargetPhysicalSize(0)\": 0.2",
                   "\"mTargetPhysicalSize(0)\": 0.2,\n        \"mTargetName\": \"Bad\""),
       "the 1st member is \"mTargetPhysicalSize(0)\" where \"mTargetName\" belongs"},
      {"name not a string", replaceText("\"mTargetName\": \"Bad\"", "\"mTargetName\": 7"),
       "MORVA_IMG_TARGET_CONFIG.json: \"mTargetName\" holds 7"},
      {"stored name leaves the folder",
       replaceText("\"mTargetName\": \"Bad\"", "\"mTargetName\": \"../x\"")},
      {"stored name empty", replaceText("\"mTargetName\": \"Bad\"", "\"mTargetName\": \"\"")},
      {"number of 450 digits",
       replaceText("\"mTargetPhysicalSize(0)\": 0.2",
                   "\"mTargetPhysicalSize(0)\": 0." + std::string(450, '0') + "1")},
      {"metadata nested too deeply",
       editBytes(IMAGE_TARGET_CONFIG_FILE,
                 [](std::string& t) { t = std::string(5000, '[') + std::string(5000, ']'); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Edits remove or cut files, so each case starts again from a complete target whose one
    // damaged file is the reason for the refusal.
    fs::remove_all(root / "MORVA_Bad");
    ASSERT_TRUE(saveImageTargetFiles(root, zebtest::makeImageTarget("Bad", 2, 64, 48)));
    c.edit(root / "MORVA_Bad");
    ImageTargetDetectableData loaded;
    // cereal::Exception and its JSON exception are separate types, and std::exception is a base of
    // both. Whatever the kind, the message must contain the case's text.
    try {
      loadImageTargetFiles(root, "Bad", loaded);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // The folder and the other three files are still there from the last case; taking away the
  // metadata alone is enough to turn the throw into a plain false.
  fs::remove(root / "MORVA_Bad" / IMAGE_TARGET_CONFIG_FILE);
  ImageTargetDetectableData untouched;
  EXPECT_FALSE(loadImageTargetFiles(root, "Bad", untouched));
  // "unknown" is the name of a freshly made target, so finding it here shows that the failed load
  // did not write to it.
  EXPECT_EQ(untouched.mTargetName, "unknown");
  EXPECT_FALSE(loadImageTargetFiles(root, "../MORVA_Bad", untouched));
}

// A number that no working target holds is refused where it is read, with
// the file, the field and the value: no target loads that could crash the
// tracker (a NaN image point became a negative grid index) or never be
// found. Files as the makers write them load.
// A member of the wrong kind or in another member's place is named, with the
// kind expected or the member that belongs there.
TEST_F(ImageTargetFilesTest, MembersOfTheWrongKindOrPlaceAreNamed) {
  ASSERT_TRUE(saveImageTargetFiles(root, zebtest::makeImageTarget("Kinds")));
  const std::string meta = readAll(file("Kinds", IMAGE_TARGET_CONFIG_FILE));
  // Replaces the value of one member and leaves the rest of the text as it was. It uses EXPECT_NE,
  // since ASSERT_NE cannot be used in a lambda that returns a value.
  const auto withValue = [&](const std::string& key, const std::string& value) {
    std::string text = meta;
    const auto at = text.find("\"" + key + "\": ");
    EXPECT_NE(at, std::string::npos) << key;
    // The value starts after the key, its two quotes, the colon and the space, hence size + 4. It
    // ends at a comma or, for the last member, which has no comma, at the line's end.
    const auto from = at + key.size() + 4, to = text.find_first_of(",\n", from);
    return text.replace(from, to - from, value);
  };
  // The members as `jq -S` writes them: sorted by key.
  std::vector<std::string> lines;
  std::istringstream in(meta);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Drops the two opening lines (the root's brace and the "value0" line) and the two closing
  // braces, which leaves one line for each member.
  std::vector<std::string> members(lines.begin() + 2, lines.end() - 2);
  // Trailing commas go before the sort, because the member that was last has none and may move up.
  // The loop that joins the lines puts commas back everywhere but after the new last one.
  for (std::string& m : members)
    if (m.ends_with(",")) m.pop_back();
  std::sort(members.begin(), members.end());
  std::string sorted = "{\n    \"value0\": {\n";
  for (std::size_t i = 0; i < members.size(); ++i)
    sorted += members[i] + (i + 1 < members.size() ? ",\n" : "\n");
  sorted += "    }\n}\n";
  std::string cut = meta;
  // Erases from the last comma up to the line break before the record's closing brace. That
  // removes the 14th member together with the comma before it, so the text stays valid JSON with
  // 13 members.
  cut.erase(cut.rfind(",\n"), cut.rfind("\n    }") - cut.rfind(",\n"));

  struct Case {
    std::string text, says;
  };
  std::vector<Case> cases{
      {withValue("mTargetName", "7"), "\"mTargetName\" holds 7 where text (a JSON string) is"},
      {withValue("mImages.size()", "1.0"),
       "\"mImages.size()\" holds 1.0 where a whole number is expected"},
      {withValue("mImages.size()", "-1"),
       "\"mImages.size()\" holds -1 where a whole number of 0 or more is expected"},
      {sorted,
       "members are read by position: the 1st member is \"mDetectabilityScore\" where "
       "\"mTargetName\" belongs"},
      {cut,
       "members are read by position: it holds 13, where \"mDetectabilityScore\" is the "
       "14th of 14 members"},
      {"{\"value0\": 5}", "the root holds no record (an object under its first member)"},
  };
  // The other 12 of the 14 members all hold numbers. Each gets the string "0.5" in turn, so a
  // member read without the check of its kind is found by name.
  for (const char* key :
       {"mTargetPhysicalSize(0)", "mTargetPhysicalSize(1)", "mTargetLeftTopObjPoint(0)",
        "mTargetLeftTopObjPoint(1)", "mTargetRightBottomObjPoint(0)",
        "mTargetRightBottomObjPoint(1)", "mTargetCenter(0)", "mTargetCenter(1)",
        "mFactorFromImageToPhysics(0)", "mFactorFromImageToPhysics(1)", "mTrackabilityScore",
        "mDetectabilityScore"})
    cases.push_back({withValue(key, "\"0.5\""),
                     fmt::format("\"{}\" holds \"0.5\" where a number is expected", key)});
  for (const Case& c : cases) {
    // Only the metadata is rewritten; the keypoint, image and camera files stay as saved and
    // cannot be the cause of the refusal.
    writeAll(file("Kinds", IMAGE_TARGET_CONFIG_FILE), c.text);
    ImageTargetDetectableData loaded;
    try {
      loadImageTargetFiles(root, "Kinds", loaded);
      ADD_FAILURE() << "loaded " << c.text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST_F(ImageTargetFilesTest, NumbersNoTargetHoldsAreRefusedWithFieldAndValue) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  using Damage = std::function<void(ImageTargetDetectableData&)>;
  // Makes a damage that applies one change to every keypoint. It holds the change by copy, as the
  // damage is run later from the table.
  auto everyKeypoint = [](std::function<void(ImageTargetKeypoint&)> change) -> Damage {
    return [=](ImageTargetDetectableData& t) {
      for (ImageTargetKeypoint& k : t.mKeypoints) change(k);
    };
  };
  const std::string kpt = IMAGE_TARGET_KEYPOINT_FILE, meta = IMAGE_TARGET_CONFIG_FILE,
                    cam = IMAGE_TARGET_CAMERA_FILE;
  struct Case {
    const char* what;
    Damage damage;
    std::string file, says;
  };
  // Each entry spoils one number and leaves the others as the builder made them, so the expected
  // text can quote the neighbours too: with x set to NaN, keypoint 0 still reports its y of 2.25.
  const std::vector<Case> cases = {
      {"first image point x NaN", [&](auto& t) { t.mKeypoints[0].mImagePoint.x() = nan; }, kpt,
       "keypoint 0's image point (nan, 2.25) is not inside the 64 x 48 target image"},
      {"first image point y infinite", [&](auto& t) { t.mKeypoints[0].mImagePoint.y() = inf; }, kpt,
       "keypoint 0's image point (1.5, inf) is not inside"},
      {"an image point off the image", [&](auto& t) { t.mKeypoints[3].mImagePoint.x() = 65.5; },
       kpt, "keypoint 3's image point (65.5, 8.25) is not inside the 64 x 48 target image"},
      {"every object point NaN", everyKeypoint([&](auto& k) { k.mObjectPoint.setConstant(nan); }),
       kpt, "keypoint 0's object point (nan, nan) lies outside the target's box"},
      {"every object point 1e300",
       everyKeypoint([](auto& k) { k.mObjectPoint.setConstant(1e300); }), kpt,
       "keypoint 0's object point (1e+300, 1e+300) lies outside the target's box"},
      {"no descriptors", everyKeypoint([](auto& k) { k.mDescriptor.fill(0); }), kpt,
       "none of its 20 keypoints has a descriptor"},
      {"an infinite score", [](auto& t) { t.mKeypoints[2].mScore = INFINITY; }, kpt,
       "keypoint 2's score is inf"},
      {"an auxiliary point NaN", [&](auto& t) { t.mKeypoints[0].mAuxiliaryPoint.y() = nan; }, kpt,
       "keypoint 0's auxiliary point (0, nan) is not a number"},
      {"scale factors 0", [](auto& t) { t.mFactorFromImageToPhysics.setZero(); }, meta,
       "mFactorFromImageToPhysics(0) is 0: the size of a target pixel is positive"},
      {"a negative scale factor", [](auto& t) { t.mFactorFromImageToPhysics.y() = -0.01; }, meta,
       "mFactorFromImageToPhysics(1) is -0.01"},
      {"width 0", [](auto& t) { t.mTargetPhysicalSize[0] = 0.0; }, meta,
       "mTargetPhysicalSize(0) is 0: a printed target's size is positive"},
      {"a box without area", [](auto& t) { t.mTargetRightBottomObjPoint.y() = -0.075; }, meta,
       "the target's box from left-top (-0.1, -0.075) to right-bottom (0.1, -0.075) has no area"},
      {"the centre off the target",
       [](auto& t) {
         t.mTargetCenter = {5.0, 0.0};
       },
       meta, "the target's centre (5, 0) lies outside its box"},
      {"focal length 0",
       [](auto& t) {
         t.mCamera.setIntrinsics({0.0, 81.25}, {32.0, 24.0});
       },
       cam, "the focal length 0 x 81.25 cannot map target pixels onto the target"},
      {"focal length NaN",
       [&](auto& t) {
         t.mCamera.setIntrinsics({nan, nan}, {32.0, 24.0});
       },
       cam, "the focal length nan x nan cannot map"},
      {"focal length 5e-324 (its inverse infinite)",
       [](auto& t) {
         // 5e-324 is the smallest positive double. It is not 0 and it is finite, but 1 / 5e-324
         // overflows to infinity, so a test of the focal length alone would accept it.
         t.mCamera.setIntrinsics({5e-324, 81.25}, {32.0, 24.0});
       },
       cam, "the focal length 5e-324 x 81.25 cannot map"},
      {"the principal point NaN",
       [&](auto& t) {
         t.mCamera.setIntrinsics({80.5, 81.25}, {nan, 24.0});
       },
       cam, "the principal point (nan, 24) is not a number"},
      {"a camera image of a negative side", [](auto& t) { t.mCamera.height = -1; }, cam,
       "the camera's image is 64 x -1 pixels"},
      {"distortion NaN", [&](auto& t) { t.mCamera.distortion.coefficients[4] = nan; }, cam,
       "the distortion coefficients (0.01, -0.002, 0.0005, -0.0001, nan) are not all numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "MORVA_Bad");
    ImageTargetDetectableData damaged = zebtest::makeImageTarget("Bad", 20, 64, 48);
    c.damage(damaged);
    // The save has to succeed with the damaged numbers. It does not judge them; the refusal under
    // test belongs to the load.
    ASSERT_TRUE(saveImageTargetFiles(root, damaged));
    ImageTargetDetectableData loaded;
    const std::string refusal =
        zebtest::refusalOf([&] { loadImageTargetFiles(root, "Bad", loaded); });
    // Requires the full path, a colon and the text in one piece, so a refusal that blames another
    // of the four files does not pass.
    EXPECT_NE(refusal.find(file("Bad", c.file).string() + ": " + c.says), std::string::npos)
        << refusal;
  }
  // Numbers in the metadata text that are no numbers, or beyond a float.
  for (const auto& [from, to, says] :
       {std::tuple<std::string, std::string, std::string>{"\"mTargetCenter(0)\": 0.0",
                                                          "\"mTargetCenter(0)\": NaN",
                                                          "mTargetCenter(0) is nan, not a number"},
        {"\"mTrackabilityScore\": 0.625", "\"mTrackabilityScore\": 1e300",
         "mTrackabilityScore is 1e+300, beyond what the score holds"}}) {
    // These two values are put into the text itself. 1e300 is a valid double, but the score is a
    // float, whose largest value is about 3.4e38, so the range has to be checked before the number
    // is narrowed.
    SCOPED_TRACE(to);
    fs::remove_all(root / "MORVA_Bad");
    ASSERT_TRUE(saveImageTargetFiles(root, zebtest::makeImageTarget("Bad", 20, 64, 48)));
    std::string text = readAll(file("Bad", meta));
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), to);
    writeAll(file("Bad", meta), text);
    ImageTargetDetectableData loaded;
    const std::string refusal =
        zebtest::refusalOf([&] { loadImageTargetFiles(root, "Bad", loaded); });
    EXPECT_NE(refusal.find(says), std::string::npos) << refusal;
  }
}

// Numbers each in range but wrong against the others: the image, mapped onto
// the plane through the camera and the factors, must cover the box, and each
// keypoint's object point lie where its image point is mapped (3 target
// pixels allowed). The mapping's focal length and principal point cancel, so
// any camera without distortion maps as the maker's does.
TEST_F(ImageTargetFilesTest, NumbersThatDisagreeAreRefusedAndCamerasThatMapTheSameLoad) {
  const std::string kpt = IMAGE_TARGET_KEYPOINT_FILE, meta = IMAGE_TARGET_CONFIG_FILE;
  const std::string covers = "does not cover the target's box from (-0.1, -0.075) to (0.1, 0.075)";
  const std::string misses = "the object points, the factors or the camera are wrong";
  using Damage = std::function<void(ImageTargetDetectableData&)>;
  // The coefficients stand in the order k1, k2, two tangential terms, k3, so k3 goes to index 4.
  // The tangential terms stay 0 in these cases.
  auto distortion = [](double k1, double k2, double k3) -> Damage {
    return [=](ImageTargetDetectableData& t) {
      t.mCamera.distortion.coefficients << k1, k2, 0.0, 0.0, k3;
    };
  };
  struct Case {
    const char* what;
    Damage damage;
    std::string file = {}, says = {};  // no file: loads
  };
  // Offsets are given in target pixels on both sides of the tolerance of 3: a box 4 pixels too
  // wide and an object point 3.5 off are refused, 2.5 loads. With factors of 1e30 the image still
  // covers the box, so the keypoint file is blamed; with halved factors it reaches about half way
  // across, so the metadata is.
  const std::vector<Case> cases = {
      {"factors 1e30", [](auto& t) { t.mFactorFromImageToPhysics.setConstant(1e30); }, kpt, misses},
      {"factors 5e-324", [](auto& t) { t.mFactorFromImageToPhysics.setConstant(5e-324); }, meta,
       "mFactorFromImageToPhysics (5e-324, 5e-324) of MORVA_IMG_TARGET_CONFIG.json, reaches from"},
      {"factors halved", [](auto& t) { t.mFactorFromImageToPhysics /= 2.0; }, meta, covers},
      {"the box 4 pixels wider than the image",
       [](auto& t) { t.mTargetRightBottomObjPoint.x() += 4 * t.mFactorFromImageToPhysics.x(); },
       meta, "the factors, the box or the camera are wrong"},
      {"distortion 1e30", distortion(1e30, 0.0, 0.0), meta, "distortion (1e+30, 0, 0, 0, 0)"},
      {"k1 -50, k2 1e6", distortion(-50.0, 1e6, 0.0), meta, covers},
      {"k3 -50", distortion(0.0, 0.0, -50.0), meta, covers},
      {"every object point at (5e-324, 5e-324)",
       [](auto& t) {
         // The value is finite and lies at the middle of the box, so the check of a single object
         // point accepts it. Keypoint 0 has its image point near the left-top corner, about 30
         // pixels away, and only the comparison of the two exposes it.
         for (auto& k : t.mKeypoints) k.mObjectPoint.setConstant(5e-324);
       },
       kpt, "keypoint 0's object point (5e-324, 5e-324) lies "},
      {"an object point 3.5 pixels off",
       [](auto& t) { t.mKeypoints[7].mObjectPoint.x() += 3.5 * t.mFactorFromImageToPhysics.x(); },
       kpt, "keypoint 7's object point"},
      {"an object point 2.5 pixels off",
       [](auto& t) { t.mKeypoints[7].mObjectPoint.y() -= 2.5 * t.mFactorFromImageToPhysics.y(); }},
      {"the box 2.5 pixels past the image",
       [](auto& t) { t.mTargetLeftTopObjPoint.y() -= 2.5 * t.mFactorFromImageToPhysics.y(); }},
      {"an identity camera",
       [](auto& t) { t.mCamera.setCalibration(64, 48, 1, 1, 0, 0, 0, 0, 0, 0, 0); }},
      {"a default camera's size (0 x 0)",
       [](auto& t) { t.mCamera.setCalibration(0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0); }},
      {"fx 2 widths, the principal point at a quarter",
       [](auto& t) { t.mCamera.setCalibration(64, 48, 128, 128, 16, 12, 0, 0, 0, 0, 0); }},
      {"a real lens's distortion, the object points mapped through it",
       [](auto& t) {
         // The calibration is set first because the mapping below refers to this camera. Undoing a
         // k1 of -0.1 moves points away from the principal point, here the image's centre, so the
         // mapped image still covers the box.
         t.mCamera.setCalibration(64, 48, 52, 52, 32, 24, -0.1, 0.01, 0, 0, 0);
         const ImageTargetPlaneMapping map(t.mCamera, t.mFactorFromImageToPhysics,
                                           t.mTargetLeftTopObjPoint);
         // The object points must go through the same mapping that the load applies. Left where
         // the target without distortion had them, they would be off by the lens's bending of the
         // image.
         for (auto& k : t.mKeypoints) k.mObjectPoint = map(k.mImagePoint);
       }},
      {"keypoints on levels -1, 1000 and 2^31 - 1",
       [](auto& t) {
         // Gives the keypoints the four levels in turn. These files must load, so the reader may
         // not refuse a level for its value, not even a negative one.
         for (std::size_t i = 0; i < t.mKeypoints.size(); ++i)
           t.mKeypoints[i].mLevel = std::array<std::int32_t, 4>{
               -1, 0, 1000, std::numeric_limits<std::int32_t>::max()}[i % 4];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "MORVA_Bad");
    ImageTargetDetectableData damaged = zebtest::makeImageTarget("Bad", 20, 64, 48);
    // A lens keeps object points where it maps the image points.
    damaged.mCamera.distortion.coefficients.setZero();
    // The damage comes after the distortion is cleared, since several cases set a distortion of
    // their own that would otherwise be wiped out.
    c.damage(damaged);
    ASSERT_TRUE(saveImageTargetFiles(root, damaged));
    ImageTargetDetectableData loaded;
    const std::string refusal =
        zebtest::refusalOf([&] { loadImageTargetFiles(root, "Bad", loaded); });
    // refusalOf gives "loaded" when nothing was thrown, which is what a case without a file
    // expects.
    if (c.file.empty()) {
      EXPECT_EQ(refusal, "loaded");
      continue;
    }
    // The path and the text are looked for separately, as the expected text here may stand further
    // into the message and not directly behind the path.
    EXPECT_NE(refusal.find(file("Bad", c.file).string() + ": "), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
  }

  // Those cameras map every pixel to L + (p + 1/2) f, as the maker does.
  ImageTargetDetectableData plain = zebtest::makeImageTarget("Plain", 0, 64, 48);
  plain.mCamera.distortion.coefficients.setZero();
  const Eigen::Vector2d L = plain.mTargetLeftTopObjPoint, f = plain.mFactorFromImageToPhysics;
  for (const auto& [fx, cx, cy] :
       {std::tuple{80.5, 32.0, 24.0}, std::tuple{1.0, 0.0, 0.0}, std::tuple{128.0, 16.0, 12.0}}) {
    // F and c cancel in the mapping. For x = 31.25 with fx = 128 and cx = 16, undistorting gives
    // 15.25 / 128, taking off the offset adds (16.5 + L / f) / 128, and the scale 128 f turns the
    // sum into 31.75 f + L, which is L + (p + 1/2) f.
    plain.mCamera.setIntrinsics({fx, fx}, {cx, cy});
    const ImageTargetPlaneMapping map(plain.mCamera, f, L);
    // Pixel centres are at integers, so a 64 x 48 image reaches from -0.5 to 63.5 and 47.5. The
    // first and last points are therefore its outer corners, the first mapping to L itself; the
    // middle one is an ordinary inner point.
    for (const Eigen::Vector2d& p :
         {Eigen::Vector2d(-0.5, -0.5), Eigen::Vector2d(31.25, 7.5), Eigen::Vector2d(63.5, 47.5)})
      EXPECT_NEAR((map(p) - L - (p + Eigen::Vector2d(0.5, 0.5)).cwiseProduct(f)).norm(), 0.0, 1e-15)
          << fx;
  }
}

// A file that ends after its counts say: whole keypoint records after the
// last one show its count short and are refused; other extra bytes are
// noted (the image's pixel count is its width x height, whose agreement
// with the box is checked) and the target loads.
TEST_F(ImageTargetFilesTest, BytesAfterTheDataAreRefusedWhenTheyShowAShortCount) {
  const std::string kpt = IMAGE_TARGET_KEYPOINT_FILE, img = IMAGE_TARGET_IMAGE_FILE,
                    cam = IMAGE_TARGET_CAMERA_FILE;
  struct Case {
    std::string file;
    std::size_t extra;
    std::string says;  // refusal or note
    bool loads;
  };
  // With 20 keypoints the file ends at 9 + 20 x 112 = 2249. An excess of 112 or 336 bytes is one
  // or three whole records and is refused. 1024 bytes are more than nine records but no multiple
  // of 112 (9 x 112 = 1008), so they are noted like the 5.
  const std::vector<Case> cases = {
      {kpt, 112,
       "112 bytes follow the end of its data: they are whole keypoint records (1 of "
       "them) past its count of 20: the count is short",
       false},
      {kpt, 336,
       "336 bytes follow the end of its data: they are whole keypoint records (3 of them)", false},
      {kpt, 5, "the 5 bytes after the end of its data (at byte 2249 of 2254) are not read", true},
      {kpt, 1024, "the 1024 bytes after the end of its data", true},
      {img, 64, "the 64 bytes after the end of its data (at byte 3105 of 3169) are not read", true},
      {cam, 8, "the 8 bytes after the end of its data (at byte 113 of 121) are not read", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " + " + std::to_string(c.extra));
    fs::remove_all(root / "MORVA_Long");
    ASSERT_TRUE(saveImageTargetFiles(root, zebtest::makeImageTarget("Long", 20, 64, 48)));
    // Reads the whole file before writing it back with the filler behind it, so the data and its
    // counts stay as saved and just the length changes.
    writeAll(file("Long", c.file), readAll(file("Long", c.file)) + std::string(c.extra, '\x5a'));
    // The collector is not handed to the load, so it has to exist before the load runs. Made anew
    // for each case, it holds the notes of that load alone.
    ZEBVision::ReadNotes notes;
    ImageTargetDetectableData loaded;
    const std::string refusal =
        zebtest::refusalOf([&] { loadImageTargetFiles(root, "Long", loaded); });
    if (c.loads) {
      EXPECT_EQ(refusal, "loaded");
      // Exactly one note is expected: the three files that were not lengthened must not add any.
      ASSERT_EQ(notes.notes().size(), 1u);
      EXPECT_EQ(notes.notes()[0].rfind(file("Long", c.file).string() + ": ", 0), 0u);
      EXPECT_NE(notes.notes()[0].find(c.says), std::string::npos) << notes.notes()[0];
    } else {
      EXPECT_NE(refusal.find(file("Long", c.file).string() + ": " + c.says), std::string::npos)
          << refusal;
    }
  }
}

// The targets the project's makers wrote load: the test fixture and the
// bundled sample (zeb_make_sample's output).
TEST_F(ImageTargetFilesTest, TheMakersTargetsLoad) {
  // These targets are read from the source tree and not from the fixture's folder. The names in
  // the list leave out the "MORVA_" prefix, which the loader adds.
  const fs::path data(ZEB_TEST_DATA_DIR);
  for (const auto& [folder, name] :
       {std::pair{data / "targets", "poster"},
        std::pair{data / ".." / ".." / "samples" / "viewer" / "sample" / "targets", "astronaut"}}) {
    SCOPED_TRACE(name);
    ImageTargetDetectableData loaded;
    EXPECT_TRUE(loadImageTargetFiles(folder, name, loaded));
  }
}

// Covers saves that fail while writing, saves that cannot make the folder and saves refused for
// their arguments. Each must return false without throwing and leave the disk as it was.
TEST_F(ImageTargetFilesTest, FailedSavesLeaveNoHalfWrittenTarget) {
  ImageTargetDetectableData target = zebtest::makeImageTarget("Kept");
  ASSERT_TRUE(saveImageTargetFiles(root, target));
  const std::string before = readAll(file("Kept", IMAGE_TARGET_CONFIG_FILE));

  // A folder where the camera file goes: nothing of the new save lands.
  fs::remove(file("Kept", IMAGE_TARGET_CAMERA_FILE));
  // A file cannot be renamed onto a folder, so the camera file can never reach its place, while
  // nothing stands in the way of the other three.
  fs::create_directory(file("Kept", IMAGE_TARGET_CAMERA_FILE));
  // Makes the new metadata differ from the old. Without this change, the comparison below would
  // pass even if the failed save had replaced the file.
  target.mTrackabilityScore = 0.25f;
  EXPECT_FALSE(saveImageTargetFiles(root, target));
  EXPECT_EQ(readAll(file("Kept", IMAGE_TARGET_CONFIG_FILE)), before);
  // The temporary files end in ".part", and a failed save has to clear them away too, not just
  // keep the old files.
  for (const auto& entry : fs::directory_iterator(root / "MORVA_Kept"))
    EXPECT_NE(entry.path().extension(), ".part");

  // A file where the target folder goes.
  writeAll(root / "MORVA_Blocked", "x");
  EXPECT_FALSE(saveImageTargetFiles(root, zebtest::makeImageTarget("Blocked")));

  // Preconditions: a plain name and a first image with pixels.
  EXPECT_FALSE(saveImageTargetFiles(root, zebtest::makeImageTarget("../Out")));
  ImageTargetDetectableData noImage = zebtest::makeImageTarget("NoImage");
  // Two ways to have no pixels: an empty list here, and further down a list whose first image is
  // empty. A check of the list's size alone would miss the second.
  noImage.mImages.clear();
  EXPECT_FALSE(saveImageTargetFiles(root, noImage));
  noImage.mImages.emplace_back();
  EXPECT_FALSE(saveImageTargetFiles(root, noImage));
  // The arguments are checked before the folder is created, so a refused save leaves not even an
  // empty folder behind.
  EXPECT_FALSE(fs::exists(root / "MORVA_NoImage"));
  EXPECT_FALSE(fs::exists(root.parent_path() / "MORVA_Out"));
}

}  // namespace
}  // namespace ZEBSDK
