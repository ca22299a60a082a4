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
  const EVP_CIPHER *block = nullptr;
  switch (key.size()) {
  case 16:
    block = EVP_aes_128_cfb128();
    break;
  case 24:
    block = EVP_aes_192_cfb128();
    break;
  case 32:
    block = EVP_aes_256_cfb128();
    break;
  default:
    return Error(fmt::format("aes: invalid key size {}", key.size()));
  }
  return newStream(block, "aes", key, iv, doe);
}

Result<std::unique_ptr<CipherStream>> newDESStream(ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  return newStream(EVP_des_cfb64(), "des", key, iv, doe);
}

Result<std::unique_ptr<CipherStream>> newBlowFishStream(ConstBytes key, ConstBytes iv,
                                                        DecOrEnc doe) {
  // Blowfish takes variable-length keys; the method table always gives it 16 bytes.
  return newStream(EVP_bf_cfb64(), "blowfish", key, iv, doe);
}

Result<std::unique_ptr<CipherStream>> newCast5Stream(ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  return newStream(EVP_cast5_cfb64(), "cast5", key, iv, doe);
}

} // namespace velkaro
