// Image files: format by path ending, stb_image(_write) for PNG, BMP and JPEG,
// and binary PGM of our own.

#include <stb_image.h>
#include <stb_image_write.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "ZEBVision/Image/ImageOP.h"
#include "config/Logger.h"

namespace ZEBVision {
namespace {

enum class FileFormat { Png, Bmp, Jpeg, Pgm, Unsupported };

bool endsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::char_traits<char>::length(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Exact spellings only: ".Png" or ".Jpeg" match nothing.
FileFormat formatOf(const std::string& text) {
  if (endsWith(text, ".png") || endsWith(text, ".PNG")) return FileFormat::Png;
  if (endsWith(text, ".bmp") || endsWith(text, ".BMP")) return FileFormat::Bmp;
  if (endsWith(text, ".jpg") || endsWith(text, ".JPG") || endsWith(text, ".jpeg") ||
      endsWith(text, ".JPEG"))
    return FileFormat::Jpeg;
  if (endsWith(text, ".pgm") || endsWith(text, ".PGM")) return FileFormat::Pgm;
  return FileFormat::Unsupported;
}

// The ending named in the unsupported-type message: the last four characters,
// or the whole text when it is shorter.
std::string lastFour(const std::string& text) {
  return text.size() < 4 ? text : text.substr(text.size() - 4);
}

// stb's own file writers ignore failed writes (a full disk gives a short
// file and success), so the encoders write through this sink, which checks
// every write and the close.
struct FileSink {
  std::FILE* file = nullptr;
  bool ok = true;
  int error = 0;

  void fail() {
    if (ok) error = errno;
    ok = false;
  }
};

void writeToSink(void* context, void* data, int size) {
  auto* sink = static_cast<FileSink*>(context);
  if (!sink->ok || size <= 0) return;
  const auto bytes = static_cast<std::size_t>(size);
  if (std::fwrite(data, 1, bytes, sink->file) != bytes) sink->fail();
}

// Removes what a failed write left under `path`, keeping errno for the caller.
void removeFailedFile(const std::filesystem::path& path, int error) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  errno = error;
}

// PNG honours the row stride; the other encoders read rows back to back, so
// images with gaps between rows are first made compact.
template <typename ImageT>
bool writeWithStb(FileFormat format, const std::string& text, const ImageT& image, int quality) {
  const int comp = ImageT::kChannels;
  FileSink sink;
  sink.file = std::fopen(text.c_str(), "wb");
  if (!sink.file) return false;
  int encoded = 0;
  if (format == FileFormat::Png) {
    encoded = stbi_write_png_to_func(writeToSink, &sink, image.width(), image.height(), comp,
                                     image.data(), image.rowBytes());
  } else {
    const ImageT compact = image.isCompact() ? image : image.clone();
    encoded = format == FileFormat::Bmp
                  ? stbi_write_bmp_to_func(writeToSink, &sink, compact.width(), compact.height(),
                                           comp, compact.data())
                  : stbi_write_jpg_to_func(writeToSink, &sink, compact.width(), compact.height(),
                                           comp, compact.data(), quality);
  }
  if (std::fclose(sink.file) != 0) sink.fail();
  if (encoded == 1 && sink.ok) return true;
  removeFailedFile(text, sink.error);
  return false;
}

template <typename ImageT>
void writeByExtension(const ImageT& image, const std::filesystem::path& path, bool flip,
                      int quality) {
  if (image.empty()) return;
  stbi_flip_vertically_on_write(flip ? 1 : 0);
  const std::string text = path.string();
  FileFormat format = text.size() < 4 ? FileFormat::Unsupported : formatOf(text);
  if (format == FileFormat::Pgm && ImageT::kChannels != 1) format = FileFormat::Unsupported;
  switch (format) {
    case FileFormat::Unsupported:
      log(4, "It is not supported image type. {}", lastFour(text));
      return;
    case FileFormat::Pgm:
      if constexpr (ImageT::kChannels == 1)
        if (!savePGMFile(image, path)) log(4, "Cannot create a file {}", path);
      return;
    default:
      if (!writeWithStb(format, text, image, quality)) log(4, "Cannot create a file {}", path);
      return;
  }
}

// Reads one line of at most 254 characters; the line break is consumed.
bool readLine(std::istream& in, std::string& line) {
  line.clear();
  char c;
  while (line.size() < 254 && in.get(c)) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return !line.empty() || static_cast<bool>(in);
}

// The size of a binary PGM ("P5", comment lines after the first, a maximum
// value that is not read), the stream left at the first pixel. False unless
// both sides are positive and the pixel count fits in int32.
bool readPGMHeader(std::istream& in, ImageSize& size) {
  std::string line;
  if (!readLine(in, line) || line.compare(0, 2, "P5") != 0) return false;
  do {
    if (!readLine(in, line)) return false;
  } while (!line.empty() && line[0] == '#');
  char* end = nullptr;
  const long width = std::strtol(line.c_str(), &end, 10);
  const long height = std::strtol(end, nullptr, 10);
  if (!readLine(in, line)) return false;  // maximum value
  if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() / height)
    return false;
  size = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  return true;
}

}  // namespace

void writeImageByExtension(const RGBImage& image, const std::filesystem::path& path,
                           bool flipVertically, int jpegQuality) {
  writeByExtension(image, path, flipVertically, jpegQuality);
}

