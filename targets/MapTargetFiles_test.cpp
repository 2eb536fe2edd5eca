/*
 * Checks that a map target written to disk comes back the same, and that damaged files are refused
 * with a useful message. Tests start from a small map built by makeMap, save it under a fresh
 * directory, and then load it directly or after damage. Damage goes in at two levels: values
 * changed in memory before the save, which the save accepts, and bytes or JSON text overwritten in
 * the finished files. The refusals under test therefore come from the load, either as a thrown
 * exception whose text is examined or as a plain false.
 */
#include "targets/MapTargetFiles.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "targets/TargetFileNames.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

using zebtest::readAll;
using zebtest::writeAll;

// Gives tests a directory of their own, so they can reuse target names such as "Good" or "Bad"
// without meeting files left by another test. Paths are built from `root`, which is set before the
// test body runs and removed with its contents afterwards.
class MapTargetFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { root = zebtest::freshTestDirectory("zeb_mapfiles_"); }
  void TearDown() override { fs::remove_all(root); }
  // The path is spelled out here rather than asked of the library, so a change to the "MORVA_"
  // folder prefix shows up as a failing test.
  fs::path file(const std::string& target, const std::string& name) {
    return root / ("MORVA_" + target) / name;
  }
  // Axis size and version are set away from the values a default target is saved with (0.1 and 0),
  // so a load that skipped either one would be noticed.
  MapTargetDetectableData target(const std::string& name) {
    MapTargetDetectableData t;
    t.mTargetName = name;
    t.mAxisSize = 0.25;
    t.mVersion.store(9);
    t.mMap = zebtest::makeMap();
    return t;
  }
  fs::path root;
};

// Compares what the file stores exactly, with no tolerance, because doubles are written in binary.
// The inverse pose and the pyramid are left out: the load recomputes them, and callers check them
// separately. ASSERT_EQ on the keypoint counts leaves only this helper when it fails, which is
// enough to keep the loop from indexing past the shorter list.
void expectSameKeyframe(const SLAM::Keyframe& a, const SLAM::Keyframe& b) {
  EXPECT_EQ(a.mId, b.mId);
  EXPECT_EQ(a.mPose.rotation.coeffs(), b.mPose.rotation.coeffs());
  EXPECT_EQ(a.mPose.translation, b.mPose.translation);
  ASSERT_EQ(a.mKeypoints.size(), b.mKeypoints.size());
  for (std::size_t i = 0; i < a.mKeypoints.size(); ++i) {
    EXPECT_EQ(a.mKeypoints[i].mPosition, b.mKeypoints[i].mPosition);
    EXPECT_EQ(a.mKeypoints[i].mScore, b.mKeypoints[i].mScore);
    EXPECT_EQ(a.mKeypoints[i].mFromKnownPoint, b.mKeypoints[i].mFromKnownPoint);
    EXPECT_EQ(a.mKeypoints[i].mDescriptors, b.mKeypoints[i].mDescriptors);
  }
}

