#pragma once
// Pixels, images over shared pixel buffers, and image pyramids.
//
// Image<P> is a value type whose pixels live in a reference-counted buffer:
// copies and views (subImage) share the pixels, clone() makes a compact deep
// copy. Pixel (x, y) is data() + y * rowPixels() + x. An image is empty when it
// has no buffer or when width * height is 0; empty images are skipped by every
// operation, which never throws and reports no errors.
// Images that own their pixels are compact: rowPixels == width, numPixels ==
// width * height, data() == buffer start, origin (0, 0).
// Threading: buffer reference counts are atomic; the pixels themselves are not
// guarded, so writers through a shared buffer must be ordered by the caller.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace ZEBVision {

// N channel values of type T stored back to back without padding; value
// initialisation (Pixel<T, N>{}) zeroes every channel.
template <typename T, std::uint8_t N>
struct Pixel {
  using Channel = T;
  static constexpr std::uint8_t kChannels = N;

  T v[N];

  T& operator[](std::size_t i) { return v[i]; }
  const T& operator[](std::size_t i) const { return v[i]; }
  friend bool operator==(const Pixel& a, const Pixel& b) {
    for (std::size_t i = 0; i < N; ++i)
      if (!(a.v[i] == b.v[i])) return false;
    return true;
  }
};

static_assert(sizeof(Pixel<unsigned char, 3>) == 3, "pixels must be unpadded");

// Allocator of pixel buffers. Default construction leaves pixels as they are,
// so that Image zeroes a whole buffer with one memset instead of the
// element-wise value initialisation of std::allocator, which is tens of times
// slower for these small structs. Grow buffers through Image::resize, which
// zeroes the pixels it adds.
template <typename T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <typename U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  friend bool operator==(const PixelAllocator&, const PixelAllocator&) { return true; }
};

template <typename P>
using PixelBuffer = std::vector<P, PixelAllocator<P>>;

struct ImageSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

struct ImagePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ImagePoint&, const ImagePoint&) = default;
};

template <typename P>
class Image {
 public:
  using PixelType = P;
  using Channel = typename P::Channel;
  static constexpr int kChannels = P::kChannels;

  // The empty image: every field zero, no buffer.
  Image() = default;
  // A compact image of zero pixels; a zero (or negative) width or height
  // gives an empty buffer and a null data pointer.
  explicit Image(ImageSize size) {
    allocate(size);
    mChannels = kChannels;
  }
  Image(std::int32_t width, std::int32_t height) : Image(ImageSize{width, height}) {}
  // A compact image whose pixels are left as allocated, for outputs that are
  // written whole before they are read: zeroing them first would double the
  // memory traffic of large per-frame images.
  static Image uninitialized(ImageSize size) {
    Image out;
    out.allocate(size, /*zero=*/false);
    out.mChannels = kChannels;
    return out;
  }

  Image(const Image&) = default;
  Image(Image&&) noexcept = default;
  Image& operator=(const Image&) = default;
  Image& operator=(Image&&) noexcept = default;
  ~Image() = default;

  bool empty() const { return !mBuffer || static_cast<std::int64_t>(mWidth) * mHeight == 0; }

  std::int32_t width() const { return mWidth; }
  std::int32_t height() const { return mHeight; }
  ImageSize size() const { return {mWidth, mHeight}; }
  std::int32_t channels() const { return mChannels; }
  std::int32_t rowBytes() const { return mRowBytes; }
  std::int32_t rowPixels() const { return mRowPixels; }
  std::uint64_t numPixels() const { return mNumPixels; }
  ImagePoint origin() const { return mOrigin; }
  const std::shared_ptr<PixelBuffer<P>>& buffer() const { return mBuffer; }
  long useCount() const { return mBuffer.use_count(); }
  // True when rows follow each other without gaps.
  bool isCompact() const { return mRowPixels == mWidth; }

  P* data() { return mData; }
  const P* data() const { return mData; }
  P* row(std::int32_t y) { return mData + static_cast<std::ptrdiff_t>(y) * mRowPixels; }
  const P* row(std::int32_t y) const { return mData + static_cast<std::ptrdiff_t>(y) * mRowPixels; }
  P& operator()(std::int32_t x, std::int32_t y) { return row(y)[x]; }
  const P& operator()(std::int32_t x, std::int32_t y) const { return row(y)[x]; }
  // Channel pointers (bytes for 8-bit images), for kernels that walk channels.
  Channel* bytes() { return reinterpret_cast<Channel*>(mData); }
  const Channel* bytes() const { return reinterpret_cast<const Channel*>(mData); }
  Channel* rowChannels(std::int32_t y) { return reinterpret_cast<Channel*>(row(y)); }
  const Channel* rowChannels(std::int32_t y) const {
    return reinterpret_cast<const Channel*>(row(y));
  }

