// Reach of the image-target detector in apparent size and tilt: the found
// rate per row of single rendered frames (tests/support/DetectorReach.h) and
// the mean and worst time of one detection on one thread. Prints a table.
//
// Options try other built targets and detector settings; unknown options
// (those scripts/bench.sh hands every benchmark) are ignored.

#include <cstdio>

#include <CLI/CLI.hpp>

#include "tests/support/DetectorReach.h"

// Turns the command line into a target build and detector settings, hands both to one
// DetectorReach and prints a table line for each cell of reachTable(). The options write straight
// into the two structs, so parsing has to be finished before the DetectorReach is constructed.
// Totals gathered along the rows give the closing average.
int main(int argc, char** argv) {
  zebtest::ImageTargetBuildOptions build;
  ZEBSDK::DetectorBinarySettings settings = zebtest::defaultReachSettings();
  int views = 60;
  unsigned seed = 1;
  // Starts from the build's own value, so leaving out --corners keeps it; the result is copied
  // back after parsing.
  std::uint64_t cornersPerLevel = build.cornersPerLevel;
  CLI::App app("Image-target detection reach by apparent size and tilt");
  app.allow_extras();
  app.add_option("--levels", build.levels, "levels of the built target");
  app.add_option("--factor", build.levelFactor, "scale between the built target's levels");
  app.add_option("--first-corners", build.firstLevelCorners,
                 "corners of the built target's first level");
  app.add_option("--corners", cornersPerLevel,
                 "corners kept per smaller level of the built target");
  app.add_option("--distance", settings.descriptorMinDist, "Hamming bound of a match");
  app.add_option("--frame-corners", settings.fastExpectedRawCorners, "corners per frame");
  app.add_option("--grid", settings.fastGridBinSize, "frame grid: columns rows");
  app.add_option("--error", settings.homographyErrThreshold, "inlier threshold, pixels");
  app.add_option("--views", views, "views per row");
  app.add_option("--seed", seed, "seed of the views");
  // The macro returns from main on a parse error or --help, before a target is built.
  CLI11_PARSE(app, argc, argv);
  build.cornersPerLevel = cornersPerLevel;

  zebtest::DetectorReach reach(build, settings);
  std::printf(
      "target: %d levels x %.2f, %llu corners a level (%zu keypoints); match distance "
      "< %d, %llu frame corners, grid %d x %d, %.1f px\n",
      build.levels, build.levelFactor, static_cast<unsigned long long>(cornersPerLevel),
      reach.keypoints(), settings.descriptorMinDist,
      static_cast<unsigned long long>(settings.fastExpectedRawCorners), settings.fastGridBinSize[0],
      settings.fastGridBinSize[1], settings.homographyErrThreshold);
  std::printf("%-12s %6s %7s %6s %8s %8s\n", "row", "views", "found", "off", "mean ms", "max ms");
  double totalMs = 0.0;
  int totalViews = 0;
  // Goes up by one per row: seed 1 gives the rows 1, 2, 3 and so on, so a row's seed depends on
  // its place in the table.
  std::uint32_t cellSeed = seed;
  for (const zebtest::ReachCell& cell : zebtest::reachTable(views)) {
    const zebtest::ReachRow row = reach.measure(cell, cellSeed++);
    std::printf("%-12s %6d %6.0f%% %6d %8.2f %8.2f\n", row.label.c_str(), row.views,
                100.0 * row.rate(), row.off, row.meanMs, row.maxMs);
    // Shows each row as soon as it is measured, also when the output goes to a pipe.
    std::fflush(stdout);
    // Weighted by views: 10 views at 2 ms and 30 at 4 ms average 3.5 ms, not 3.
    totalMs += row.meanMs * row.views;
    totalViews += row.views;
  }
  std::printf("all rows: %.2f ms a detection on average\n",
              totalViews > 0 ? totalMs / totalViews : 0.0);
  return 0;
}