TEST_F(MapTargetFilesTest, RoundTripIsExact) {
  const MapTargetDetectableData saved = target("Hall");
  ASSERT_TRUE(saveMapTargetFiles(root, saved));
  MapTargetDetectableData loaded;
  ASSERT_TRUE(loadMapTargetFiles(root, "Hall", loaded));
  EXPECT_EQ(loaded.mTargetName, "Hall");
  // The derived target has a mTargetName that hides the one in its base Target. The load fills the
  // derived one only, and the base keeps "unknown".
  EXPECT_EQ(loaded.Target::mTargetName, "unknown");
  EXPECT_EQ(loaded.mAxisSize, 0.25);
  EXPECT_EQ(loaded.mVersion.load(), 9u);
  const SLAM::Map &a = loaded.mMap, &b = saved.mMap;
  EXPECT_EQ(a.mName, "room");
  ASSERT_EQ(a.mKeyframes.size(), b.mKeyframes.size());
  // The loop walks the saved map and looks records up by id, because the loaded table need not
  // iterate in the same order. at() throws on a missing id, and together with the size check above
  // this rules out both lost and extra keyframes.
  for (const auto& [id, keyframe] : b.mKeyframes) {
    const SLAM::Keyframe& back = a.mKeyframes.at(id);
    expectSameKeyframe(back, keyframe);
    // Level 0 is the blurred stored image, the levels and factor as saved.
    ASSERT_TRUE(back.mImagePyramid);
    // Four levels at 0.5 from 640 x 480 give 320 x 240, 160 x 120 and 80 x 60. Only the base image
    // is stored, so level 1 having the right size shows that the smaller levels were built again.
    EXPECT_EQ(back.mImagePyramid->getNumLevels(), 4);
    EXPECT_EQ(back.mImagePyramid->getDownSamplingFactor(), 0.5);
    EXPECT_EQ(back.mImagePyramid->getImage(0).size(), (ZEBVision::ImageSize{640, 480}));
    EXPECT_EQ(back.mImagePyramid->getImage(1).size(), (ZEBVision::ImageSize{320, 240}));
    // Composing the recomputed inverse with the pose should give no translation. The tolerance
    // allows for rounding in the products, unlike the stored numbers, which must match to the bit.
    EXPECT_NEAR((back.mInversePose * back.mPose).translation.norm(), 0.0, 1e-12);
  }
  // The literal counts, 3 here and 4 for the observations, also pin down the sample map, so the
  // loops below cannot pass by having nothing to compare.
  ASSERT_EQ(a.mMapPoints.size(), 3u);
  for (const auto& [id, point] : b.mMapPoints) {
    const SLAM::MapPoint& back = a.mMapPoints.at(id);
    EXPECT_EQ(back.mId, point.mId);
    EXPECT_EQ(back.mPosition, point.mPosition);
    EXPECT_EQ(back.mFixed, point.mFixed);
    EXPECT_EQ(back.mReferenceKeyframeId, point.mReferenceKeyframeId);
    EXPECT_EQ(back.mReferenceObservationId, point.mReferenceObservationId);
  }
  ASSERT_EQ(a.mObservations.size(), 4u);
  for (const auto& [id, obs] : b.mObservations) {
    const SLAM::Observation& back = a.mObservations.at(id);
    EXPECT_EQ(back.mMapPointId, obs.mMapPointId);
    EXPECT_EQ(back.mKeyframeId, obs.mKeyframeId);
    EXPECT_EQ(back.mPixel, obs.mPixel);
    EXPECT_EQ(back.mNormalized, obs.mNormalized);
    EXPECT_EQ(back.mDescriptors, obs.mDescriptors);
  }
  EXPECT_EQ(a.mMapPointObservations, b.mMapPointObservations);
  EXPECT_EQ(a.mKeyframeObservations, b.mKeyframeObservations);
  EXPECT_EQ(a.mKeyframeMapPoints, b.mKeyframeMapPoints);
  EXPECT_EQ(a.mLastMapPointId, b.mLastMapPointId);
  EXPECT_EQ(a.mLastKeyframeId, b.mLastKeyframeId);
  EXPECT_EQ(a.mLastObservationId, b.mLastObservationId);
  // This is the map's own counter, stored at the end of the data file. It is separate from the
  // target's mVersion of 9, which lives in the metadata, and the differing numbers would reveal a
  // mix-up.
  EXPECT_EQ(a.mMapVersion.load(), 17);
  // The box of the points (0.1 m, -0.2 m, 1.5 m) ... (0.3 m, -0.6 m, 3.5 m).
  EXPECT_EQ(loaded.mBoundingBox[0], 0.1);
  // Written as a product because 0.1 * 3 is 0.30000000000000004 in double arithmetic. The literal
  // 0.3 is a different double and would fail this exact comparison. For y the order turns round:
  // the coordinates are negative, so the third multiple, about -0.6, is the minimum and -0.2 the
  // maximum.
  EXPECT_EQ(loaded.mBoundingBox[1], 0.1 * 3);
  EXPECT_EQ(loaded.mBoundingBox[2], -0.2 * 3);
  EXPECT_EQ(loaded.mBoundingBox[3], -0.2);
  EXPECT_EQ(loaded.mBoundingBox[5], 3.5);
}

// Pyramids are rebuilt in batches on several threads that reuse their work
// images: more keyframes than two batches each get exactly the pyramid of
// their own stored image.
TEST_F(MapTargetFilesTest, ManyKeyframesGetThePyramidsOfTheirOwnImages) {
  MapTargetDetectableData saved = target("Many");
  std::map<TaggedId, ZEBVision::GrayImage> bases;
  // With 130 keyframes added, the map is well past the 64 from which the load uses several
  // threads. Ids start at 100 to stay clear of the sample map's low ones, since emplace silently
  // keeps an existing entry. The added keyframes have no keypoints, observations or links, which
  // the load accepts.
  for (int k = 0; k < 130; ++k) {
    const TaggedId id{100 + k, 0};
    bases[id] = zebtest::patternImage(kMapKeyframeWidth, kMapKeyframeHeight, k);
    // The pyramid is built without asking for smoothing, so the image that reaches the file is the
    // base as it stands. Blurring belongs to the load, which is why the expected pyramid further
    // down is made from the same base with smooth=true.
    saved.mMap.mKeyframes.emplace(id,
                                  SLAM::Keyframe(id, ZEBVision::SE3<double>{},
                                                 ZEBVision::makeImagePyramid(bases[id], 4, 0.5)));
  }
  ASSERT_TRUE(saveMapTargetFiles(root, saved));
  MapTargetDetectableData loaded;
  ASSERT_TRUE(loadMapTargetFiles(root, "Many", loaded));
  ASSERT_EQ(loaded.mMap.mKeyframes.size(), saved.mMap.mKeyframes.size());
  for (const auto& [id, base] : bases) {
    const auto expected = ZEBVision::makeImagePyramid(base, 4, 0.5, /*smooth=*/true);
    const auto& got = loaded.mMap.mKeyframes.at(id).mImagePyramid;
    ASSERT_TRUE(got) << id.value;
    ASSERT_EQ(got->getImages().size(), expected->getImages().size()) << id.value;
    for (std::size_t level = 0; level < expected->getImages().size(); ++level) {
      const ZEBVision::GrayImage &a = got->getImage(level), &b = expected->getImage(level);
      ASSERT_EQ(a.size(), b.size()) << id.value << " level " << level;
      // Rows are compared one at a time over the visible width, so the check does not depend on
      // rows lying directly after one another in memory or on the content of any padding.
      for (int y = 0; y < b.height(); ++y)
        ASSERT_EQ(std::memcmp(a.row(y), b.row(y), static_cast<std::size_t>(b.width())), 0)
            << id.value << " level " << level << " row " << y;
    }
  }
}

