#pragma once
// Per-pixel image operations of the vision layer: colour conversion, sums,
// thresholds, box and Gaussian filters, resizing, pyramid building and image
// files. All are free functions without state, reentrant, and never throw:
// an operation that cannot work leaves its output untouched, returns false or
// an empty image, and at most logs on the "ZEBVision" logger.
//
// Access conventions:
//  - per-pixel conversions walk width * height consecutive pixels when both
//    images are compact (a "given" destination may then be longer than the
//    source), and row by row through the row strides when either is a view.
//  - "given" destinations already hold the source's width * height pixels;
//    the operation never allocates, and leaves a smaller one untouched.
//  - sources of the resize, Gaussian and sum routines may be views; they are
//    addressed through their row strides.
// Vectorised kernels (AVX2) give exactly the per-pixel results of the scalar
// formulas documented beside them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

// ---- Colour conversion, sums, thresholds ---------------------------------

// Sum of all pixel values modulo 2^32; rows stepped by the row stride.
std::uint32_t sumPixels(const GrayImage& image);

// Q15 fixed point grey: each channel term rounded separately,
// t = (c * w + 16384) >> 15, summed with saturation at 255. Weights
// (9798, 19235, 3736), or (12288, 16384, 4096) when approximate.
// Given destination.
void convertRGBToGray(const RGBImage& src, GrayImage& dst, bool approximate = false);
void convertRGBAToGray(const RGBAImage& src, GrayImage& dst, bool approximate = false);
// New compact grey image converted with convertRGBToGray.
GrayImage rgbToGray(const RGBImage& src, bool approximate = false);

// Floating point grey, truncated: (0.299 R + 0.587 G) + 0.114 B in double
// (RGB) or float (RGBA); approximate: (48 R + 64 G + 16 B) >> 7.
void convertRGBToGrayFloat(const RGBImage& src, GrayImage& dst, bool approximate = false);
void convertRGBAToGrayFloat(const RGBAImage& src, GrayImage& dst, bool approximate = false);

// dst = 255 where src > t, else 0. Given destination.
void thresholdBinary(const GrayImage& src, GrayImage& dst, std::uint8_t t);
void thresholdBinaryScalar(const GrayImage& src, GrayImage& dst, std::uint8_t t);

// Channel copies into new compact images.
RGBImage convertGrayToRGB(const GrayImage& src);
RGBAImage convertGrayToRGBA(const GrayImage& src, std::uint8_t alpha);
// The destination is made with the source's size when it is empty; one that
// holds pixels is used as it is.
void convertRGBToRGBA(const RGBImage& src, std::uint8_t alpha, RGBAImage& dst);
// Alpha dropped; the destination as for convertRGBToRGBA.
void rgbaToRGB(const RGBAImage& src, RGBImage& dst);
void mergeRGBWithAlpha(const RGBImage& src, const GrayImage& alpha, RGBAImage& dst);

// Separable box filter of window `size` (at least 1; odd sizes give a true
// mean). Pixels outside the image add nothing but the divisor stays `size`,
// so borders come out darker. New compact result.
GrayImage boxFilter(const GrayImage& src, std::uint8_t size);

// Bilinear patch of (2a + 1) x (2b + 1) pixels centred on (x, y). The patch is
// resized first; false, leaving its pixels alone, when the window (and the
// row and column after it) would leave the source.
bool extractSubPixelPatch(const GrayImage& src, GrayImage& patch, std::int32_t a, std::int32_t b,
                          double x, double y);

// ---- Resizing and pyramids -------------------------------------------------

enum class ResizeMode : std::int32_t { Nearest = 0, Linear = 1 };
// Callers keep the mode as an int setting: 1 selects Linear, anything else Nearest.
inline ResizeMode toResizeMode(std::int32_t value) {
  return value == 1 ? ResizeMode::Linear : ResizeMode::Nearest;
}

