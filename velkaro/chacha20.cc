#include <algorithm>
#include <array>

#include "velkaro/evpstream.h"
#include "velkaro/streams.h"

namespace velkaro {

Result<std::unique_ptr<CipherStream>> newChaCha20Stream(ConstBytes key, ConstBytes iv, DecOrEnc) {
  if (key.size() != 32 || iv.size() != 8)
    return Error("chacha20: key must be 32 bytes and nonce 8 bytes");
  // EVP's 16-byte IV is state words 12 to 15: the 64-bit block counter (0, low word first, which
  // EVP carries into word 13) and then the 64-bit nonce.
  std::array<std::uint8_t, 16> counterThenNonce{};
  std::copy(iv.begin(), iv.end(), counterThenNonce.begin() + 8);
  static const EVP_CIPHER *const chacha20 = fetchCipher(EVP_chacha20());
  auto ctx = newEVPContext(chacha20, "chacha20", key, counterThenNonce, true);
  if (!ctx)
    return ctx.error();
  return std::unique_ptr<CipherStream>(std::make_unique<evpStream>(std::move(*ctx)));
}

} // namespace velkaro
