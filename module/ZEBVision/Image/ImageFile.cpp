// Image files: format by path ending, stb_image(_write) for PNG, BMP and JPEG,
// and binary PGM of our own.

#include <stb_image.h>
#include <stb_image_write.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// What the PNM readers take from a header.
struct PnmHeader {
  ImageSize size;
  int channels = 1;
  long maxValue = 255;
};

// A binary PGM header as our writer makes it: "P5" (what follows it on the
// line is ignored), comment lines after it, the width and height on one line
// and the maximum value alone on the next; the stream is left at the first
// sample. False unless both sides are positive, the pixel count fits in int32
// and the maximum value from 1 to 16 bits.
bool readPGMHeaderLines(std::istream& in, PnmHeader& header) {
  std::string line;
  if (!readLine(in, line) || line.compare(0, 2, "P5") != 0) return false;
  do {
    if (!readLine(in, line)) return false;
  } while (!line.empty() && line[0] == '#');
  char* end = nullptr;
  const long width = std::strtol(line.c_str(), &end, 10);
  const long height = std::strtol(end, nullptr, 10);
  if (!readLine(in, line)) return false;
  header.channels = 1;
  header.maxValue = std::strtol(line.c_str(), nullptr, 10);
  if (header.maxValue < 1 || header.maxValue > 65535) return false;
  if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() / height)
    return false;
  header.size = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  return true;
}

long long pnmSampleCount(const PnmHeader& header) {
  return static_cast<long long>(header.size.width) * header.size.height * header.channels;
}

// Within the bounds stb keeps for the formats it decodes.
bool pnmWithinLimits(const PnmHeader& header) {
  return pnmSampleCount(header) <= kMaxImageFileSamples &&
         std::max(header.size.width, header.size.height) <= kMaxImageFileSide;
}

// Whether the file after the header holds the samples its header announces;
// asked before allocating for them.
bool pnmFitsInFile(std::istream& in, const PnmHeader& header) {
  const auto here = in.tellg();
  in.seekg(0, std::ios::end);
  const auto remaining = static_cast<long long>(in.tellg() - here);
  in.seekg(here);
  return remaining >= pnmSampleCount(header) * (header.maxValue > 255 ? 2 : 1);
}

// The samples after the header. A maximum value above 255 means two bytes a
// sample, most significant first, otherwise one; either way the samples are
// scaled from 0..maximum to 0..255 (a sample above the maximum counts as the
// maximum), so that a 6-bit grey file is as bright as an 8-bit one.
bool readPNMSamples(std::istream& in, const PnmHeader& header, std::uint8_t* out) {
  const long long count = pnmSampleCount(header);
  const long m = header.maxValue;
  if (m <= 255) {
    in.read(reinterpret_cast<char*>(out), count);
    if (in.gcount() != count) return false;
    if (m < 255)
      for (long long i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>((std::min<long>(out[i], m) * 255 + m / 2) / m);
    return true;
  }
  std::vector<unsigned char> raw(static_cast<std::size_t>(count) * 2);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (in.gcount() != static_cast<std::streamsize>(raw.size())) return false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const long v = std::min<long>(raw[2 * i] << 8 | raw[2 * i + 1], m);
    out[i] = static_cast<std::uint8_t>((v * 255 + m / 2) / m);
  }
  return true;
}

// A binary PGM or PPM header as the Netpbm format defines it: "P5" or "P6",
// then width, height and maximum value, each after white space that may hold
// comments ("#" to the end of the line), then one white-space byte before the
// samples.
bool readNetpbmHeader(std::istream& in, PnmHeader& header) {
  char magic[2] = {0, 0};
  if (!in.read(magic, 2) || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) return false;
  header.channels = magic[1] == '6' ? 3 : 1;
  long values[3] = {0, 0, 0};
  for (long& value : values) {
    int c = in.get();
    while (c == '#' || std::isspace(c)) {
      if (c == '#')
        while (c != '\n' && c != EOF) c = in.get();
      c = in.get();
    }
    if (!std::isdigit(c)) return false;
    for (; std::isdigit(c); c = in.get()) {
      value = 10 * value + (c - '0');
      if (value > std::numeric_limits<std::int32_t>::max()) return false;
    }
    if (!std::isspace(c)) return false;  // also ends the header after the last value
  }
  const auto [width, height, maxValue] = values;
  if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() / height ||
      maxValue < 1 || maxValue > 65535)
    return false;
  header.size = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  header.maxValue = maxValue;
  return true;
}

