#include "web/assets.h"

#include <cstdint>
#include <string>

namespace quorvia::web {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 0xAARRGGBB of the icon's pixel at (x, y), y counted from the top: a small
// calculator, dark body, a light display and a 3 x 3 grid of keys.
std::uint32_t icon_pixel(int x, int y) {
  if (x < 2 || x > 13 || y < 0 || y > 15) return 0x00000000;
  if (x >= 4 && x <= 11 && y >= 2 && y <= 4) return 0xFFCFE8C0;
  // Keys two pixels square with one-pixel gaps: columns 4-5, 7-8, 10-11 and
  // rows 7-8, 10-11, 13-14.
  const bool key_col = x >= 4 && x <= 11 && (x - 4) % 3 != 2;
  const bool key_row = y >= 7 && y <= 14 && (y - 7) % 3 != 2;
  if (key_col && key_row) return 0xFFE8E8E8;
  return 0xFF3A4350;
}

// A 16 x 16 32-bit icon: directory, one entry, a bitmap header, the pixels
// bottom-up, and an all-opaque AND mask (rows padded to 4 bytes).
std::string make_icon() {
  constexpr int kSize = 16;
  constexpr std::uint32_t kPixelBytes = kSize * kSize * 4;
  constexpr std::uint32_t kMaskBytes = kSize * 4;
  constexpr std::uint32_t kImageBytes = 40 + kPixelBytes + kMaskBytes;
  std::string ico;
  ico.reserve(6 + 16 + kImageBytes);
  put16(ico, 0);  // reserved
  put16(ico, 1);  // icon
  put16(ico, 1);  // one image
  ico.push_back(static_cast<char>(kSize));
  ico.push_back(static_cast<char>(kSize));
  ico.push_back(0);  // no palette
  ico.push_back(0);
  put16(ico, 1);   // planes
  put16(ico, 32);  // bits per pixel
  put32(ico, kImageBytes);
  put32(ico, 6 + 16);  // offset of the image
  put32(ico, 40);      // BITMAPINFOHEADER
  put32(ico, kSize);
  put32(ico, 2 * kSize);  // colour rows and mask rows
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, 0);  // uncompressed
  put32(ico, kPixelBytes + kMaskBytes);
  for (int i = 0; i < 4; ++i) put32(ico, 0);
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; ++x) put32(ico, icon_pixel(x, y));
  }
  ico.append(kMaskBytes, '\0');
  return ico;
}

}  // namespace

const Asset* find_asset(std::string_view path) {
  static const std::string icon = make_icon();
  static const Asset favicon{"image/x-icon", icon};
  if (path == "/favicon.ico") return &favicon;
  return nullptr;
}

}  // namespace quorvia::web
