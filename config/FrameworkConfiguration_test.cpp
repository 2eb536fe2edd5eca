/*
 * Pins the settings table to two golden text files and to a few literal defaults, then checks
 * resetFrom and JSON loading on a changed instance. Checks over all rows go through declarations()
 * and std::visit, so one generic lambda serves every parameter type. ZEB_TEST_DATA_DIR has to name
 * the data folder at compile time; a golden file that cannot be opened reads as no lines and fails
 * the size check.
 */
#include "config/FrameworkConfiguration.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestDirectory.h"

namespace fs = std::filesystem;

namespace {

// The registry points into the object itself: a copy or move would dangle.
static_assert(!std::is_copy_constructible_v<FrameworkConfiguration>);
static_assert(!std::is_move_constructible_v<FrameworkConfiguration>);
static_assert(!std::is_copy_assignable_v<FrameworkConfiguration>);
static_assert(!std::is_move_assignable_v<FrameworkConfiguration>);

const fs::path kData = fs::path(ZEB_TEST_DATA_DIR) / "config";

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// P is deduced from the pointer std::visit hands over, so one helper covers scalar, text and array
// parameters.
template <typename P>
void expectCurrentIsDefault(const P* p) {
  EXPECT_EQ(p->current, p->defaultValue) << p->name;
}

std::string nameOf(const ParameterEntry& entry) {
  return std::visit([](const auto* p) { return p->name; }, entry.parameter);
}

// Golden rows: key, kind code and help text, tab-separated, in declaration order.
TEST(FrameworkConfiguration, DeclaresEveryRowInOrder) {
  const std::vector<std::string> rows =
      readLines(kData / "framework_configuration_declarations.txt");
  ASSERT_EQ(rows.size(), 86u);
  const FrameworkConfiguration config;
  // Fatal, because the loop indexes both lists by the same i.
  ASSERT_EQ(config.declarations().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t tab1 = rows[i].find('\t');
    // With a row of A.B, tab, 3, tab, Text, tab1 is 3 and tab2 is 5: the key is characters 0 to 2,
    // the code is the 5 - 3 - 1 = 1 character after tab1, and the help starts at 6.
    const std::size_t tab2 = rows[i].find('\t', tab1 + 1);
    const ParameterEntry& entry = config.declarations()[i];
    SCOPED_TRACE("row " + std::to_string(i + 1));
    EXPECT_EQ(nameOf(entry), rows[i].substr(0, tab1));
    EXPECT_EQ(static_cast<int>(entry.kind()), std::stoi(rows[i].substr(tab1 + 1, tab2 - tab1 - 1)));
    std::visit(
        [&](const auto* p) {
          EXPECT_EQ(p->help, rows[i].substr(tab2 + 1));
          expectCurrentIsDefault(p);
        },
        entry.parameter);
  }
  EXPECT_EQ(config.registry.size(), 85u);
}

TEST(FrameworkConfiguration, PrintMatchesListing) {
  const FrameworkConfiguration config;
  std::ostringstream out;
  config.print(out);
  std::vector<std::string> printed;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) printed.push_back(line);
  const std::vector<std::string> golden = readLines(kData / "framework_configuration_print.txt");
  ASSERT_EQ(printed.size(), golden.size());
  for (std::size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(printed[i], golden[i]);
  // Splitting into lines hides a missing final line feed, so it is checked on the raw text.
  EXPECT_EQ(out.str().back(), '\n');
}

TEST(FrameworkConfiguration, DefaultsThatAreEasyToGetWrong) {
  const FrameworkConfiguration config;
  EXPECT_EQ(config.configTargetNames.current, std::vector<std::string>{""});
  EXPECT_EQ(config.detectQRCodeBinaryThresholdVal.current, (std::vector<int>{127, 177, 77}));
  EXPECT_EQ(config.detectorCADTargetDefaultPose.current.size(), 7u);
  EXPECT_EQ(config.detectQRCodeLineSlopeThresholdRad.current, 0.6100000143051147);
  EXPECT_EQ(config.detectQRCodeLineSlopeThresholdRad.current, static_cast<double>(0.61f));
  EXPECT_EQ(config.uSBCameraExposure.current, -7);
  EXPECT_EQ(config.configMapTargetRecorderBenchmarkRecordingStopTrigger.current, -1);
  EXPECT_EQ(config.calibrationPath.current, "");

  // The repeated key reaches the second member; the first keeps its own value.
  EXPECT_EQ(config.detectQRCodePhysicalLength.current, 1.0);
  EXPECT_EQ(config.detectQRCodePhysicalLength.help, "Object length of reference QRCode");
  const ParameterEntry& entry = config.registry.at("Detect.QRCode.PhysicalLength");
  // Compares addresses, so equal contents in the first member would not pass; it is fatal because
  // the next line follows the pointer.
  ASSERT_EQ(entry.as<FloatParameter>(), &config.detectQRCodePhysicalLengthSecond);
  EXPECT_EQ(entry.as<FloatParameter>()->defaultValue, 0.053);
}

TEST(FrameworkConfiguration, ResetFromFreshInstanceKeepsOwnRegistry) {
  FrameworkConfiguration config;
  config.configTargetPath.current = "/data/targets";
  config.configTargetNames.current = {"a", "b"};
  config.detectQRCodePhysicalLength.current = 7.0;
  config.trackerImageTargetMotionPredictionEnabled.current = false;
  // The source is a temporary that is gone after this statement. If resetFrom took over its
  // registry or declarations, the loop below would follow dangling pointers.
  config.resetFrom(FrameworkConfiguration());
  for (const ParameterEntry& entry : config.declarations()) {
    std::visit([](const auto* p) { expectCurrentIsDefault(p); }, entry.parameter);
  }
  // Literal values are needed too: the loop above would also pass if current and default were both
  // wrong.
  EXPECT_EQ(config.configTargetPath.current, "../target/");
  EXPECT_TRUE(config.trackerImageTargetMotionPredictionEnabled.current);

  // Loading after the reset still writes this instance's members.
  const fs::path dir = zebtest::freshTestDirectory("zeb_configuration_");
  const fs::path path = dir / "configuration.json";
  // The group name does not matter, as Config.Target.Names under "Detect" shows: the full key
  // decides. The temporary stream closes the file before it is loaded.
  std::ofstream(path) << R"({"Detect": {"Detect.QRCode.PhysicalLength": 0.1,
                              "Config.Target.Names": ["t1"]}})";
  ASSERT_TRUE(config.loadFromJsonFile(path));
  fs::remove_all(dir);
  EXPECT_EQ(config.detectQRCodePhysicalLengthSecond.current, 0.1);
  EXPECT_EQ(config.detectQRCodePhysicalLength.current, 1.0);
  EXPECT_EQ(config.configTargetNames.current, std::vector<std::string>{"t1"});
}

}  // namespace