  // Compact deep copy; empty when the source is empty or has no data pointer.
  Image clone() const {
    Image out;
    if (empty()) return out;
    const std::size_t n = static_cast<std::size_t>(mWidth) * static_cast<std::size_t>(mHeight);
    if (mNumPixels != n && mData == nullptr) return out;
    out.allocate(size(), /*zero=*/false);
    out.mChannels = kChannels;
    if (mNumPixels == n && mRowPixels == mWidth) {
      std::memcpy(out.mData, mData, n * sizeof(P));
    } else {
      for (std::int32_t y = 0; y < mHeight; ++y)
        std::memcpy(out.row(y), row(y), static_cast<std::size_t>(mWidth) * sizeof(P));
    }
    return out;
  }

  // A view of the w x h rectangle at (x, y), sharing this image's buffer and
  // stepping rows by this image's row stride. Empty when any corner lies
  // outside the image or the size is negative.
  Image subImage(ImagePoint pos, ImageSize sz) const {
    Image view;
    if (empty()) return view;
    const std::int64_t x = pos.x, y = pos.y, w = sz.width, h = sz.height;
    if (w < 0 || h < 0) return view;
    if (x < 0 || x >= mWidth || y < 0 || y >= mHeight) return view;
    if (x + w - 1 < 0 || x + w - 1 >= mWidth || y + h - 1 < 0 || y + h - 1 >= mHeight) return view;
    view.mChannels = mChannels;
    view.mRowBytes = mRowBytes;
    view.mWidth = sz.width;
    view.mHeight = sz.height;
    view.mNumPixels = mNumPixels;
    view.mRowPixels = mRowPixels;
    view.mData = mData + y * mRowPixels + x;
    view.mOrigin = {mOrigin.x + pos.x, mOrigin.y + pos.y};
    view.mBuffer = mBuffer;
    return view;
  }
  Image subImage(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) const {
    return subImage(ImagePoint{x, y}, ImageSize{w, h});
  }

  // Gives the image size (w, h) as a compact image. A buffer held alone is
  // resized in place (kept pixels stay in buffer order, new ones are zero, a
  // shrink keeps the capacity); a buffer shared with other images is left to
  // them and replaced by a new one holding the same leading pixels.
  void resize(ImageSize sz) {
    if (sz.width == mWidth && sz.height == mHeight) return;
    sz = {std::max(sz.width, 0), std::max(sz.height, 0)};  // a negative size is an empty one
    const std::size_t n = static_cast<std::size_t>(std::max(sz.width, 0)) *
                          static_cast<std::size_t>(std::max(sz.height, 0));
    if (!mBuffer) {
      allocate(sz);
      mChannels = 1;
      return;
    }
    const std::size_t keep = std::min(n, mBuffer->size());
    if (mBuffer.use_count() > 1) {
      auto fresh = std::make_shared<PixelBuffer<P>>(n);
      if (keep > 0) std::memcpy(fresh->data(), mBuffer->data(), keep * sizeof(P));
      mBuffer = std::move(fresh);
    } else {
      mBuffer->resize(n);
    }
    if (n > keep)
      std::memset(static_cast<void*>(mBuffer->data() + keep), 0, (n - keep) * sizeof(P));
    setCompactLayout(sz);
    mData = n > 0 ? mBuffer->data() : nullptr;
  }
  void resize(std::int32_t w, std::int32_t h) { resize(ImageSize{w, h}); }

  // 64-bit integral image (sum, or sum of squares) of the patch whose top-left
  // pixel is topLeft and whose size is out's size; out is prepared by the
  // caller and compact. No bounds test: the caller keeps the patch inside.
  // `bottomRight` is accepted for symmetry and not consulted. Grey images only.
  void integral(ImagePoint topLeft, ImagePoint bottomRight,
                Image<Pixel<unsigned long, 1>>& out) const;
  void integralSquared(ImagePoint topLeft, ImagePoint bottomRight,
                       Image<Pixel<unsigned long, 1>>& out) const;

