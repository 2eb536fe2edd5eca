/*
 * Checks the farthest-point ordering against hand-worked cases, against a slower direct
 * computation, and in the situations where it falls back to a random choice. The engine behind
 * that choice lives as long as its thread and takes a seed only when it is made. Tests that depend
 * on the seed therefore run the call on a new thread, while those that finish without a random
 * choice can share the test thread.
 */
#include "ZEBVision/Geometry/Sort.h"

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace ZEBVision {
namespace {

using P2 = Eigen::Vector2i;
using P3 = Eigen::Vector3f;

// A new thread has no engine yet, so the seed passed inside body takes effect. The join comes
// before the return, so the captured references stay valid while the thread runs.
std::vector<int> onFreshThread(const std::function<std::vector<int>()>& body) {
  std::vector<int> result;
  std::thread([&] { result = body(); }).join();
  return result;
}

// The ordering computed the plain way: every pass compares each remaining
// point with every chosen one. Stops where the function stops its passes.
template <typename Point>
std::vector<int> plainOrder(const std::vector<Point>& points, std::size_t length) {
  using D = detail::PairDistance<Point>;
  // Needs at least two points, defined distances and a length of at most n; otherwise a or
  // candidate could remain −1 and be used as an index. There is no minimum distance, so callers
  // compare it with runs whose minimum is 0.
  const std::size_t n = points.size();
  std::vector<int> result;
  D best = std::numeric_limits<D>::lowest();
  int a = -1, b = -1;
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const D d = detail::squaredPairDistance(points[i], points[j]);
      // The strict comparison keeps the earliest pair on a tie; a < 0 accepts the first pair
      // whatever its distance.
      if (a < 0 || d > best) best = d, a = int(i), b = int(j);
    }
  result = {a, b};
  std::vector<bool> taken(n, false);
  taken[std::size_t(a)] = taken[std::size_t(b)] = true;
  while (result.size() < length) {
    int candidate = -1;
    D farthest{};
    for (std::size_t m = 0; m < n; ++m) {
      if (taken[m]) continue;
      D nearest = std::numeric_limits<D>::max();
      for (int c : result)
        nearest = std::min(nearest, detail::squaredPairDistance(points[m], points[std::size_t(c)]));
      // Scanning upwards with a strict comparison gives ties to the smallest index.
      if (candidate < 0 || nearest > farthest) farthest = nearest, candidate = int(m);
    }
    result.push_back(candidate);
    taken[std::size_t(candidate)] = true;
  }
  return result;
}

TEST(SortByPairDistance, Cases) {
  struct Case {
    const char* what;
    std::vector<P2> points;
    int minDistance;
    std::optional<int> count;
    std::vector<int> expected;
  };
  // The pair is indices 0 and 2, at squared distance 25. Index 1 then has nearest distance min(1,
  // 16) = 1 and index 3 has min(4, 9) = 4, so 3 comes before 1.
  const std::vector<P2> line = {{0, 0}, {1, 0}, {5, 0}, {2, 0}};
  const Case cases[] = {
      {"no points", {}, 0, 3, {}},
      {"one point, whatever the count", {{4, 4}}, 0, 0, {0}},
      {"farthest pair, then the farthest from both", line, 0, std::nullopt, {0, 2, 3, 1}},
      {"count 0 still gives the pair", line, 0, 0, {0, 2}},
      {"count 1 still gives the pair", line, 0, 1, {0, 2}},
      {"negative count", line, 0, -5, {0, 2}},
      {"count above the size gives each once", line, 0, 9, {0, 2, 3, 1}},
      {"ties: earliest pair, smallest index",
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
       0,
       std::nullopt,
       {0, 3, 1, 2}},
      {"duplicates are at distance 0, not below 0",
       {{3, 3}, {3, 3}, {3, 3}},
       0,
       std::nullopt,
       {0, 1, 2}},
      {"int32 extremes do not overflow",
       {{0, 0}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}},
       0,
       3,
       {1, 2, 3}},
  };
  // No case here reaches the random choice, so the state of the shared engine cannot change a
  // result.
  for (const Case& c : cases)
    EXPECT_EQ(sortByPairDistance(c.points, c.minDistance, c.count, 7u), c.expected) << c.what;

  // Indices 1 and 2 are farthest apart at 10; index 3 (nearest 2) then beats index 0 (nearest 1).
  const std::vector<P3> spatial = {{0, 0, 0}, {0, 0, 1}, {0, 3, 0}, {1, 1, 1}};
  EXPECT_EQ(sortByPairDistance(spatial, 0.0f, std::nullopt, 7u), (std::vector<int>{1, 2, 3, 0}));
}

