#pragma once
// The bytes of a grey 8-bit PNG, made without any library, for tests of the
// exported interface that may link nothing internal: the pixels go into
// stored (uncompressed) deflate blocks. With no pixels given, the file ends
// after the IHDR chunk: a header that declares any size.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zebtest {

namespace pngbytes {

inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

inline std::string chunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
         bigEndian(crc32(type + data));
}

}  // namespace pngbytes

// `pixels` row after row, width x height of them (or none: the header alone).
inline std::string greyPng(std::uint32_t width, std::uint32_t height,
                           const std::vector<std::uint8_t>& pixels = {}) {
  using namespace pngbytes;
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += chunk("IHDR", bigEndian(width) + bigEndian(height) + std::string("\x08\0\0\0\0", 5));
  if (pixels.empty()) return png;
  std::string raw;  // each row after its filter byte 0
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(pixels.data()) + y * width, width);
  }
  std::string zlib("\x78\x01", 2);
  for (std::size_t at = 0; at == 0 || at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    zlib += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    zlib += static_cast<char>(n & 0xFF);
    zlib += static_cast<char>(n >> 8);
    zlib += static_cast<char>(~n & 0xFF);
    zlib += static_cast<char>((~n >> 8) & 0xFF);
    zlib += raw.substr(at, n);
  }
  std::uint32_t a = 1, b = 0;
  for (const char c : raw) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  zlib += bigEndian(b << 16 | a);
  return png + chunk("IDAT", zlib) + chunk("IEND", "");
}

}  // namespace zebtest