// Pins both file formats down to the byte, using a map small enough to work out by hand. Files
// already on users' disks depend on this layout, so a failure here means a format change and not
// just a different default.
TEST_F(MapTargetFilesTest, EmptyMapHasTheFormatsSizeAndMetadataText) {
  MapTargetDetectableData empty;
  empty.mTargetName = "Empty";
  empty.mMap.mName = "abc";
  ASSERT_TRUE(saveMapTargetFiles(root, empty));
  // Flag, name (count and bytes), six zero counts, three ids, the counter.
  EXPECT_EQ(fs::file_size(file("Empty", MAP_TARGET_DATA_FILE)), 1u + 8 + 3 + 6 * 8 + 3 * 9 + 8);
  EXPECT_EQ(
      readAll(file("Empty", MAP_TARGET_CONFIG_FILE)),
      "{\n    \"value0\": {\n        \"mTargetName\": \"Empty\",\n        \"mAxisSize\": 0.1,\n"
      "        \"mVersion\": {\n            \"atomic_data\": 0\n        }\n    }\n}");
  // Saved, but a map without keyframes cannot be found: refused.
  MapTargetDetectableData loaded;
  // Saving does not check that a map is usable, so the empty one is written without complaint. The
  // refusal comes at load time and names the map by its stored name.
  EXPECT_NE(zebtest::refusalOf([&] {
              loadMapTargetFiles(root, "Empty", loaded);
            }).find("the map \"abc\" holds no keyframes"),
            std::string::npos);
}

TEST_F(MapTargetFilesTest, MetadataIsReadByName) {
  ASSERT_TRUE(saveMapTargetFiles(root, target("Meta")));
  // The members stand in the reverse of the order in which they are saved, after an unknown "x"
  // and under a root key other than "value0". The folder is still found by the name passed to the
  // load, "Meta", while the target takes the name inside the file, "Renamed".
  writeAll(file("Meta", MAP_TARGET_CONFIG_FILE),
           "{\"other\": {\"x\": 1, \"mVersion\": {\"atomic_data\": 5}, \"mAxisSize\": 2,"
           " \"mTargetName\": \"Renamed\"}}");
  MapTargetDetectableData loaded;
  ASSERT_TRUE(loadMapTargetFiles(root, "Meta", loaded));
  EXPECT_EQ(loaded.mTargetName, "Renamed");
  EXPECT_EQ(loaded.mAxisSize, 2.0);
  EXPECT_EQ(loaded.mVersion.load(), 5u);

  // Missing map data: false, the metadata values stay.
  fs::remove(file("Meta", MAP_TARGET_DATA_FILE));
  // The metadata is read before the map data is looked for, so a false result can leave a target
  // that already carries a name. Callers must not take a changed name as a sign of success.
  MapTargetDetectableData partial;
  EXPECT_FALSE(loadMapTargetFiles(root, "Meta", partial));
  EXPECT_EQ(partial.mTargetName, "Renamed");
  fs::remove(file("Meta", MAP_TARGET_CONFIG_FILE));
  // Without metadata nothing is assigned, and the name remains the one a new target starts with.
  MapTargetDetectableData untouched;
  EXPECT_FALSE(loadMapTargetFiles(root, "Meta", untouched));
  EXPECT_EQ(untouched.mTargetName, "ZEBMAP_Default");
}