  // Layout fields, in their documented order. Public so that kernels and
  // record code can read them without accessors; change them only through
  // the operations above.
  std::int32_t mChannels = 0;
  std::int32_t mRowBytes = 0;
  std::int32_t mWidth = 0;
  std::int32_t mHeight = 0;
  std::uint64_t mNumPixels = 0;
  std::int32_t mRowPixels = 0;
  P* mData = nullptr;
  ImagePoint mOrigin;
  std::shared_ptr<PixelBuffer<P>> mBuffer;

 private:
  void setCompactLayout(ImageSize sz) {
    mWidth = sz.width;
    mHeight = sz.height;
    mRowBytes = static_cast<std::int32_t>(sz.width * sizeof(P));
    mRowPixels = sz.width;
    mNumPixels = static_cast<std::uint64_t>(std::max(sz.width, 0)) *
                 static_cast<std::uint64_t>(std::max(sz.height, 0));
  }
  // The buffer is made before anything changes: an image whose allocation
  // failed keeps its size and pixels, instead of a size without pixels.
  void allocate(ImageSize sz, bool zero = true) {
    const ImageSize size{std::max(sz.width, 0), std::max(sz.height, 0)};
    auto buffer = std::make_shared<PixelBuffer<P>>(static_cast<std::size_t>(size.width) *
                                                   static_cast<std::size_t>(size.height));
    setCompactLayout(size);
    mOrigin = {};
    mBuffer = std::move(buffer);
    mData = mNumPixels > 0 ? mBuffer->data() : nullptr;
    if (mData && zero) std::memset(static_cast<void*>(mData), 0, mNumPixels * sizeof(P));
  }
};

using GrayPixel = Pixel<unsigned char, 1>;
using RGBPixel = Pixel<unsigned char, 3>;
using RGBAPixel = Pixel<unsigned char, 4>;
using GrayImage = Image<GrayPixel>;
using RGBImage = Image<RGBPixel>;
using RGBAImage = Image<RGBAPixel>;
using FloatImage = Image<Pixel<float, 1>>;
using IntegralImage = Image<Pixel<unsigned long, 1>>;

template <>
void Image<GrayPixel>::integral(ImagePoint topLeft, ImagePoint bottomRight,
                                IntegralImage& out) const;
template <>
void Image<GrayPixel>::integralSquared(ImagePoint topLeft, ImagePoint bottomRight,
                                       IntegralImage& out) const;

// Work images that a caller owns and lends to the Gaussian filter so that
// repeated calls of one image size allocate nothing. Not for two calls at once.
struct ConvolutionBuffers {
  Image<Pixel<double, 1>> floatTemp;
  Image<Pixel<int, 1>> fixedTemp;
};

// Levels of one grey image at decreasing resolution. Made with a level count
// and a factor; makeImagePyramid / BuildImagePyramid (ImageOP.h) fill it, and
// afterwards it is only read. Level 0 shares the source's pixels. Scales hold
// the full level count even when fewer levels could be built.
template <typename ImageT, typename T>
class ImagePyramid {
 public:
  ImagePyramid() = default;
  ImagePyramid(std::uint8_t numLevels, T downSamplingFactor)
      : mNumLevels(numLevels), mDownSamplingFactor(downSamplingFactor) {}

  std::uint8_t getNumLevels() const { return mNumLevels; }
  T getDownSamplingFactor() const { return mDownSamplingFactor; }
  // A level that could not be built (the builder stops at small sizes while
  // the level count stays) reads as the empty image.
  const ImageT& getImage(std::size_t level) const {
    static const ImageT kMissing;
    return level < mLevels.size() ? mLevels[level] : kMissing;
  }
  T getScale(std::size_t level) const { return mScales[level]; }
  T getInvScale(std::size_t level) const { return mInvScales[level]; }
  const std::vector<ImageT>& getImages() const { return mLevels; }
  const std::vector<T>& getScales() const { return mScales; }
  const std::vector<T>& getInvScales() const { return mInvScales; }

  std::uint8_t mNumLevels = 0;
  T mDownSamplingFactor = T(0);
  std::vector<ImageT> mLevels;
  std::vector<T> mScales;
  std::vector<T> mInvScales;
  Image<Pixel<double, 1>> mFilterBufferDouble;
  Image<Pixel<int, 1>> mFilterBufferInt;
};

using GrayImagePyramid = ImagePyramid<GrayImage, double>;

}  // namespace ZEBVision