// Reduces src into dst, which the caller made with its target size. Linear
// picks, by integer size tests in this order: exact half (w / 2), two thirds
// (w * 66 / 100), three quarters (w * 75 / 100), otherwise bilinear. An empty
// source or destination leaves dst untouched.
void resize(const GrayImage& src, GrayImage& dst, ResizeMode mode = ResizeMode::Linear);
void resize(const RGBImage& src, RGBImage& dst, ResizeMode mode = ResizeMode::Linear);

// The routines below return false, writing nothing, when either image is
// empty (half and two thirds also when the destination is not exactly the
// size named); otherwise they fill the whole destination and return true.
// 2x2 truncated box average into a destination of (w / 2, h / 2).
bool resizeHalf(const GrayImage& src, GrayImage& dst);
bool resizeHalf(const RGBImage& src, RGBImage& dst);
// 3-to-2 reduction (weights 1 2 / 2 4, times 3641 >> 15, rounded) into
// (w * 66 / 100, h * 66 / 100); also false for sources of 2 rows or fewer.
bool resizeTwoThirds(const GrayImage& src, GrayImage& dst);
bool resizeTwoThirds(const RGBImage& src, RGBImage& dst);
bool resizeThreeQuarters(const GrayImage& src, GrayImage& dst);
bool resizeThreeQuarters(const RGBImage& src, RGBImage& dst);
// Corner-aligned bilinear resampling to any size (positions accumulated by
// addition in double); reads are clamped to the last row and column. Fixed
// point: weights rounded to 1/16384, source rows interpolated across to 1/128
// of a grey level (truncated), the two rows' products each rounded to 1/64
// and their sum truncated; within one grey level of the same in double.
bool resizeBilinear(const GrayImage& src, GrayImage& dst);
bool resizeBilinear(const RGBImage& src, RGBImage& dst);
bool resizeBilinear(const RGBAImage& src, RGBAImage& dst);
// Nearest neighbour (truncated positions); does nothing for empty images.
void resizeNearest(const GrayImage& src, GrayImage& dst);
void resizeNearest(const RGBImage& src, RGBImage& dst);

// Appends level 0 (sharing src's pixels) and then numLevels - 1 reductions to
// `levels`, each level (trunc(w * factor), trunc(h * factor)) of the one before.
// False for an empty source, for a factor outside (0, 1) and when a level
// would be 4 pixels or less in either direction (the levels built so far
// stay).
bool BuildImagePyramid(const GrayImage& src, std::vector<GrayImage>& levels, std::uint8_t numLevels,
                       double factor);

// A pyramid with all scales filled (1, f, f^2, ... and inverses) and its levels
// built from src. With `smooth`, level 0 is src blurred with the 5-tap
// Gaussian of sigma 1 (floating point, the pyramid's work images as buffers,
// or `scratch` when given: a caller building many pyramids keeps one, so that
// the frame-sized work image is not allocated and faulted in for each).
// The result of the level building is not reported; check the level count.
std::shared_ptr<GrayImagePyramid> makeImagePyramid(const GrayImage& src, std::uint8_t numLevels,
                                                   double factor, bool smooth = false,
                                                   ConvolutionBuffers* scratch = nullptr);

// ---- Gaussian filtering ----------------------------------------------------

// Normalised Gaussian taps exp(-i^2 / 2 sigma^2) / sum, for offsets -r..r.
void gaussianKernel5(double (&taps)[5], double sigma);
// Whether `sigma` gives the kernel of size 3, 5 or 7 real weights. A sigma
// of 0, one so small that every tap underflows, or one that is not finite
// gives the identity kernel instead (the filter then copies the interior).
bool isBlurringGaussianSigma(int kernelSize, double sigma);
void makeGaussianKernel7(double (&taps)[7], double sigma);

// Separable Gaussian of 3, 5 or 7 taps over the interior (pixels at least r
// from every edge); other destination pixels are not written. Fixed point:
// Q16 taps, horizontal >> 16, vertical rounded; floating point: double sums,
// truncated. destination may be source; it is resized to the source's size.
// `buffers` (read only when useBuffers) lends the temporaries. Bad sizes and
// empty sources are logged at level 5 and leave the destination untouched.
void gaussianBlurFilter(const GrayImage& source, GrayImage& destination, int kernelSize,
                        bool fixedPoint, ConvolutionBuffers* buffers, bool useBuffers,
                        double sigma);

