/*
 * Checks the calibration loader by writing JSON text to a file in a fresh directory and loading it
 * into a camera. The cases cover the values that come out, the files that are refused with an
 * exact reason and an untouched camera, and the notes on keys or coefficients that were not used.
 * All three overloads are called: the fullest hands back reason and notes, while the shortest
 * sends the same lines to the log, which the tests capture and search. Most tests loop over a
 * table and attach the case's name or text to each check, so that a failure can be traced to its
 * row.
 */
#include "capture/CalibrationFile.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;
using QUORVIX::TOOLS::loadCameraFromCalibrationFile;
using Camera = QUORVIX::ImageSource::CameraModel;

// Each test gets its own directory, made before it and removed after it, even when an ASSERT ends
// the test early.
class CalibrationFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_calibration_"); }
  void TearDown() override { fs::remove_all(dir); }

  // Always writes the same file name and replaces the text before it, so a case must be loaded
  // before the next one is written. The temporary stream is destroyed at the end of its statement,
  // which flushes and closes the file before the path is returned.
  fs::path write(const std::string& text) {
    const fs::path path = dir / "calibration.json";
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir;
};

// The x and y values differ within each pair, and the five coefficients differ from one another,
// so a swapped index would show.
const std::string kFull =
    R"({"Resolution": [640, 480], "FocalLength": [600, 610], "PrincipalPoint": [320, 240],
        "Distortion": [0.1, -0.2, 0.01, 0.02, 0.05]})";

TEST_F(CalibrationFileTest, FullFileFillsEveryField) {
  Camera camera;
  ASSERT_TRUE(loadCameraFromCalibrationFile(write(kFull), camera));
  EXPECT_EQ(camera.width, 640);
  EXPECT_EQ(camera.height, 480);
  EXPECT_EQ(camera.focal.x(), 600.0);
  EXPECT_EQ(camera.focal.y(), 610.0);
  // Exact comparison works because both sides are expected to be the same single division of the
  // same doubles.
  EXPECT_EQ(camera.inverseFocal.x(), 1.0 / 600.0);
  EXPECT_EQ(camera.inverseFocal.y(), 1.0 / 610.0);
  EXPECT_EQ(camera.principalPoint.x(), 320.0);
  EXPECT_EQ(camera.principalPoint.y(), 240.0);
  Eigen::Matrix3d k;
  // Row by row: fx, 0, cx, then 0, fy, cy, then 0, 0, 1.
  k << 600, 0, 320, 0, 610, 240, 0, 0, 1;
  EXPECT_EQ(camera.K, k);
  const std::vector<double> d = {0.1, -0.2, 0.01, 0.02, 0.05};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(camera.distortion.coefficients[i], d[i]);
  // The first inverse term is -k1 and the second is 3 k1² - k2, here 0.03 + 0.2 = 0.23. These
  // allow for rounding, as 0.1 squared is not exactly the double 0.01. The third is expected to be
  // exactly zero although k3 is 0.05.
  EXPECT_DOUBLE_EQ(camera.distortion.inverseSeries[0], -0.1);
  EXPECT_DOUBLE_EQ(camera.distortion.inverseSeries[1], 3 * 0.01 + 0.2);
  EXPECT_EQ(camera.distortion.inverseSeries[2], 0.0);
}

// Both resolution values are compared but only the first number of each other key, which is enough
// to tell whether that key was read and from which object.
struct ReadCase {
  const char* name;
  const char* text;
  int width, height;
  double fx, cx, k1;
};

