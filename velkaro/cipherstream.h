#pragma once

#include <cstdint>
#include <span>

namespace velkaro {

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

// A stateful stream transform: dst[0, len(src)) receives src transformed, and the stream moves on
// by len(src) bytes. dst may be the same storage as src.
class CipherStream {
public:
  virtual ~CipherStream() = default;
  virtual void XORKeyStream(Bytes dst, ConstBytes src) = 0;
};

enum DecOrEnc : std::int64_t { Decrypt = 0, Encrypt = 1 };

} // namespace velkaro
