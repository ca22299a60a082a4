/*
 * Substitutes bytes through a table made by sorting 0 to 255 repeatedly on keys from the digest;
 * the result stays a permutation, so an inverse exists.
 */
#include <algorithm>
#include <numeric>
#include <vector>

#include "velkaro/mergesort.h"
#include "velkaro/streams.h"

namespace velkaro {

void tableCipher::XORKeyStream(Bytes dst, ConstBytes src) {
  checkDestination(dst, src);
  for (std::size_t j = 0; j < src.size(); ++j)
    dst[j] = table[src[j]];
}

tablePair newTableCipher(ConstBytes s) {
  std::uint64_t a = 0;
  // The first byte goes lowest: {1, 2} gives 0x0201, and missing bytes count as 0.
  for (std::size_t k = 0; k < std::min<std::size_t>(s.size(), 8); ++k)
    a |= std::uint64_t{s[k]} << (8 * k);

  std::vector<std::uint64_t> t(256);
  std::iota(t.begin(), t.end(), std::uint64_t{0});
  for (std::uint64_t i = 1; i < 1024; ++i) {
    // Keys are remainders by the value plus the pass number, so no divisor is ever 0.
    t = Sort(t, [a, i](std::uint64_t x, std::uint64_t y) {
      // Remainders stay below 255 + 1023 = 1278, so the signed difference cannot overflow.
      return static_cast<std::int64_t>(a % (x + i)) - static_cast<std::int64_t>(a % (y + i));
    });
  }

  tablePair tables;
  for (std::size_t j = 0; j < 256; ++j) {
    tables.enc.table[j] = static_cast<std::uint8_t>(t[j]);
    tables.dec.table[tables.enc.table[j]] = static_cast<std::uint8_t>(j);
  }
  return tables;
}

} // namespace velkaro
