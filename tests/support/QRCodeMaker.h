#pragma once
// A maker of version-2 QR codes for tests: text in byte mode at any
// error-correction level and with any of the 8 data masks, so that every
// format a printed code may carry can be made (qrencode picks the mask
// itself). Checked against qrencode's prints of the fixtures.

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "targets/QRCodeTargetFiles.h"

namespace zebtest {

namespace qrmaker {

// Multiplication in GF(256) with the code's polynomial x^8 + x^4 + x^3 + x^2 + 1.
inline std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
  unsigned product = 0;
  for (int bit = 7; bit >= 0; --bit) {
    product = (product << 1) ^ ((product >> 7) * 0x11D);
    if ((b >> bit) & 1) product ^= a;
  }
  return static_cast<std::uint8_t>(product);
}

// The Reed-Solomon check words of `data`.
inline std::vector<std::uint8_t> checkWords(const std::vector<std::uint8_t>& data, int count) {
  std::vector<std::uint8_t> generator(static_cast<std::size_t>(count), 0);
  generator.back() = 1;  // coefficients below the leading 1, highest first
  std::uint8_t root = 1;
  for (int i = 0; i < count; ++i) {  // times (x - alpha^i)
    for (int j = 0; j < count; ++j) {
      generator[j] = gfMultiply(generator[j], root);
      if (j + 1 < count) generator[j] ^= generator[j + 1];
    }
    root = gfMultiply(root, 2);
  }
  std::vector<std::uint8_t> remainder(static_cast<std::size_t>(count), 0);
  for (const std::uint8_t byte : data) {
    const std::uint8_t factor = byte ^ remainder.front();
    remainder.erase(remainder.begin());
    remainder.push_back(0);
    for (int j = 0; j < count; ++j) remainder[j] ^= gfMultiply(generator[j], factor);
  }
  return remainder;
}

inline bool maskFlips(int mask, int row, int col) {
  switch (mask) {
    case 0:
      return (row + col) % 2 == 0;
    case 1:
      return row % 2 == 0;
    case 2:
      return col % 3 == 0;
    case 3:
      return (row + col) % 3 == 0;
    case 4:
      return (row / 2 + col / 3) % 2 == 0;
    case 5:
      return (row * col) % 2 + (row * col) % 3 == 0;
    case 6:
      return ((row * col) % 2 + (row * col) % 3) % 2 == 0;
    default:
      return ((row + col) % 2 + (row * col) % 3) % 2 == 0;
  }
}

}  // namespace qrmaker

// The 625 modules (bit set: light) of `text` as a version-2 code in byte
// mode at `level` (as the format word codes it: 1 L, 0 M, 3 Q, 2 H) with
// data mask `mask`. Throws when the text does not fit.
inline std::bitset<625> makeVersionTwoCode(const std::string& text, int level, int mask) {
  using namespace ZEBSDK::QRCodeTargetVer2;
  static constexpr std::array<int, 4> kCheckWords{16, 10, 28, 22};  // by level code
  const int checkCount = kCheckWords[static_cast<std::size_t>(level & 3)];
  const int dataCount = 44 - checkCount;
  std::vector<bool> bits;
  const auto put = [&](unsigned value, int width) {
    for (int b = width - 1; b >= 0; --b) bits.push_back((value >> b) & 1);
  };
  put(0b0100, 4);
  put(static_cast<unsigned>(text.size()), 8);
  for (const char c : text) put(static_cast<unsigned char>(c), 8);
  if (bits.size() > static_cast<std::size_t>(dataCount) * 8)
    throw std::invalid_argument("the text does not fit a version-2 code at this level");
  put(0, std::min<int>(4, dataCount * 8 - static_cast<int>(bits.size())));
  while (bits.size() % 8 != 0) bits.push_back(false);
  std::vector<std::uint8_t> words;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    unsigned byte = 0;
    for (std::size_t b = 0; b < 8; ++b) byte = byte << 1 | bits[i + b];
    words.push_back(static_cast<std::uint8_t>(byte));
  }
  for (int pad = 0; static_cast<int>(words.size()) < dataCount; ++pad)
    words.push_back(pad % 2 == 0 ? 0xEC : 0x11);
  for (const std::uint8_t w : qrmaker::checkWords(words, checkCount)) words.push_back(w);

  // The fixed modules (dark: true), and which modules they take.
  std::array<std::array<bool, 25>, 25> dark{}, fixed{};
  const auto setFixed = [&](int col, int row, bool isDark) {
    if (col < 0 || row < 0 || col > 24 || row > 24) return;
    dark[row][col] = isDark;
    fixed[row][col] = true;
  };
  for (int i = 0; i < 3; ++i) {
    const auto [c0, r0] = PATTERN_POSITIONS[static_cast<std::size_t>(i)];
    for (int dr = -1; dr <= 7; ++dr)
      for (int dc = -1; dc <= 7; ++dc) {
        const int ring = std::max(std::abs(dc - 3), std::abs(dr - 3));
        setFixed(c0 + dc, r0 + dr, ring != 2 && ring != 4);
      }
  }
  for (int k = 8; k <= 16; ++k) {
    setFixed(k, 6, k % 2 == 0);
    setFixed(6, k, k % 2 == 0);
  }
  for (int dr = -2; dr <= 2; ++dr)
    for (int dc = -2; dc <= 2; ++dc)
      setFixed(18 + dc, 18 + dr, std::max(std::abs(dc), std::abs(dr)) != 1);
  setFixed(8, 17, true);
  const std::uint32_t format = formatWord({level, mask});
  for (int copy = 0; copy < 2; ++copy)
    for (int i = 0; i < 15; ++i) {
      const auto [col, row] = formatModule(copy, i);
      setFixed(col, row, (format >> i) & 1);
    }

  // Data in two-column strips from the right, up and down in turn, the
  // vertical timing column skipped; the modules left over hold 0 bits.
  std::size_t next = 0;
  bool upwards = true;
  for (int right = 24; right > 0; right -= 2) {
    if (right == 6) right = 5;
    for (int step = 0; step < 25; ++step) {
      const int row = upwards ? 24 - step : step;
      for (int col = right; col >= right - 1; --col) {
        if (fixed[row][col]) continue;
        const bool bit = next < words.size() * 8 && ((words[next / 8] >> (7 - next % 8)) & 1);
        ++next;
        dark[row][col] = bit != qrmaker::maskFlips(mask, row, col);
      }
    }
    upwards = !upwards;
  }
  std::bitset<625> modules;
  for (int row = 0; row < 25; ++row)
    for (int col = 0; col < 25; ++col) modules[row * 25 + col] = !dark[row][col];
  return modules;
}

}  // namespace zebtest
