#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <sodium.h>

#include "velkaro/streams.h"

namespace velkaro {

namespace {

constexpr std::int64_t salsaBlockSize = 64;

} // namespace

Result<std::unique_ptr<CipherStream>> newSalsa20Stream(ConstBytes key, ConstBytes iv, DecOrEnc) {
  auto stream = std::make_unique<salsaStreamCipher>();
  // Reading past a short key or IV would take bytes of no meaning; the method table never
  // gives one.
  if (key.size() < stream->key.size() || iv.size() < stream->nonce.size())
    return Error("salsa20: key must be 32 bytes and IV 8 bytes");
  InitCrypto();
  std::copy_n(iv.begin(), stream->nonce.size(), stream->nonce.begin());
  std::copy_n(key.begin(), stream->key.size(), stream->key.begin());
  return std::unique_ptr<CipherStream>(std::move(stream));
}

void salsaStreamCipher::XORKeyStream(Bytes dst, ConstBytes src) {
  checkDestination(dst, src);
  std::size_t n = src.size();
  if (n == 0)
    return;
  const std::uint8_t *in = sameOrApart(dst, src);
  std::uint8_t *out = dst.data();
  const auto padLen = static_cast<std::size_t>(counter % salsaBlockSize);
  auto block = static_cast<std::uint64_t>(counter / salsaBlockSize);
  counter += static_cast<std::int64_t>(n);
  if (padLen != 0) {
    // The bytes up to the next block boundary take their place in the block behind filler; the
    // block is worked on the stack, as nothing may be written past the n bytes asked for.
    std::array<std::uint8_t, salsaBlockSize> partial{};
    const std::size_t head = std::min(n, salsaBlockSize - padLen);
    std::memcpy(partial.data() + padLen, in, head);
    crypto_stream_salsa20_xor_ic(partial.data(), partial.data(), padLen + head, nonce.data(), block,
                                 key.data());
    std::memcpy(out, partial.data() + padLen, head);
    in += head;
    out += head;
    n -= head;
    ++block;
  }
  // From a block boundary on, libsodium works straight into dst (in place when src is dst).
  if (n > 0)
    crypto_stream_salsa20_xor_ic(out, in, n, nonce.data(), block, key.data());
}

} // namespace velkaro
