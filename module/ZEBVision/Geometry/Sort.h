#pragma once
// Farthest-point ordering (sortByPairDistance): the two points farthest
// apart, then again and again the point farthest from all points chosen so
// far, so that every prefix of the result is spread out. Instantiated for
// 3D viewpoints (Eigen::Vector3f) and pixel positions (Eigen::Vector2i).
//
// Result: indices into `points`, each at most once: min(count, size) of
// them (all without a count), but never fewer than the farthest pair when
// two or more points are given (a single point gives {0}). Ties go to the
// earliest pair (i, j) and then to the smallest index.
// Distances are squared. Float points compute in float; int32 points take
// their differences in 64 bits and square them unsigned, so no pixel
// coordinate overflows (a sum beyond 2^64 - 1 saturates).
// When the farthest remaining point lies nearer than `minDistance`
// (squared) to the chosen ones, the rest is a random choice among the
// points not taken, shuffled with the calling thread's engine of this point
// type. The engine is made on the thread's first call with two or more
// points, from `seed`, else from the random device ("Pair distance seed set
// to {}." on the vision log); later seeds on that thread have no effect.
// Points whose distances are all undefined (NaN) give no farthest pair; the
// whole result is then such a random choice.
// Reentrant: the engine is per thread and the points are only read.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "config/Logger.h"
#include "config/Profiler.h"
#include "ZEBVision/Geometry/ThreadEngine.h"

namespace ZEBVision {

namespace detail {

template <typename Point>
struct PairDistanceEngineTag {};

template <typename Point>
using PairDistance = std::conditional_t<std::is_integral_v<typename Point::Scalar>, std::uint64_t,
                                        typename Point::Scalar>;

template <typename Point>
PairDistance<Point> squaredPairDistance(const Point& a, const Point& b) {
  using Scalar = typename Point::Scalar;
  if constexpr (std::is_integral_v<Scalar>) {
    std::uint64_t sum = 0;
    for (Eigen::Index k = 0; k < a.size(); ++k) {
      const std::int64_t d = static_cast<std::int64_t>(a[k]) - static_cast<std::int64_t>(b[k]);
      const auto magnitude = static_cast<std::uint64_t>(d < 0 ? -d : d);  // below 2^32
      const std::uint64_t square = magnitude * magnitude;
      sum = sum > std::numeric_limits<std::uint64_t>::max() - square
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + square;
    }
    return sum;
  } else {
    Scalar sum = Scalar(0);
    for (Eigen::Index k = 0; k < a.size(); ++k) {
      const Scalar d = a[k] - b[k];
      sum += d * d;
    }
    return sum;
  }
}

// Strictly farther than the best so far; the first defined distance beats
// "none yet" (the lowest value of the point's scalar type).
template <typename Distance>
bool farther(Distance d, bool haveBest, Distance best) {
  if (!haveBest) return d == d;  // false only for NaN
  return d > best;
}

template <typename Point>
bool belowMinimum(PairDistance<Point> d, typename Point::Scalar minDistance) {
  if constexpr (std::is_integral_v<typename Point::Scalar>) {
    return minDistance > 0 && d < static_cast<std::uint64_t>(minDistance);
  } else {
    return d < minDistance;
  }
}

inline void logPairDistanceSeed(std::uint32_t seed) {
  log(3, "Pair distance seed set to {}.", seed);
}

}  // namespace detail

template <typename Point>
std::vector<int> sortByPairDistance(const std::vector<Point>& points,
                                    typename Point::Scalar minDistance, std::optional<int> count,
                                    std::optional<unsigned int> seed) {
  ZEB_PROFILE_BLOCK("sortByPairDistance");
  using Distance = detail::PairDistance<Point>;
  const std::size_t n = points.size();
  if (n == 0) return {};
  if (n == 1) return {0};
  const std::size_t length = count ? static_cast<std::size_t>(std::clamp<std::int64_t>(
                                         *count, 0, static_cast<std::int64_t>(n)))
                                   : n;
  std::mt19937& engine = threadEngine<detail::PairDistanceEngineTag<Point>>(
      seed ? std::optional<std::uint32_t>(*seed) : std::nullopt, detail::logPairDistanceSeed);

  std::vector<int> result;
  result.reserve(n);
  std::vector<char> taken(n, 0);

  bool havePair = false;
  Distance best{};
  std::size_t first = 0, second = 0;
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const Distance d = detail::squaredPairDistance(points[i], points[j]);
      if (detail::farther(d, havePair, best)) {
        havePair = true;
        best = d;
        first = i;
        second = j;
      }
    }

  if (havePair) {
    result.push_back(static_cast<int>(first));
    result.push_back(static_cast<int>(second));
    taken[first] = taken[second] = 1;
    // Nearest chosen point per index, kept up to date as points are chosen:
    // the same minimum as comparing with every chosen point in each pass.
    std::vector<Distance> nearest(n, std::numeric_limits<Distance>::max());
    auto takeDistancesTo = [&](std::size_t chosen) {
      for (std::size_t m = 0; m < n; ++m) {
        if (taken[m]) continue;
        const Distance d = detail::squaredPairDistance(points[m], points[chosen]);
        if (d < nearest[m]) nearest[m] = d;
      }
    };
    takeDistancesTo(first);
    takeDistancesTo(second);
    while (result.size() < length) {
      bool haveCandidate = false;
      Distance farthest{};
      std::size_t candidate = 0;
      for (std::size_t m = 0; m < n; ++m) {
        if (taken[m]) continue;
        if (detail::farther(nearest[m], haveCandidate, farthest)) {
          haveCandidate = true;
          farthest = nearest[m];
          candidate = m;
        }
      }
      if (!haveCandidate || detail::belowMinimum<Point>(farthest, minDistance)) break;
      result.push_back(static_cast<int>(candidate));
      taken[candidate] = 1;
      takeDistancesTo(candidate);
    }
  }

  if (result.size() < length) {
    std::vector<int> rest;
    rest.reserve(n - result.size());
    for (std::size_t m = 0; m < n; ++m)
      if (!taken[m]) rest.push_back(static_cast<int>(m));
    std::shuffle(rest.begin(), rest.end(), engine);
    rest.resize(std::min(rest.size(), length - result.size()));
    result.insert(result.end(), rest.begin(), rest.end());
  }
  return result;
}

}  // namespace ZEBVision
