#pragma once
// OBJ texts of simple closed meshes, for mesh, edge-model and renderer tests
// and benchmarks. Faces are triangles wound counter-clockwise seen from
// outside; vertex ids are 1-based as OBJ wants.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ios>
#include <numbers>
#include <sstream>
#include <string>

namespace zebtest {

// A closed cylinder on the z axis from 0 to `height`: `sides` side quads
// (two triangles each) and two triangle-fan caps.
inline std::string cylinderObj(int sides, float radius, float height) {
  std::ostringstream obj;
  for (int k = 0; k < sides; ++k) {
    const double a = 2.0 * std::numbers::pi * k / sides;
    obj << "v " << radius * std::cos(a) << ' ' << radius * std::sin(a) << " 0\n";
    obj << "v " << radius * std::cos(a) << ' ' << radius * std::sin(a) << ' ' << height << '\n';
  }
  obj << "v 0 0 0\nv 0 0 " << height << '\n';
  const int bottomCentre = 2 * sides + 1, topCentre = 2 * sides + 2;
  for (int k = 0; k < sides; ++k) {
    const int b0 = 2 * k + 1, t0 = 2 * k + 2;
    const int b1 = 2 * ((k + 1) % sides) + 1, t1 = b1 + 1;
    obj << "f " << b0 << ' ' << b1 << ' ' << t1 << "\nf " << b0 << ' ' << t1 << ' ' << t0 << '\n';
    obj << "f " << bottomCentre << ' ' << b1 << ' ' << b0 << "\nf " << topCentre << ' ' << t0 << ' '
        << t1 << '\n';
  }
  return obj.str();
}

// An axis-aligned box from (-sx/2, -sy/2, 0) to (sx/2, sy/2, sz): 8 corners,
// 12 triangles. Corner i has x = (i & 1), y = (i & 2), z = (i & 4) set high.
inline std::string boxObj(float sx, float sy, float sz) {
  std::ostringstream obj;
  for (int i = 0; i < 8; ++i)
    obj << "v " << ((i & 1) ? sx / 2 : -sx / 2) << ' ' << ((i & 2) ? sy / 2 : -sy / 2) << ' '
        << ((i & 4) ? sz : 0.0f) << '\n';
  obj << "f 1 3 4\nf 1 4 2\n"   // bottom, facing -z
      << "f 5 6 8\nf 5 8 7\n"   // top
      << "f 1 2 6\nf 1 6 5\n"   // front, facing -y
      << "f 3 7 8\nf 3 8 4\n"   // back
      << "f 1 5 7\nf 1 7 3\n"   // left, facing -x
      << "f 2 4 8\nf 2 8 6\n";  // right
  return obj.str();
}

// A UV sphere around the origin: 2 x slices x (stacks - 1) triangles.
inline std::string sphereObj(int slices, int stacks, float radius) {
  std::ostringstream obj;
  for (int i = 0; i <= stacks; ++i)
    for (int j = 0; j < slices; ++j) {
      const double theta = std::numbers::pi * i / stacks, phi = 2.0 * std::numbers::pi * j / slices;
      obj << "v " << radius * std::sin(theta) * std::cos(phi) << ' '
          << radius * std::sin(theta) * std::sin(phi) << ' ' << radius * std::cos(theta) << '\n';
    }
  auto id = [&](int i, int j) { return i * slices + (j % slices) + 1; };
  for (int i = 0; i < stacks; ++i)
    for (int j = 0; j < slices; ++j) {
      if (i > 0) obj << "f " << id(i, j) << ' ' << id(i + 1, j) << ' ' << id(i, j + 1) << '\n';
      if (i + 1 < stacks)
        obj << "f " << id(i, j + 1) << ' ' << id(i + 1, j) << ' ' << id(i + 1, j + 1) << '\n';
    }
  return obj.str();
}

// A cone on the z axis, apex at `height`: `sides` apex triangles and a base
// of as many, both fans around one vertex (the usual triangulation of a
// round face). With `noise` > 0 each face has a copy of its own of the apex
// or base centre, every coordinate moved by up to `noise` (a tessellator's
// rounding; the same copies for the same arguments).
inline std::string coneObj(int sides, float radius, float height, float noise = 0.0f) {
  std::ostringstream obj;
  obj.precision(9);
  if (noise == 0.0f) obj << "v 0 0 " << height << "\nv 0 0 0\n";
  for (int k = 0; k < sides; ++k) {
    const double a = 2.0 * std::numbers::pi * k / sides;
    obj << "v " << radius * std::cos(a) << ' ' << radius * std::sin(a) << " 0\n";
  }
  if (noise == 0.0f) {
    for (int k = 0; k < sides; ++k) {
      const int b0 = k + 3, b1 = (k + 1) % sides + 3;
      obj << "f 1 " << b0 << ' ' << b1 << "\nf 2 " << b1 << ' ' << b0 << '\n';
    }
    return obj.str();
  }
  std::uint64_t state = 88172645463325252ull;  // xorshift: the same text on every library
  const auto shake = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return noise * static_cast<float>(static_cast<double>(state >> 11) * 0x1p-52 - 1.0);
  };
  for (int k = 0; k < 2 * sides; ++k)
    obj << "v " << shake() << ' ' << shake() << ' ' << (k % 2 ? 0.0f : height) + shake() << '\n';
  for (int k = 0; k < sides; ++k) {
    const int b0 = k + 1, b1 = (k + 1) % sides + 1, apex = sides + 2 * k + 1;
    obj << "f " << apex << ' ' << b0 << ' ' << b1 << "\nf " << apex + 1 << ' ' << b1 << ' ' << b0
        << '\n';
  }
  return obj.str();
}

// A flat grid of `columns` x `rows` squares, `size` wide: 2 x columns x rows
// triangles, no vertex in more than six.
inline std::string gridObj(int columns, int rows, float size) {
  std::ostringstream obj;
  obj.precision(9);
  const float step = size / static_cast<float>(std::max(columns, rows));
  for (int r = 0; r <= rows; ++r)
    for (int c = 0; c <= columns; ++c) obj << "v " << c * step << ' ' << r * step << " 0\n";
  auto id = [&](int c, int r) { return r * (columns + 1) + c + 1; };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      obj << "f " << id(c, r) << ' ' << id(c + 1, r) << ' ' << id(c + 1, r + 1) << "\nf "
          << id(c, r) << ' ' << id(c + 1, r + 1) << ' ' << id(c, r + 1) << '\n';
  return obj.str();
}

// `count` triangles on one edge from the origin to (0, 0, length), their
// third corners evenly around it: a non-manifold edge.
inline std::string finsObj(int count, float length) {
  std::ostringstream obj;
  obj.precision(9);
  obj << "v 0 0 0\nv 0 0 " << length << '\n';
  for (int k = 0; k < count; ++k) {
    const double a = 2.0 * std::numbers::pi * k / count;
    obj << "v " << length * std::cos(a) << ' ' << length * std::sin(a) << ' ' << length / 2 << '\n';
  }
  for (int k = 0; k < count; ++k) obj << "f 1 2 " << k + 3 << '\n';
  return obj.str();
}

}  // namespace zebtest
