/*
 * Makes the AES, DES, Blowfish and CAST5 streams in CFB mode on top of OpenSSL's EVP. Each named
 * constructor hands its evpMethod to newCFBStream, which asks the method for a cipher by key
 * length and passes it to newStream. newStream sets up the context and wraps it in an evpStream;
 * it takes whatever EVP cipher it is given, not just those chosen here.
 */
#include <fmt/format.h>

#include "velkaro/evpstream.h"
#include "velkaro/streams.h"

namespace velkaro {
namespace {

// The key length in bytes picks the variant, 16 for AES-128 up to 32 for AES-256, and null stands
// for a length AES does not have. The statics are set once, on the first call, and shared by later
// streams.
const EVP_CIPHER *aesCipher(std::size_t keyLen) {
  static const EVP_CIPHER *const aes128 = fetchCipher(EVP_aes_128_cfb128());
  static const EVP_CIPHER *const aes192 = fetchCipher(EVP_aes_192_cfb128());
  static const EVP_CIPHER *const aes256 = fetchCipher(EVP_aes_256_cfb128());
  switch (keyLen) {
  case 16:
    return aes128;
  case 24:
    return aes192;
  case 32:
    return aes256;
  default:
    return nullptr;
  }
}

// The other block ciphers take the one key length of their rows; EVP refuses another, or for
// Blowfish, which takes variable-length keys, keys with it.
const EVP_CIPHER *desCipher(std::size_t) {
  static const EVP_CIPHER *const des = fetchCipher(EVP_des_cfb64());
  return des;
}

const EVP_CIPHER *blowfishCipher(std::size_t) {
  static const EVP_CIPHER *const blowfish = fetchCipher(EVP_bf_cfb64());
  return blowfish;
}

const EVP_CIPHER *cast5Cipher(std::size_t) {
  static const EVP_CIPHER *const cast5 = fetchCipher(EVP_cast5_cfb64());
  return cast5;
}

Result<std::unique_ptr<CipherStream>> newCFBStream(const evpMethod &method, ConstBytes key,
                                                   ConstBytes iv, DecOrEnc doe) {
  const EVP_CIPHER *block = method.cipher(key.size());
  // A 20-byte AES key stops here. A wrong DES length does not, since desCipher ignores its
  // argument; that is left to the context setup in newStream.
  if (block == nullptr)
    return Error(fmt::format("{}: invalid key size {}", method.name, key.size()));
  return newStream(block, method.name, key, iv, doe);
}

} // namespace

const evpMethod aesMethod{"aes", aesCipher};
const evpMethod desMethod{"des", desCipher};
const evpMethod blowfishMethod{"blowfish", blowfishCipher};
const evpMethod cast5Method{"cast5", cast5Cipher};

Result<std::unique_ptr<CipherStream>> newStream(const EVP_CIPHER *block, std::string_view name,
                                                ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  // The direction matters even though CFB runs the block cipher forwards both ways: the feedback
  // is the ciphertext, which is the output when encrypting and the input when decrypting.
  auto ctx = newEVPContext(block, name, key, iv, doe == Encrypt);
  if (!ctx)
    return ctx.error();
  return std::unique_ptr<CipherStream>(std::make_unique<evpStream>(std::move(*ctx)));
}

Result<std::unique_ptr<CipherStream>> newAESStream(ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  return newCFBStream(aesMethod, key, iv, doe);
}

Result<std::unique_ptr<CipherStream>> newDESStream(ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  return newCFBStream(desMethod, key, iv, doe);
}

Result<std::unique_ptr<CipherStream>> newBlowFishStream(ConstBytes key, ConstBytes iv,
                                                        DecOrEnc doe) {
  return newCFBStream(blowfishMethod, key, iv, doe);
}

Result<std::unique_ptr<CipherStream>> newCast5Stream(ConstBytes key, ConstBytes iv, DecOrEnc doe) {
  return newCFBStream(cast5Method, key, iv, doe);
}

} // namespace velkaro