// The stored inverse is replaced by the inverse of the pose; keypoints and
// observations where the keyframe creator keeps them (up to 1.5 pixels
// before the first pixel centre, a pixel past the last) load; bytes after
// the map's end are noted, not refused.
TEST_F(MapTargetFilesTest, KeyframeEdgeCases) {
  MapTargetDetectableData t = target("Edges");
  SLAM::Keyframe& odd = t.mMap.mKeyframes.at(TaggedId{1, 0});
  // Eigen keeps quaternion coefficients in the order x, y, z, w, so the 1 is z and w is 0. The
  // inverse of a unit quaternion negates x, y and z, which gives the (0, 0, -1, 0) expected below.
  odd.mPose.rotation.coeffs() = Eigen::Vector4d(0.0, 0.0, 1.0, 0.0);  // half a turn about z
  odd.mPose.translation = Eigen::Vector3d(1, 2, 3);
  // A deliberately wrong inverse goes into the file. If the load used the stored value instead of
  // recomputing it, (9, 9, 9) would come back.
  odd.mInversePose.translation = Eigen::Vector3d(9, 9, 9);
  // Both points lie just inside the accepted margin. Pixel centres run from 0 to 639 and 0 to 479,
  // so 640.0 and 480.0 are one pixel past the last, and -1.4 is within the 1.5 allowed before the
  // first. Only the observation's pixel is moved and its normalised position is not, so the load
  // does not require the two to agree.
  odd.mKeypoints[0].mPosition = {-1.4, 480.0};
  t.mMap.mObservations.at(TaggedId{1, 0}).mPixel = {640.0, -1.4};
  ASSERT_TRUE(saveMapTargetFiles(root, t));
  {
    // The block closes the stream, and so flushes the added bytes, before the load opens the file.
    std::ofstream tail(file("Edges", MAP_TARGET_DATA_FILE), std::ios::app | std::ios::binary);
    tail << std::string(1024, '\x5a');
  }

  MapTargetDetectableData loaded;
  // The collector is not passed to the load, so it has to exist before the call for the note about
  // the extra bytes to land in it.
  ZEBVision::ReadNotes notes;
  ASSERT_TRUE(loadMapTargetFiles(root, "Edges", loaded));
  const SLAM::Keyframe& a = loaded.mMap.mKeyframes.at(TaggedId{1, 0});
  EXPECT_EQ(a.mInversePose.rotation.coeffs(), Eigen::Vector4d(0.0, 0.0, -1.0, 0.0));
  // Half a turn about z takes (1, 2, 3) to (-1, -2, 3), and negating that gives (1, 2, -3).
  EXPECT_EQ(a.mInversePose.translation, Eigen::Vector3d(1, 2, -3));  // -R^T t
  ASSERT_EQ(notes.notes().size(), 1u);
  EXPECT_NE(notes.notes()[0].find("the 1024 bytes after the end of its data"), std::string::npos)
      << notes.notes()[0];

  // A keyframe without an image cannot be saved: the save fails whole.
  t.mTargetName = "NoImage";
  // The new name points at a folder that does not exist yet, so the check below also shows that a
  // refused save leaves no empty folder behind.
  t.mMap.mKeyframes.at(TaggedId{1, 0}).mImagePyramid.reset();
  EXPECT_FALSE(saveMapTargetFiles(root, t));
  EXPECT_FALSE(fs::exists(root / "MORVA_NoImage"));
}

