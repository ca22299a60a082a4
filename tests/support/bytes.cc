/*
 * Generates the tests' byte sequences and checks received bytes against them, keeping the position
 * between calls.
 */
#include "support/bytes.h"

namespace velkaro::test {

std::uint8_t Pattern::next() {
  if (left_ == 0) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    // One word serves eight calls of next, lowest byte first.
    word_ = state_ * 0x2545F4914F6CDD1Dull;
    left_ = 8;
  }
  --left_;
  const auto b = static_cast<std::uint8_t>(word_);
  word_ >>= 8;
  return b;
}

void Pattern::Fill(Bytes out) {
  for (std::uint8_t &b : out)
    b = next();
}

bool Pattern::Check(ConstBytes in) {
  // next() stands before same in the condition, so the pattern advances past every byte even after
  // a mismatch.
  bool same = true;
  for (std::uint8_t b : in)
    same = (b == next()) && same;
  return same;
}

ByteVec PatternBytes(std::size_t n, std::uint64_t seed) {
  ByteVec bytes(n);
  Pattern(seed).Fill(bytes);
  return bytes;
}

ByteVec EveryByteValue() {
  ByteVec bytes(256);
  for (std::size_t b = 0; b < bytes.size(); ++b)
    bytes[b] = static_cast<std::uint8_t>(b);
  return bytes;
}

} // namespace velkaro::test
