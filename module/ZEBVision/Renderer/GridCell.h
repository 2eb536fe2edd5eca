#pragma once
// Integer cell coordinates of a regular 3D grid, as a hash-map key: the
// spatial hashes of mesh corners and of edge samples.

#include <cstddef>
#include <cstdint>

namespace ZEBVision {

struct GridCell {
  std::int64_t x = 0, y = 0, z = 0;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

struct GridCellHash {
  std::size_t operator()(const GridCell& c) const {
    std::uint64_t h = static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(c.y) + 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(c.z) + 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace ZEBVision
