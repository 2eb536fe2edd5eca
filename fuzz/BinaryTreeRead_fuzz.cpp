// Descriptor tree database reader on arbitrary bytes: it must refuse or read
// them without crashing, leaking or reading out of bounds; a file it accepts
// must match alike by both descents, and write back and read again to the
// same tree.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "ZEBVision/Feature/BinarySearchTree/types/binary_tree.h"

namespace {
const std::string& tempPath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("zeb_tree_fuzz_" + std::to_string(::getpid())))
          .string();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::ostringstream sink;
  static auto* const previous = std::cerr.rdbuf(sink.rdbuf());
  (void)previous;
  sink.str("");
  {
    std::ofstream out(tempPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  srrg_hbst::BinaryTree tree;
  if (!tree.read(tempPath())) {
    if (tree.root || tree.matchableCount != 0 || !tree.identifiers.empty()) __builtin_trap();
    return 0;
  }
  srrg_hbst::Matchable256 query;
  if (size >= 32) std::copy(data, data + 32, query.descriptor.begin());
  srrg_hbst::BinaryTree::LazyMatch a, b;
  const bool hitA = tree.matchLazy(query, 128, a);
  // The side-by-side descent reaches the same leaf.
  const srrg_hbst::Matchable256* queries[1] = {&query};
  srrg_hbst::BinaryTree::LazyMatch side;
  bool sideHit = false;
  tree.matchLazy(queries, 1, 128, &side, &sideHit);
  if (sideHit != hitA || (hitA && (side.matchable != a.matchable || side.distance != a.distance)))
    __builtin_trap();
  const std::string again = tempPath() + ".again";
  if (!tree.write(again)) __builtin_trap();
  srrg_hbst::BinaryTree back;
  if (!back.read(again)) __builtin_trap();
  const bool hitB = back.matchLazy(query, 128, b);
  if (hitA != hitB || (hitA && a.distance != b.distance)) __builtin_trap();
  if (back.matchableCount != tree.matchableCount) __builtin_trap();
  std::remove(again.c_str());
  return 0;
}
