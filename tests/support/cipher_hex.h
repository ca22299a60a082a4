#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "velkaro/encrypt.h"

namespace velkaro::test {

// Bytes from hexadecimal text; blanks between digits are skipped so vectors can be grouped.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ')
      continue;
    if (high < 0) {
      high = digit(c);
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit(c)));
      high = -1;
    }
  }
  return bytes;
}

inline std::string toHex(const std::vector<std::uint8_t> &bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// src through the stream, into a fresh buffer.
inline std::vector<std::uint8_t> run(CipherStream &stream, const std::vector<std::uint8_t> &src) {
  std::vector<std::uint8_t> dst(src.size());
  stream.XORKeyStream(dst, src);
  return dst;
}

} // namespace velkaro::test