void writeImageByExtension(const GrayImage& image, const std::filesystem::path& path,
                           bool flipVertically, int jpegQuality) {
  writeByExtension(image, path, flipVertically, jpegQuality);
}

bool saveImageFile(const GrayImage& image, const std::filesystem::path& path, bool flip,
                   int jpegQuality) {
  if (image.empty()) return false;
  stbi_flip_vertically_on_write(flip ? 1 : 0);
  const std::string text = path.string();
  if (text.size() < 4) return false;
  const FileFormat format = formatOf(text);
  switch (format) {
    case FileFormat::Unsupported:
      return false;
    case FileFormat::Pgm:
      return savePGMFile(image, path);
    default:
      return writeWithStb(format, text, image, jpegQuality);
  }
}

bool saveImageFile(const RGBImage& image, const std::filesystem::path& path, bool flip,
                   int jpegQuality) {
  if (image.empty()) return false;
  stbi_flip_vertically_on_write(flip ? 1 : 0);
  const std::string text = path.string();
  if (text.size() < 4) return false;
  const FileFormat format = formatOf(text);
  if (format == FileFormat::Unsupported || format == FileFormat::Pgm) return false;
  return writeWithStb(format, text, image, jpegQuality);
}

namespace {

template <typename ImageType>
bool saveReplacing(const ImageType& image, const std::filesystem::path& path) {
  if (image.empty()) return false;
  std::error_code error;
  const std::string text = path.string();
  const std::string extension = path.extension().string();
  if (extension.empty()) return false;
  std::string staged = text.substr(0, text.size() - extension.size()) + ".XXXXXX" + extension;
  const int fd = ::mkstemps(staged.data(), static_cast<int>(extension.size()));
  if (fd < 0) {
    log(4, "Cannot create a file {}", path);
    return false;
  }
  ::close(fd);
  if (!saveImageFile(image, staged, false, 80)) {
    log(4, "Cannot create a file {}", path);
    std::filesystem::remove(staged, error);
    return false;
  }
  std::filesystem::rename(staged, path, error);
  if (error) {
    log(4, "Cannot create a file {}", path);
    std::filesystem::remove(staged, error);
    return false;
  }
  return true;
}

}  // namespace

bool saveImageFileReplacing(const GrayImage& image, const std::filesystem::path& path) {
  return saveReplacing(image, path);
}

bool saveImageFileReplacing(const RGBImage& image, const std::filesystem::path& path) {
  return saveReplacing(image, path);
}

RGBImage loadRGBImage(const std::string& path, bool flip) {
  // This thread's switch, as readImageFile sets it: once a thread has set
  // its own, stb ignores the process-wide one there.
  stbi_set_flip_vertically_on_load_thread(flip ? 1 : 0);
  int w = 0, h = 0, comp = 0;
  unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &comp, 3);
  if (!pixels) return RGBImage();
  RGBImage image;
  if (w > 0 && h > 0) {
    image = RGBImage::uninitialized(ImageSize{w, h});  // written whole below
    std::memcpy(image.data(), pixels,
                static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  }
  stbi_image_free(pixels);
  return image;
}

GrayImage readImageFile(const std::filesystem::path& path, bool flip) {
  const std::string text = path.string();
  if (text.size() < 4) return GrayImage();
  if (endsWith(text, ".pgm")) return readPGMFile(path);
  // This thread's switch only: another thread may be loading at the same time.
  stbi_set_flip_vertically_on_load_thread(flip ? 1 : 0);
  int w = 0, h = 0, comp = 0;
  unsigned char* pixels = stbi_load(text.c_str(), &w, &h, &comp, 1);
  if (!pixels) return GrayImage();
  GrayImage image;
  if (w > 0 && h > 0) {
    image = GrayImage::uninitialized(ImageSize{w, h});  // written whole below
    std::memcpy(image.data(), pixels, static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  }
  stbi_image_free(pixels);
  return image;
}

bool savePGMFile(const GrayImage& image, const std::filesystem::path& path) {
  if (image.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  errno = 0;
  out << "P5" << '\n' << std::flush;
  out << image.width() << ' ' << image.height() << '\n' << std::flush;
  out << "255" << '\n' << std::flush;
  for (int y = 0; y < image.height(); ++y)
    out.write(reinterpret_cast<const char*>(image.rowChannels(y)), image.width());
  out.close();
  if (!out.fail()) return true;
  removeFailedFile(path, errno);
  return false;
}

GrayImage readPGMFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  ImageSize size;
  if (!in || !readPGMHeader(in, size)) return GrayImage();
  // Refuse a size the file cannot hold before allocating for it.
  const auto here = in.tellg();
  in.seekg(0, std::ios::end);
  const auto remaining = static_cast<long long>(in.tellg() - here);
  in.seekg(here);
  const long long count = static_cast<long long>(size.width) * size.height;
  if (remaining < count) return GrayImage();
  GrayImage image(size);
  in.read(reinterpret_cast<char*>(image.data()), count);
  if (in.gcount() != count) return GrayImage();
  return image;
}

ImageSize readImageFileSize(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.size() < 4) return {};
  ImageSize size;
  if (endsWith(text, ".pgm")) {
    std::ifstream in(path, std::ios::binary);
    if (!in || !readPGMHeader(in, size)) return {};
    return size;
  }
  int channels = 0;
  if (stbi_info(text.c_str(), &size.width, &size.height, &channels) == 0 || size.width <= 0 ||
      size.height <= 0)
    return {};
  return size;
}

}  // namespace ZEBVision