// ---- Image files -------------------------------------------------------------

// Writes by the path's ending: ".png"/".PNG" (row stride honoured),
// ".bmp"/".BMP", ".jpg"/".JPG"/".jpeg"/".JPEG" through stb_image_write, and for
// grey images ".pgm"/".PGM" as binary PGM. Endings match exactly as listed.
// Failures are only logged (level 4); empty images write nothing. Sets stb's
// process-wide flip-on-write flag, so concurrent calls must agree on it.
void writeImageByExtension(const RGBImage& image, const std::filesystem::path& path,
                           bool flipVertically, int jpegQuality);
void writeImageByExtension(const GrayImage& image, const std::filesystem::path& path,
                           bool flipVertically, int jpegQuality);

// Grey files by extension (as above; ".PGM" is read by stb). True when written;
// a write that fails part-way (a full disk) removes the file it began and
// leaves errno saying why.
bool saveImageFile(const GrayImage& image, const std::filesystem::path& path, bool flip,
                   int jpegQuality);
// RGB files: PNG, BMP or JPEG by extension as above; any other ending (".pgm"
// included) writes nothing. True when written, as for grey files; logs nothing.
bool saveImageFile(const RGBImage& image, const std::filesystem::path& path, bool flip,
                   int jpegQuality);
// PNG, BMP or JPEG (quality 80) by extension, no flip, written under a fresh
// name beside `path` and renamed onto it: a link or file planted under the
// name is replaced, not written through, and a failed write leaves nothing
// half-written under it. Failures are logged (level 4); true when written.
bool saveImageFileReplacing(const GrayImage& image, const std::filesystem::path& path);
bool saveImageFileReplacing(const RGBImage& image, const std::filesystem::path& path);
// Any file stb_image decodes, as a fresh compact RGB image (grey, grey-alpha
// and RGBA files are converted); the empty image on failure, with no message.
// Sets stb's flip-on-load flag of the calling thread, which stays set there.
RGBImage loadRGBImage(const std::string& path, bool flip);
// A fresh compact grey image, or the empty image on failure. Colour files are
// converted to grey by the decoder. Sets the same per-thread flag.
GrayImage readImageFile(const std::filesystem::path& path, bool flip);
// The most samples (pixels times the file's channels) and pixels a side the
// readers decode (the image decoder's own bounds); a file whose header
// declares more is refused unread.
inline constexpr std::int64_t kMaxImageFileSamples = std::int64_t{1} << 30;
inline constexpr std::int32_t kMaxImageFileSide = 1 << 24;  // pixels
// What an image file's header tells before anything is decoded: the size
// readImageFile would return, and why no reader takes the file when none
// does: missing, not a regular file, not an image the readers know, or more
// samples than kMaxImageFileSamples (then `size` is the declared size where
// the header gives it). `problem` is empty when the header is good; the
// pixels may still turn out short or corrupt.
struct ImageFileHeader {
  ImageSize size;
  std::string problem;
};
ImageFileHeader readImageFileHeader(const std::filesystem::path& path);
// The width and height that readImageFile would return, from the file's
// header alone (nothing is decoded); {0, 0} when readImageFileHeader finds
// a problem. Lets a caller refuse a size before paying for it.
ImageSize readImageFileSize(const std::filesystem::path& path);
// Binary "P5" PGM with maximum 255; comment lines after the first are accepted.
// A failed write removes the file, as saveImageFile does. Reading scales
// samples of any maximum (1 to 65535) to 0..255, as every PGM or PPM reader
// here does.
bool savePGMFile(const GrayImage& image, const std::filesystem::path& path);
GrayImage readPGMFile(const std::filesystem::path& path);

}  // namespace ZEBVision