// Decoded pixels with the requested channel count (1 or 3).
struct DecodedPixels {
  std::unique_ptr<unsigned char, void (*)(void*)> stbPixels{nullptr, stbi_image_free};
  std::vector<unsigned char> ownPixels;
  int width = 0, height = 0;
  const unsigned char* data() const { return stbPixels ? stbPixels.get() : ownPixels.data(); }
};

// Binary PGM and PPM files are read here, not by stb 2.27, which reads 16-bit
// samples in the machine's byte order instead of the format's, converts the
// channels of a 16-bit file as if its samples were single bytes and reads
// past its buffer (a 16-bit PGM loaded as RGB crashed the process), and
// returns uninitialised memory for a file cut short (a 31-byte file made it
// allocate gigabytes). Results for valid files of maximum 255 are stb's:
// samples as they are, channels converted with stb's formula, rows flipped on
// request; other maxima are scaled to 0..255 (stb left a smaller one as it
// was).
bool decodeImageFile(const char* path, int wanted, bool flip, DecodedPixels& out) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {0, 0};
  in.read(magic, 2);
  if (!in || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
    int comp = 0;
    out.stbPixels.reset(stbi_load(path, &out.width, &out.height, &comp, wanted));
    return out.stbPixels != nullptr;
  }
  PnmHeader header;
  if (!in.seekg(0) || !readNetpbmHeader(in, header)) return false;
  const std::size_t count =
      static_cast<std::size_t>(header.size.width) * static_cast<std::size_t>(header.size.height);
  if (!pnmWithinLimits(header) || !pnmFitsInFile(in, header)) return false;
  std::vector<unsigned char> samples(count * static_cast<std::size_t>(header.channels));
  if (!readPNMSamples(in, header, samples.data())) return false;
  out.width = header.size.width;
  out.height = header.size.height;
  if (header.channels == wanted) {
    out.ownPixels = std::move(samples);
  } else {
    out.ownPixels.resize(count * static_cast<std::size_t>(wanted));
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* p = &samples[i * static_cast<std::size_t>(header.channels)];
      unsigned char* q = &out.ownPixels[i * static_cast<std::size_t>(wanted)];
      if (wanted == 3)
        std::fill_n(q, 3, p[0]);
      else
        q[0] = static_cast<unsigned char>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
    }
  }
  if (flip) {
    const std::size_t row = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(wanted);
    for (int y = 0; y < out.height / 2; ++y)
      std::swap_ranges(
          out.ownPixels.begin() + static_cast<std::ptrdiff_t>(y * row),
          out.ownPixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
          out.ownPixels.begin() + static_cast<std::ptrdiff_t>((out.height - 1 - y) * row));
  }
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
  DecodedPixels decoded;
  if (!decodeImageFile(path.c_str(), 3, flip, decoded)) return RGBImage();
  const int w = decoded.width, h = decoded.height;
  RGBImage image;
  if (w > 0 && h > 0) {
    image = RGBImage::uninitialized(ImageSize{w, h});  // written whole below
    std::memcpy(image.data(), decoded.data(),
                static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  }
  return image;
}