// A number that no working map holds is refused where it is read, with the
// file, the field and the value; maps as the library saves them load.
TEST_F(MapTargetFilesTest, NumbersNoMapHoldsAreRefusedWithFieldAndValue) {
  // NaN compares false with every number, so a range check written as "value > limit" would let it
  // through. That is why it is tried on rotations, positions and scores alongside values that are
  // merely too large.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  using Damage = std::function<void(MapTargetDetectableData&)>;
  auto firstKeyframe = [](MapTargetDetectableData& t) -> SLAM::Keyframe& {
    return t.mMap.mKeyframes.at(TaggedId{1, 0});
  };
  // The first keyframe's pyramid stored as `levels` at `factor` over a
  // width x height base image.
  auto pyramid = [&](int levels, double factor, int width, int height) -> Damage {
    // Captures by value because the returned function runs long after pyramid() has returned and
    // its parameters are gone. Only the base image is pushed, whatever `levels` says: the file
    // holds the level count, the factor and that one image, so 255 levels can be claimed without
    // building them.
    return [=](MapTargetDetectableData& t) {
      auto stored =
          std::make_shared<ZEBVision::GrayImagePyramid>(static_cast<std::uint8_t>(levels), factor);
      stored->mLevels.push_back(zebtest::patternImage(width, height));
      t.mMap.mKeyframes.at(TaggedId{1, 0}).mImagePyramid = stored;
    };
  };
  // Moves the whole set of points and not just one, so whichever is read first causes the same
  // refusal. The expected texts start at " at (" for the same reason, leaving out the id.
  auto everyPoint = [](Eigen::Vector3d position) -> Damage {
    return [=](MapTargetDetectableData& t) {
      for (auto& [id, point] : t.mMap.mMapPoints) point.mPosition = position;
    };
  };
  // Each entry damages an otherwise good map in one respect, and `says` is a part of the expected
  // message. Order of checking matters for some: clearing the keyframes, points or observations
  // also leaves references dangling, yet the message must be the plainer one that the map holds
  // none.
  const struct {
    const char* what;
    Damage damage;
    std::string says;
  } cases[] = {
      {"keyframe rotation NaN",
       [&](auto& t) { firstKeyframe(t).mPose.rotation.coeffs().setConstant(nan); },
       "keyframe 1:0's rotation (nan, nan, nan, nan) is not a unit quaternion"},
      {"keyframe rotation zero",
       [&](auto& t) { firstKeyframe(t).mPose.rotation.coeffs().setZero(); },
       "keyframe 1:0's rotation (0, 0, 0, 0) is not a unit quaternion"},
      {"keyframe translation NaN", [&](auto& t) { firstKeyframe(t).mPose.translation.x() = nan; },
       "keyframe 1:0's translation (nan, -0.2, 1.5) puts the camera more than 10000 m from the "
       "map's origin"},
      {"map points NaN", everyPoint(Eigen::Vector3d::Constant(nan)),
       " at (nan, nan, nan) is more than 10000 m from the map's origin"},
      {"map points 1e300", everyPoint(Eigen::Vector3d::Constant(1e300)),
       " at (1e+300, 1e+300, 1e+300) is more than 10000 m from the map's origin"},
      {"a keypoint off its image",
       [&](auto& t) {
         // Half a pixel beyond the last accepted x of 640.0, which KeyframeEdgeCases loads.
         // Together the two tests hold the limit in place from both sides.
         firstKeyframe(t).mKeypoints[2].mPosition = {640.5, 1.25};
       },
       "keyframe 1:0's keypoint 2 at (640.5, 1.25) is not inside its 640 x 480 image"},
      {"a keypoint score NaN", [&](auto& t) { firstKeyframe(t).mKeypoints[1].mScore = nan; },
       "keyframe 1:0's keypoint 1 has the score nan"},
      {"an observation NaN",
       [&](auto& t) {
         // Only the normalised y is spoilt while the pixel (12, 18) stays good, so checking the
         // pixel alone would miss it. The next case is the opposite: its numbers are finite but
         // far outside the image, and it gets the other message.
         t.mMap.mObservations.at(TaggedId{2, 0}).mNormalized.y() = nan;
       },
       "observation 2:0 at the pixel (12, 18), normalised (0.02, nan), is not a position"},
      {"an observation at (1e300, -1e300)",
       [&](auto& t) {
         t.mMap.mObservations.at(TaggedId{2, 0}).mPixel = {1e300, -1e300};
       },
       "observation 2:0 at the pixel (1e+300, -1e+300) is not inside its keyframe's 640 x 480 "
       "image"},
      {"a pyramid of 255 levels at 0.999", pyramid(255, 0.999, 640, 480),
       "keyframe 1:0's pyramid of 255 levels at the factor 0.999 is not the SLAM tracker's 4 "
       "levels at 0.5"},
      {"a pyramid of 1 level", pyramid(1, 0.5, 640, 480), "pyramid of 1 levels at the factor 0.5"},
      {"a pyramid at 0.6", pyramid(4, 0.6, 640, 480), "pyramid of 4 levels at the factor 0.6"},
      {"a keyframe of 1 x 1", pyramid(4, 0.5, 1, 1),
       "keyframe 1:0's image is 1 x 1: a keyframe "
       "is a frame of the 640 x 480 camera"},
      {"a keyframe of 0 x 480", pyramid(4, 0.5, 0, 480), "keyframe 1:0's image is 0 x 480"},
      {"a keyframe of 1280 x 960", pyramid(4, 0.5, 1280, 960), "image is 1280 x 960"},
      {"no keyframes", [](auto& t) { t.mMap.mKeyframes.clear(); },
       "the map \"room\" holds no keyframes"},
      {"no map points", [](auto& t) { t.mMap.mMapPoints.clear(); },
       "the map \"room\" holds no map points"},
      {"no observations", [](auto& t) { t.mMap.mObservations.clear(); },
       "the map \"room\" holds no observations of its 3 map points"},
      {"no map point links", [](auto& t) { t.mMap.mMapPointObservations.clear(); },
       "observation 1:0 of the map point 1:0 in the keyframe 1:0 is missing from the link "
       "tables"},
      {"no keyframe observation links", [](auto& t) { t.mMap.mKeyframeObservations.clear(); },
       "is missing from the link tables"},
      {"no keyframe map point links", [](auto& t) { t.mMap.mKeyframeMapPoints.clear(); },
       "is missing from the link tables"},
      {"an observation of a point not in the map",
       [](auto& t) {
         t.mMap.mObservations.at(TaggedId{1, 0}).mMapPointId = TaggedId{99, 0};
       },
       "observation 1:0 names the map point 99:0, which is not in the map"},
      {"an observation in a keyframe not in the map",
       [](auto& t) {
         t.mMap.mObservations.at(TaggedId{4, 0}).mKeyframeId = TaggedId{7, 0};
       },
       "observation 4:0 names the keyframe 7:0, which is not in the map"},
      {"a map point whose reference keyframe is not in the map",
       [](auto& t) {
         t.mMap.mMapPoints.at(TaggedId{2, 0}).mReferenceKeyframeId = TaggedId{7, 0};
       },
       "map point 2:0's reference keyframe 7:0 is not in the map"},
      {"a reference observation of another point",
       [](auto& t) {
         // Observation 2:0 exists in the map, so looking up the id is not enough. The load must
         // also compare the observation's own point and keyframe with those of the map point that
         // refers to it.
         t.mMap.mMapPoints.at(TaggedId{1, 0}).mReferenceObservationId = TaggedId{2, 0};
       },
       "map point 1:0's reference observation 2:0 is not one of it in its reference keyframe "
       "1:0"},
      {"a keyframe stored under another id",
       [&](auto& t) {
         // The table key stays 1:0 while the record inside says 5:0. The file stores the id twice
         // for a keyframe, as key and as member, and the two must match.
         firstKeyframe(t).mId = TaggedId{5, 0};
       },
       "the keyframe stored under 1:0 has the id 5:0"},
      {"a link to an observation in another keyframe",
       [](auto& t) {
         // Adds a link and removes none, so the observations still find all their links. Only a
         // check in the other direction, from link to record, can catch this. The next two cases
         // do the same for the other link tables, the last by replacing a link.
         t.mMap.mKeyframeObservations[TaggedId{1, 0}].insert(TaggedId{3, 0});
       },
       "the keyframe 1:0's link names the observation 3:0, which is not one in that keyframe"},
      {"a link to a point not seen in the keyframe",
       [](auto& t) {
         t.mMap.mKeyframeMapPoints[TaggedId{2, 0}].insert(TaggedId{2, 0});
       },
       "the keyframe 2:0's link names the map point 2:0, which has no observation in that "
       "keyframe"},
      {"a point link naming another point's observation",
       [](auto& t) {
         t.mMap.mMapPointObservations[TaggedId{1, 0}][TaggedId{1, 0}] = {2, 0};
       },
       "the link of the map point 1:0 in the keyframe 1:0 names the observation 2:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's files, so a load can only see what this case saved.
    fs::remove_all(root / "MORVA_Bad");
    MapTargetDetectableData damaged = target("Bad");
    c.damage(damaged);
    ASSERT_TRUE(saveMapTargetFiles(root, damaged));
    MapTargetDetectableData loaded;
    const std::string refusal =
        zebtest::refusalOf([&] { loadMapTargetFiles(root, "Bad", loaded); });
    // rfind with position 0 tests for a prefix: the message has to begin with the path of the data
    // file, followed by a colon. The field and value may come anywhere after it.
    EXPECT_EQ(refusal.rfind(file("Bad", MAP_TARGET_DATA_FILE).string() + ": ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
  }
  // The values are pasted into the JSON unquoted. Bare NaN is not standard JSON, but it has to get
  // past the parser here, because the expected refusal is about the value of mAxisSize and not
  // about syntax.
  for (const char* axis : {"0", "-0.1", "NaN"}) {
    SCOPED_TRACE(axis);
    ASSERT_TRUE(saveMapTargetFiles(root, target("Axes")));
    writeAll(file("Axes", MAP_TARGET_CONFIG_FILE),
             std::string("{\"value0\": {\"mTargetName\": \"Axes\", \"mAxisSize\": ") + axis +
                 ", \"mVersion\": {\"atomic_data\": 1}}}");
    MapTargetDetectableData loaded;
    const std::string refusal =
        zebtest::refusalOf([&] { loadMapTargetFiles(root, "Axes", loaded); });
    EXPECT_NE(refusal.find("mAxisSize is "), std::string::npos) << refusal;
  }
  MapTargetDetectableData fixture;
  // A stored map from the test data must still load, which guards against checks so strict that
  // they refuse real files.
  EXPECT_TRUE(loadMapTargetFiles(fs::path(ZEB_TEST_DATA_DIR) / "targets", "hall", fixture));
}

TEST_F(MapTargetFilesTest, MalformedFilesFailCleanly) {
  ASSERT_TRUE(saveMapTargetFiles(root, target("Good")));
  const std::string data = readAll(file("Good", MAP_TARGET_DATA_FILE));
  const std::string meta = readAll(file("Good", MAP_TARGET_CONFIG_FILE));
  // Offsets in the data file: flag 0, name count 1, name 9..12, keyframe
  // count 13, first key 21, keyframe id 30, pose block rows 39.
  auto patched = [&](std::size_t offset, std::uint64_t value, std::size_t bytes) {
    std::string b = data;
    // Copies the first `bytes` bytes of the 64-bit value, which are its low ones on a
    // little-endian machine, so one helper serves 4-byte and 8-byte fields. patched(39, 5, 4)
    // turns the row count of the first pose block into 5 and touches nothing else.
    std::memcpy(b.data() + offset, &value, bytes);
    return b;
  };
  // The pose and its inverse take 72 bytes each: 8 for the dimensions and 32 for the rotation,
  // then 8 and 24 for the translation. One byte and the 8-byte factor follow, so the factor is at
  // 184 and the channel count at 192. Any change to the fields before the image moves these
  // offsets.
  const std::size_t image = 39 + 2 * 72 + 1 + 8;  // channel count of the first base image
  struct Case {
    const char* what;
    std::string data, meta;
  };
  // Each case pairs one damaged file with one good one, so the exception can only come from the
  // damage named. "truncated" drops 5 bytes and leaves 3 of the closing 8-byte counter. The two
  // oversized counts, 2^50 and 2^40, must be refused from the file's length before memory is asked
  // for.
  const std::vector<Case> cases = {
      {"truncated", data.substr(0, data.size() - 5), meta},
      {"only the flag", data.substr(0, 1), meta},
      {"empty", "", meta},
      {"name longer than the file", patched(1, 1ull << 50, 8), meta},
      {"keyframe count too large", patched(13, 1ull << 40, 8), meta},
      {"pose block 5 x 1", patched(39, 5, 4), meta},
      {"pose block 4 x 2", patched(43, 2, 4), meta},
      {"pyramid factor 2", patched(39 + 2 * 72 + 1, 0x4000000000000000ull, 8), meta},
      {"pyramid factor NaN", patched(39 + 2 * 72 + 1, 0x7ff8000000000000ull, 8), meta},
      {"image three channels", patched(image, 3, 4), meta},
      {"image pixel count", patched(image + 8 + 16, 640 * 480 + 1, 8), meta},
      {"image size negative", patched(image + 8 + 8, 0xFFFFFFE0u, 4), meta},
      {"metadata not JSON", data, "{"},
      {"metadata missing a key", data,
       "{\"value0\": {\"mTargetName\": \"Good\", \"mAxisSize\": 0.1}}"},
      {"version negative", data,
       "{\"value0\": {\"mTargetName\": \"Good\", \"mAxisSize\": 0.1, \"mVersion\": "
       "{\"atomic_data\": -1}}}"},
      {"version fractional", data,
       "{\"value0\": {\"mTargetName\": \"Good\", \"mAxisSize\": 0.1, \"mVersion\": "
       "{\"atomic_data\": 2.5}}}"},
      {"axis size of 450 digits", data,
       "{\"value0\": {\"mTargetName\": \"Good\", \"mAxisSize\": 0." + std::string(450, '0') +
           "1, \"mVersion\": {\"atomic_data\": 1}}}"},
      {"name not a string", data,
       "{\"value0\": {\"mTargetName\": 3, \"mAxisSize\": 0.1, \"mVersion\": {\"atomic_data\": "
       "1}}}"},
      {"name leaves the folder", data,
       "{\"value0\": {\"mTargetName\": \"../../x\", \"mAxisSize\": 0.1, \"mVersion\": "
       "{\"atomic_data\": 1}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(file("Good", MAP_TARGET_DATA_FILE), c.data);
    writeAll(file("Good", MAP_TARGET_CONFIG_FILE), c.meta);
    MapTargetDetectableData loaded;
    EXPECT_THROW(loadMapTargetFiles(root, "Good", loaded), std::exception);
  }
  // The second keyframe stored under the first one's id (and naming
  // itself so): its key at 21 + 307630, the size of the first entry.
  {
    std::string twice = data;
    const std::size_t second = 21 + 307630;
    // Key and id are both overwritten, 9 bytes each. With the key alone changed, the record would
    // also disagree with its key, and that refusal could hide the one about duplicates.
    twice.replace(second, 9, data.substr(21, 9));
    twice.replace(second + 9, 9, data.substr(21, 9));
    writeAll(file("Good", MAP_TARGET_DATA_FILE), twice);
    writeAll(file("Good", MAP_TARGET_CONFIG_FILE), meta);
    MapTargetDetectableData loaded;
    const std::string refusal =
        zebtest::refusalOf([&] { loadMapTargetFiles(root, "Good", loaded); });
    // The first keyframe in the file is whichever the table iterates first, so its number is read
    // from the file. Byte 21 is the low byte of the id, and to_string prints it as a number, not
    // as a character.
    EXPECT_NE(refusal.find(": keyframes: " + std::to_string(data[21]) + ":0 is stored twice"),
              std::string::npos)
        << refusal;
  }
  // An integer axis size is a number like any other.
  writeAll(file("Good", MAP_TARGET_DATA_FILE), data);
  writeAll(file("Good", MAP_TARGET_CONFIG_FILE),
           "{\"value0\": {\"mTargetName\": \"Good\", \"mAxisSize\": 1, \"mVersion\": "
           "{\"atomic_data\": 1}}}");
  MapTargetDetectableData loaded;
  EXPECT_TRUE(loadMapTargetFiles(root, "Good", loaded));
  EXPECT_EQ(loaded.mAxisSize, 1.0);
}

// A metadata member of the wrong kind is named with the kind expected.
TEST_F(MapTargetFilesTest, MetadataOfTheWrongKindIsNamed) {
  ASSERT_TRUE(saveMapTargetFiles(root, target("Kinds")));
  // Takes pieces of JSON text, not values: "3" becomes a number and "\"Kinds\"" a string. This
  // lets a case give a member the wrong kind while the rest stays valid.
  const auto meta = [](const std::string& name, const std::string& axis,
                       const std::string& version) {
    return "{\"value0\": {\"mTargetName\": " + name + ", \"mAxisSize\": " + axis +
           ", \"mVersion\": " + version + "}}";
  };
  const std::string good = "{\"atomic_data\": 1}";
  const struct {
    std::string text, says;
  } cases[] = {
      {meta("3", "0.1", good), "\"mTargetName\" holds 3 where text (a JSON string) is expected"},
      {meta("\"Kinds\"", "\"0.1\"", good),
       "\"mAxisSize\" holds \"0.1\" where a number is expected"},
      {meta("\"Kinds\"", "0.1", "1"),
       "\"mVersion\" holds 1 where an object {\"atomic_data\": a whole number of 0 or more} is "
       "expected"},
      {meta("\"Kinds\"", "0.1", "{\"atomic_data\": 2.5}"),
       "\"mVersion\" holds {\"atomic_data\":2.5} where an object"},
      {"{\"value0\": {\"mTargetName\": \"Kinds\", \"mAxisSize\": 0.1}}", "\"mVersion\" is missing"},
  };
  for (const auto& c : cases) {
    writeAll(file("Kinds", MAP_TARGET_CONFIG_FILE), c.text);
    MapTargetDetectableData loaded;
    // The message is needed as well as the throw, so the exception is caught by hand. Reaching
    // ADD_FAILURE means the load accepted the text.
    try {
      loadMapTargetFiles(root, "Kinds", loaded);
      ADD_FAILURE() << "loaded " << c.text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST_F(MapTargetFilesTest, SavingOverwritesAndFailsWhole) {
  ASSERT_TRUE(saveMapTargetFiles(root, target("Room")));
  // A file the library knows nothing about. Saving into an existing folder replaces the two target
  // files and must leave others alone.
  writeAll(file("Room", "notes.txt"), "kept");
  MapTargetDetectableData second = target("Room");
  second.mAxisSize = 0.5;
  ASSERT_TRUE(saveMapTargetFiles(root, second));
  EXPECT_EQ(readAll(file("Room", "notes.txt")), "kept");
  MapTargetDetectableData loaded;
  ASSERT_TRUE(loadMapTargetFiles(root, "Room", loaded));
  EXPECT_EQ(loaded.mAxisSize, 0.5);

  const std::string before = readAll(file("Room", MAP_TARGET_DATA_FILE));
  fs::remove(file("Room", MAP_TARGET_CONFIG_FILE));
  // A directory now occupies the metadata's name, and a file cannot be renamed over it. The save
  // must then report failure, keep the data file's content and clear away its temporary ".part"
  // file.
  fs::create_directory(file("Room", MAP_TARGET_CONFIG_FILE));
  EXPECT_FALSE(saveMapTargetFiles(root, target("Room")));
  EXPECT_EQ(readAll(file("Room", MAP_TARGET_DATA_FILE)), before);
  EXPECT_FALSE(fs::exists(file("Room", MAP_TARGET_DATA_FILE + ".part")));

  // A regular file stands where the folder should go, so the folder cannot be created. "a/b" fails
  // earlier: with a separator in it, it is not a plain folder name.
  writeAll(root / "MORVA_File", "x");
  EXPECT_FALSE(saveMapTargetFiles(root, target("File")));
  EXPECT_FALSE(saveMapTargetFiles(root, target("a/b")));
}

}  // namespace
}  // namespace ZEBSDK
