#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkaro::bench {

// The deterministic byte stream that `source` sends and that clients send upstream and through
// `echo`: byte i of a stream is a function of i alone. Its period is prime, so a lost or
// repeated piece of any power-of-two size shows up as a mismatch.
class Pattern {
public:
  static constexpr std::size_t period = 65521;
  static constexpr std::size_t maxPiece = 65536;

  static const Pattern &Get();

  // The stream's bytes [offset, offset + n), contiguous in memory; n is at most maxPiece.
  std::span<const std::uint8_t> At(std::uint64_t offset, std::size_t n) const;
  // Whether got holds exactly the stream's bytes from offset on.
  bool Matches(std::uint64_t offset, std::span<const std::uint8_t> got) const;

private:
  Pattern();
  // One period followed by the first maxPiece bytes again, so every piece lies in one run.
  std::vector<std::uint8_t> table_;
};

} // namespace velkaro::bench