// The running nearest distance gives the order of the plain passes.
TEST(SortByPairDistance, SameOrderAsThePlainPasses) {
  std::mt19937 engine(3);
  std::uniform_int_distribution<int> pixel(0, 639);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  std::vector<P2> pixels;
  std::vector<P3> directions;
  for (int i = 0; i < 400; ++i) {
    pixels.push_back({pixel(engine), pixel(engine) % 480});
    directions.push_back(P3(coordinate(engine), coordinate(engine), coordinate(engine)));
  }
  pixels.push_back(pixels[17]);  // a duplicate
  // A minimum of 0 never ends the passes early, so no shuffled tail can differ from the plain
  // order. Both sides read the same list, so the values drawn do not matter.
  EXPECT_EQ(sortByPairDistance(pixels, 0, 120, 1u), plainOrder(pixels, 120));
  EXPECT_EQ(sortByPairDistance(directions, 0.0f, 150, 1u), plainOrder(directions, 150));
}

// Two tight clusters and a minimum distance: after one point of each the
// passes stop, and the rest is a seeded choice among the points left that
// a fresh thread repeats.
TEST(SortByPairDistance, MinimumDistanceEndsInASeededChoice) {
  // Even indices lie at 0 to 0.09 and odd ones at 5 to 5.09, so the farthest pair is 0 and 19.
  // Every other point is then within 0.0081 (squared) of a chosen one, below the minimum of 1, and
  // the remaining six places are drawn at random.
  std::vector<P3> points;
  for (int i = 0; i < 10; ++i) {
    points.push_back(P3(0.01f * i, 0, 0));
    points.push_back(P3(5.0f + 0.01f * i, 0, 0));
  }
  auto run = [&] { return sortByPairDistance(points, 1.0f, 8, 42u); };
  const std::vector<int> first = onFreshThread(run);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], 19);
  EXPECT_EQ(std::set<int>(first.begin(), first.end()).size(), 8u);
  EXPECT_EQ(onFreshThread(run), first);
  // A later seed on the same thread has no effect: the engine goes on.
  std::vector<int> again;
  std::thread([&] {
    sortByPairDistance(points, 1.0f, 8, 42u);
    // This call continues from the engine state the first one left behind, so its random part
    // differs although the seed is the same.
    again = sortByPairDistance(points, 1.0f, 8, 42u);
  }).join();
  EXPECT_NE(again, first);
}

TEST(SortByPairDistance, UndefinedDistancesAndTheDrawnSeed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each squared distance is NaN, so no pair is found and all three indices come from the shuffle.
  const std::vector<P3> undefined(5, P3(nan, 0, 0));
  const std::vector<int> order =
      onFreshThread([&] { return sortByPairDistance(undefined, 0.0f, 3, 5u); });
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), 3u);

  std::string log;
  // The message is logged only when an engine is made without a seed, and earlier tests may
  // already have made one for P2 on the test thread.
  onFreshThread([&] {
    log = zebtest::captureLog([] {
      sortByPairDistance(std::vector<P2>{{0, 0}, {1, 1}}, 0, 2, std::nullopt);
    });
    return std::vector<int>{};
  });
  // The drawn seed changes from run to run, so only the text before it is matched.
  EXPECT_THAT(log, ::testing::HasSubstr("[info][ZEBVision][Pair distance seed set to "));
}

}  // namespace
}  // namespace ZEBVision