// Files that read; fields not listed in a file keep zero.
TEST_F(CalibrationFileTest, ValuesThatRead) {
  // A resolution of -1.7 must give -1, where rounding down would give -2. In "top level wins over
  // Intrinsic" the fallback works key by key: size and cx = 1 come from the top level, while fx =
  // 900 comes from the nested object. In the last case "Resolution" occurs twice in the index and
  // twice in the tree, so the counts agree and no repetition is reported.
  const std::vector<ReadCase> cases = {
      {"truncated resolution", R"({"Resolution": [640.9, 480.2]})", 640, 480, 0, 0, 0},
      {"negative resolution truncates toward zero", R"({"Resolution": [-1.7, 2]})", -1, 2, 0, 0, 0},
      {"extra numbers ignored", R"({"Resolution": [640, 480, 3], "Distortion": [1,2,3,4,5,6]})",
       640, 480, 0, 0, 1},
      {"missing distortion", R"({"Resolution": [640, 480], "FocalLength": [500, 500]})", 640, 480,
       500, 0, 0},
      {"not an array keeps the default", R"({"Resolution": 640, "FocalLength": "x"})", 0, 0, 0, 0,
       0},
      {"recording layout", R"({"Intrinsic": {"Resolution": [1280, 720], "FocalLength": [900, 900],
        "PrincipalPoint": [640, 360], "Distortion": [0.5, 0, 0, 0, 0]}})",
       1280, 720, 900, 640, 0.5},
      {"top level wins over Intrinsic", R"({"Resolution": [640, 360], "PrincipalPoint": [1, 2],
        "Intrinsic": {"Resolution": [1280, 720], "FocalLength": [900, 900]}})",
       640, 360, 900, 1, 0},
      {"keys of other objects are not read", R"({"Other": {"Resolution": [640, 480]}})", 0, 0, 0, 0,
       0},
      {"same key in other objects is no repetition",
       R"({"Resolution": [640, 480], "Other": {"Resolution": [1, 1]}})", 640, 480, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Camera camera;
    // ASSERT ends the whole test at the first file that fails to load, so later rows are then not
    // tried.
    ASSERT_TRUE(loadCameraFromCalibrationFile(write(c.text), camera)) << c.name;
    EXPECT_EQ(camera.width, c.width) << c.name;
    EXPECT_EQ(camera.height, c.height) << c.name;
    EXPECT_EQ(camera.focal.x(), c.fx) << c.name;
    EXPECT_EQ(camera.principalPoint.x(), c.cx) << c.name;
    EXPECT_EQ(camera.distortion.coefficients[0], c.k1) << c.name;
  }
}

// The repeated "a" shows that any name repeated in the top object is refused, not just the four
// keys. The long string is 42 characters with its quotes, over the limit of 40, so it is cut to
// its first 37 plus "...", which also loses the closing quote.
TEST_F(CalibrationFileTest, BadFilesFailAndLeaveTheCameraAlone) {
  // Each with the end of its reason, which names the file first.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"{\"Resolution\": [640, 480", " is not valid JSON"},
      {"[1, 2]", " holds no JSON object"},
      {"", " is empty or could not be read"},
      {R"({"FocalLength": [600, 600], "FocalLength": [500, 500]})",
       ": \"FocalLength\" is given twice in one object"},
      {R"({"Intrinsic": {"Resolution": [1, 2], "Resolution": [1, 2]}})",
       ": \"Resolution\" is given twice in one object"},
      {R"({"Resolution": [640, 480], "a": 1, "a": 2})", ": \"a\" is given twice in one object"},
      {R"({"Resolution": [640]})", ": \"Resolution\" holds 1 number, at least 2 expected"},
      {R"({"FocalLength": []})", ": \"FocalLength\" holds 0 numbers, at least 2 expected"},
      {R"({"Distortion": [0.1, 0.2, 0.3]})",
       ": \"Distortion\" holds 3 numbers, at least 5 expected"},
      {R"({"PrincipalPoint": [320, "240"]})",
       ": \"PrincipalPoint\" holds \"240\" as element 2, numbers expected"},
      {R"({"Resolution": [640, null]})",
       ": \"Resolution\" holds null as element 2, numbers expected"},
      {R"({"Distortion": [0, 0, 0, 0, "k3 is written in the next file, not here"]})",
       ": \"Distortion\" holds \"k3 is written in the next file, not ... as element 5, numbers "
       "expected"},
      {R"({"FocalLength": [1e400, 1]})", " holds a number out of the range of doubles"},
  };
  for (const auto& [text, ending] : cases) {
    Camera camera;
    // Sevens occur in none of the files, so a loader that wrote to the camera before its last
    // check would be noticed.
    camera.width = 7;
    camera.focal.x() = 7.0;
    const fs::path path = write(text);
    std::string reason;
    EXPECT_FALSE(loadCameraFromCalibrationFile(path, camera, reason)) << text;
    // Compares the whole line, so the wording of each reason is fixed by this table.
    EXPECT_EQ(reason, "Calibration file \"" + path.string() + "\"" + ending) << text;
    EXPECT_EQ(camera.width, 7) << text;
    EXPECT_EQ(camera.focal.x(), 7.0) << text;
  }
  // Without a place for the reason it goes to the console.
  Camera fourCoefficients;
  // The overload without a reason logs it instead. Four coefficients are refused rather than
  // padded with a zero k3.
  const std::string log = zebtest::captureLog([&] {
    EXPECT_FALSE(loadCameraFromCalibrationFile(
        write(R"({"Distortion": [0.1, -0.05, 0.001, 0.002]})"), fourCoefficients));
  });
  EXPECT_NE(log.find("\"Distortion\" holds 4 numbers, at least 5 expected"), std::string::npos)
      << log;
  Camera camera;
  std::string reason;
  EXPECT_FALSE(loadCameraFromCalibrationFile(dir / "missing.json", camera, reason));
  EXPECT_NE(reason.find("does not exist"), std::string::npos) << reason;
  // The path exists here but is no regular file, so it is refused by the same check as a missing
  // one.
  EXPECT_FALSE(loadCameraFromCalibrationFile(dir, camera));  // a folder
}

