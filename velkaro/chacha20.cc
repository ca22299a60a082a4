#include <algorithm>
#include <array>

#include "velkaro/evpstream.h"
#include "velkaro/streams.h"

namespace velkaro {
namespace {

const EVP_CIPHER *chacha20Cipher(std::size_t keyLen) {
  static const EVP_CIPHER *const chacha20 = fetchCipher(EVP_chacha20());
  return keyLen == 32 ? chacha20 : nullptr;
}

// EVP's 16-byte IV is state words 12 to 15: the 64-bit block counter (low word first, which
// EVP carries into word 13) and then the 64-bit nonce.
ConstBytes counterThenNonce(ConstBytes iv, std::uint64_t block, evpMethod::IVBuffer &out) {
  for (std::size_t i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(block >> (8 * i));
  std::copy_n(iv.begin(), std::min<std::size_t>(iv.size(), 8), out.begin() + 8);
  return out;
}

} // namespace

const evpMethod chacha20Method{"chacha20", chacha20Cipher, counterThenNonce, 64};

Result<std::unique_ptr<CipherStream>> newChaCha20Stream(ConstBytes key, ConstBytes iv, DecOrEnc) {
  if (key.size() != 32 || iv.size() != 8)
    return Error("chacha20: key must be 32 bytes and nonce 8 bytes");
  evpMethod::IVBuffer evpIV{};
  auto ctx = newEVPContext(chacha20Method.cipher(key.size()), chacha20Method.name, key,
                           chacha20Method.toEVP(iv, evpIV), true);
  if (!ctx)
    return ctx.error();
  return std::unique_ptr<CipherStream>(std::make_unique<evpStream>(std::move(*ctx)));
}

} // namespace velkaro