GrayImage readImageFile(const std::filesystem::path& path, bool flip) {
  const std::string text = path.string();
  if (text.size() < 4) return GrayImage();
  if (endsWith(text, ".pgm")) return readPGMFile(path);
  // This thread's switch only: another thread may be loading at the same time.
  stbi_set_flip_vertically_on_load_thread(flip ? 1 : 0);
  DecodedPixels decoded;
  if (!decodeImageFile(text.c_str(), 1, flip, decoded)) return GrayImage();
  const int w = decoded.width, h = decoded.height;
  GrayImage image;
  if (w > 0 && h > 0) {
    image = GrayImage::uninitialized(ImageSize{w, h});  // written whole below
    std::memcpy(image.data(), decoded.data(),
                static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  }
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
  PnmHeader header;
  if (!in || !readPGMHeaderLines(in, header) || !pnmWithinLimits(header) ||
      !pnmFitsInFile(in, header))
    return GrayImage();
  GrayImage image(header.size);
  if (!readPNMSamples(in, header, image.bytes())) return GrayImage();
  return image;
}

ImageFileHeader readImageFileHeader(const std::filesystem::path& path) {
  ImageFileHeader header;
  const std::string text = path.string();
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    header.problem = "is missing";
    return header;
  }
  if (!std::filesystem::is_regular_file(status)) {
    header.problem = "is not a regular file";
    return header;
  }
  // Sides up to 2^32 - 1: their product is taken only below the side limit.
  const auto tooLarge = [&](std::uint32_t width, std::uint32_t height, int channels) {
    const auto side = [](std::uint32_t v) {
      return static_cast<std::int32_t>(
          std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
    };
    header.size = {side(width), side(height)};
    if (std::max(width, height) > std::uint32_t{kMaxImageFileSide}) {
      header.problem = fmt::format(
          "is too large: its header declares {} x {} pixels, more than the {} a side images are "
          "read up to",
          width, height, kMaxImageFileSide);
      return true;
    }
    const std::int64_t samples = static_cast<std::int64_t>(width) * height * channels;
    if (samples <= kMaxImageFileSamples) return false;
    header.problem = fmt::format(
        "is too large: its header declares {} x {} pixels, {} samples with its channels, more "
        "than the {} images are read up to",
        width, height, samples, kMaxImageFileSamples);
    return true;
  };
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  const bool pgmName = endsWith(text, ".pgm");
  if (text.size() < 4) {
    header.problem = "has a name too short to tell its format";
  } else if (pgmName || (magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6'))) {
    // Read here, not by stb: the readers decode Netpbm files themselves.
    PnmHeader pnm;
    in.clear();
    in.seekg(0);
    if (!(pgmName ? readPGMHeaderLines(in, pnm) : readNetpbmHeader(in, pnm)))
      header.problem = pgmName ? "is no binary PGM file (P5) with a width, height and maximum"
                               : "has a broken PGM or PPM header";
    else if (!tooLarge(static_cast<std::uint32_t>(pnm.size.width),
                       static_cast<std::uint32_t>(pnm.size.height), pnm.channels))
      header.size = pnm.size;
  } else {
    int channels = 0;
    ImageSize size;
    if (stbi_info(text.c_str(), &size.width, &size.height, &channels) != 0 && size.width > 0 &&
        size.height > 0) {
      header.size = size;
    } else if (std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) {
      // stb refuses a size beyond its bounds without saying it (and tries
      // the other formats after, so its reason is theirs); IHDR holds it.
      unsigned char ihdr[18] = {};
      in.read(reinterpret_cast<char*>(ihdr), sizeof ihdr);
      const auto be32 = [&](int at) {
        return static_cast<std::uint32_t>(ihdr[at]) << 24 | std::uint32_t{ihdr[at + 1]} << 16 |
               std::uint32_t{ihdr[at + 2]} << 8 | ihdr[at + 3];
      };
      static constexpr std::array<int, 7> kChannels{1, 1, 3, 1, 2, 1, 4};  // by colour type
      if (!in || std::memcmp(ihdr + 4, "IHDR", 4) != 0 ||
          !tooLarge(be32(8), be32(12), kChannels[std::min<std::size_t>(ihdr[17], 6)])) {
        header.size = {};
        header.problem = "is a broken PNG file";
      }
    } else {
      header.problem = fmt::format("is no image file that can be read ({})",
                                   stbi_failure_reason() ? stbi_failure_reason() : "unknown");
    }
  }
  return header;
}

ImageSize readImageFileSize(const std::filesystem::path& path) {
  const ImageFileHeader header = readImageFileHeader(path);
  return header.problem.empty() ? header.size : ImageSize{};
}

}  // namespace ZEBVision