// A key that is not read keeps its default and is named, with a key that
// differs from it only in letter case (names are case-sensitive); the
// console gets the same lines when the caller takes no notes.
TEST_F(CalibrationFileTest, KeysNotReadAreNamed) {
  using Unread = std::vector<std::pair<std::string, std::string>>;  // key, what
  // A fragment without the closing brace, which each case that uses it adds. It keeps "Distortion"
  // valid where another key is under test.
  const std::string k5 = R"("Distortion": [0.1, 0, 0, 0, 0])";
  struct Case {
    const char* name;
    std::string text;
    Unread unread;
  };
  // The expected entries follow the loader's own key order, resolution first and distortion last,
  // whatever the order in the file. A lower-case key inside the nested object is found only after
  // the top level offered no variant. Strings are shown with their JSON quotes, numbers bare, and
  // an object only as "an object".
  const std::vector<Case> cases = {
      {"all four", kFull, {}},
      {"no focal length",
       R"({"Resolution": [640, 480], "PrincipalPoint": [320, 240], )" + k5 + "}",
       {{"FocalLength", "no \"FocalLength\" [fx, fy] found, taken as [0, 0]"}}},
      {"focal length a number",
       R"({"Resolution": [640, 480], "FocalLength": 600, "PrincipalPoint": [320, 240], )" + k5 +
           "}",
       {{"FocalLength", "\"FocalLength\" holds 600, an array [fx, fy] expected, taken as [0, 0]"}}},
      {"keys in lower case",
       R"({"resolution": [640, 480], "focalLength": [600, 600], "PRINCIPALPOINT": [320, 240],
           "distortion": [0.1, 0, 0, 0, 0]})",
       {{"Resolution",
         "no \"Resolution\" [width, height] found (\"resolution\" is not read: key names are "
         "case-sensitive, write \"Resolution\"), taken as [0, 0]"},
        {"FocalLength",
         "no \"FocalLength\" [fx, fy] found (\"focalLength\" is not read: key names are "
         "case-sensitive, write \"FocalLength\"), taken as [0, 0]"},
        {"PrincipalPoint",
         "no \"PrincipalPoint\" [cx, cy] found (\"PRINCIPALPOINT\" is not read: key names are "
         "case-sensitive, write \"PrincipalPoint\"), taken as [0, 0]"},
        {"Distortion",
         "no \"Distortion\" [k1, k2, p1, p2, k3] found (\"distortion\" is not read: key names "
         "are case-sensitive, write \"Distortion\"), taken as [0, 0, 0, 0, 0] (no distortion)"}}},
      {"a key in lower case inside Intrinsic",
       R"({"Intrinsic": {"Resolution": [640, 480], "focallength": [600, 600],
           "PrincipalPoint": [320, 240], "Distortion": [0, 0, 0, 0, 0]}})",
       {{"FocalLength",
         "no \"FocalLength\" [fx, fy] found (\"focallength\" is not read: key names are "
         "case-sensitive, write \"FocalLength\"), taken as [0, 0]"}}},
      {"distortion a number",
       R"({"Resolution": [640, 480], "FocalLength": [600, 600], "PrincipalPoint": [320, 240],
           "Distortion": -0.3})",
       {{"Distortion",
         "\"Distortion\" holds -0.3, an array [k1, k2, p1, p2, k3] expected, taken as [0, 0, 0, 0, "
         "0] (no distortion)"}}},
      {"distortion an object",
       R"({"Resolution": [640, 480], "FocalLength": [600, 600], "PrincipalPoint": [320, 240],
           "Distortion": {"k1": -0.3, "k2": 0.1}})",
       {{"Distortion",
         "\"Distortion\" holds an object, an array [k1, k2, p1, p2, k3] expected, taken as [0, 0, "
         "0, 0, 0] (no distortion)"}}},
      {"resolution a string",
       R"({"Resolution": "640x480", "FocalLength": [600, 600], "PrincipalPoint": [320, 240], )" +
           k5 + "}",
       {{"Resolution",
         "\"Resolution\" holds \"640x480\", an array [width, height] expected, taken as [0, 0]"}}},
      {"no distortion",
       R"({"Resolution": [640, 480], "FocalLength": [600, 600], "PrincipalPoint": [320, 240]})",
       {{"Distortion",
         "no \"Distortion\" [k1, k2, p1, p2, k3] found, taken as [0, 0, 0, 0, 0] (no "
         "distortion)"}}},
  };
  for (const auto& c : cases) {
    Camera camera;
    const fs::path path = write(c.text);
    const std::string file = "Calibration file \"" + path.string() + "\"";
    std::string reason;
    QUORVIX::TOOLS::CalibrationFileNotes notes;
    ASSERT_TRUE(loadCameraFromCalibrationFile(path, camera, reason, notes)) << c.name;
    // Copied into plain pairs, which compare and print without extra operators; the comparison
    // then covers the number, order and text of the entries.
    Unread unread;
    for (const auto& u : notes.unread) unread.emplace_back(u.key, u.what);
    EXPECT_EQ(unread, c.unread) << c.name;
    EXPECT_EQ(notes.file, file) << c.name;
    EXPECT_TRUE(notes.extraCoefficients.empty()) << c.name;
    // The defaults stay.
    if (!c.unread.empty() && c.unread.back().first == "Distortion")
      EXPECT_EQ(camera.distortion.coefficients[0], 0.0) << c.name;
    // Loads the same file again without notes. That path logs each entry as the file, ": " and the
    // text, which is the string searched for below. For "all four" there is nothing to search for.
    const std::string log =
        zebtest::captureLog([&] { EXPECT_TRUE(loadCameraFromCalibrationFile(path, camera)); });
    for (const auto& [key, what] : c.unread)
      EXPECT_NE(log.find(file + ": " + what), std::string::npos) << c.name << log;
  }
}

