#include "pattern.h"

#include <algorithm>
#include <cstring>

namespace velkaro::bench {

const Pattern &Pattern::Get() {
  static const Pattern pattern;
  return pattern;
}

Pattern::Pattern() : table_(period + maxPiece) {
  // xorshift64: cheap, fixed and far from anything a cipher might produce by accident.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < period; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    table_[i] = static_cast<std::uint8_t>(state >> 56);
  }
  // maxPiece exceeds period, so the tail repeats the table more than once: no block copy.
  for (std::size_t i = period; i < table_.size(); ++i)
    table_[i] = table_[i - period];
}

std::span<const std::uint8_t> Pattern::At(std::uint64_t offset, std::size_t n) const {
  return {table_.data() + offset % period, std::min(n, maxPiece)};
}

bool Pattern::Matches(std::uint64_t offset, std::span<const std::uint8_t> got) const {
  while (!got.empty()) {
    auto expected = At(offset, got.size());
    if (std::memcmp(expected.data(), got.data(), expected.size()) != 0)
      return false;
    offset += expected.size();
    got = got.subspan(expected.size());
  }
  return true;
}

} // namespace velkaro::bench
