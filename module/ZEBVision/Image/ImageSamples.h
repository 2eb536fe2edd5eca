#pragma once
// Grey values of chosen pixels of a PNG file, read row by row: a reader can
// judge a large picture by a few of its pixels before it decodes the whole.
//
// samplePngFile reads the rows of `path` one at a time (interlaced files
// keep the chosen rows only) and puts the grey value of pixel (xs[i], ys[j])
// at values[j * xs.size() + i], converted as readImageFile converts: palette
// and colour to grey by its weights, 16-bit samples cut to their high byte,
// alpha dropped; checksums are not checked, as the decoder checks none.
// Returns Sampled, NotPng (the file is no PNG: left to the decoder) or
// Failed (unreadable, corrupt or cut short, or a position outside the
// picture). Nothing throws; any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace ZEBVision {

enum class SampleResult { Sampled, NotPng, Failed };

SampleResult samplePngFile(const std::filesystem::path& path, std::span<const std::int32_t> xs,
                           std::span<const std::int32_t> ys, std::vector<std::uint8_t>& values);

}  // namespace ZEBVision