// Coefficients of a richer lens model than the camera's five are not used;
// when they are not zero the notes (or the console) say so.
TEST_F(CalibrationFileTest, FurtherDistortionCoefficientsAreNamedWhenIgnored) {
  // The array is left open here, and each tail below closes it, with or without further numbers.
  const std::string base = R"({"Resolution": [640, 480], "Distortion": [0.1, -0.2, 0, 0, 0.05)";
  // Five numbers, then eight with zeros at the end, then eight with non-zero ones: only the last
  // may warn, since ignoring zeros changes nothing.
  for (const auto& [tail, warned] : std::vector<std::pair<std::string, bool>>{
           {"]}", false}, {", 0, 0, 0]}", false}, {", 0.01, 0, 0.002]}", true}}) {
    Camera camera;
    const fs::path path = write(base + tail);
    const std::string log = zebtest::captureLog(
        [&] { EXPECT_TRUE(loadCameraFromCalibrationFile(path, camera)) << tail; });
    // The fifth number must still be read as k3 when others follow it.
    EXPECT_EQ(camera.distortion.coefficients[4], 0.05) << tail;
    // Comparing two booleans checks both directions: the line must be present when expected and
    // absent otherwise.
    EXPECT_EQ(log.find("only the first five \"Distortion\" coefficients") != std::string::npos,
              warned)
        << tail << log;
    std::string reason;
    QUORVIX::TOOLS::CalibrationFileNotes notes;
    ASSERT_TRUE(loadCameraFromCalibrationFile(path, camera, reason, notes));
    // Eight numbers less the five used leave 3. The count includes the zero among them, as one
    // non-zero value is enough to report them all.
    EXPECT_EQ(notes.extraCoefficients,
              warned ? "Calibration file \"" + path.string() +
                           "\": only the first five \"Distortion\" coefficients (k1, k2, p1, p2, "
                           "k3) are used; the 3 after them, not all zero, are ignored"
                     : "")
        << tail;
  }
}

}  // namespace
