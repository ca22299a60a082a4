#pragma once

// The bytes tests send and expect: one reproducible pattern, and one way to join byte strings.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "velkaro/encrypt.h"

namespace velkaro::test {

using ByteVec = std::vector<std::uint8_t>;

// A reproducible byte stream (xorshift64*): Fill gives its next bytes, Check compares arriving
// bytes with them. Streams of different seeds differ from their first bytes on.
class Pattern {
public:
  explicit Pattern(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void Fill(Bytes out);
  bool Check(ConstBytes in);

private:
  std::uint8_t next();
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// The first n bytes of the stream that seed starts.
ByteVec PatternBytes(std::size_t n, std::uint64_t seed = 0);

// The 256 byte values in order, as a table cipher substitutes them.
ByteVec EveryByteValue();

// The parts one after the other, in a sequence of the first one's kind.
template <class First, class... Rest> First concat(First first, const Rest &...rest) {
  (first.insert(first.end(), std::begin(rest), std::end(rest)), ...);
  return first;
}

} // namespace velkaro::test
