#include <fmt/format.h>

#include "velkaro/evpstream.h"
#include "velkaro/streams.h"

namespace velkaro {

Result<std::unique_ptr<CipherStream>> newStream(const EVP_CIPHER *block, std::string_view name,
                                                ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  auto ctx = newEVPContext(block, name, key, iv, doe == Encrypt);
  if (!ctx)
    return ctx.error();
  return std::unique_ptr<CipherStream>(std::make_unique<evpStream>(std::move(*ctx)));
}

Result<std::unique_ptr<CipherStream>> newAESStream(ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  static const EVP_CIPHER *const aes128 = fetchCipher(EVP_aes_128_cfb128());
  static const EVP_CIPHER *const aes192 = fetchCipher(EVP_aes_192_cfb128());
  static const EVP_CIPHER *const aes256 = fetchCipher(EVP_aes_256_cfb128());
  switch (key.size()) {
  case 16:
    return newStream(aes128, "aes", key, iv, doe);
  case 24:
    return newStream(aes192, "aes", key, iv, doe);
  case 32:
    return newStream(aes256, "aes", key, iv, doe);
  default:
    return Error(fmt::format("aes: invalid key size {}", key.size()));
  }
}

Result<std::unique_ptr<CipherStream>> newDESStream(ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  static const EVP_CIPHER *const des = fetchCipher(EVP_des_cfb64());
  return newStream(des, "des", key, iv, doe);
}

Result<std::unique_ptr<CipherStream>> newBlowFishStream(ConstBytes key, ConstBytes iv,
                                                        DecOrEnc doe) {
  // Blowfish takes variable-length keys; the method table always gives it 16 bytes.
  static const EVP_CIPHER *const blowfish = fetchCipher(EVP_bf_cfb64());
  return newStream(blowfish, "blowfish", key, iv, doe);
}

Result<std::unique_ptr<CipherStream>> newCast5Stream(ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  static const EVP_CIPHER *const cast5 = fetchCipher(EVP_cast5_cfb64());
  return newStream(cast5, "cast5", key, iv, doe);
}

} // namespace velkaro
