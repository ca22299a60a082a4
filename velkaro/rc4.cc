/*
 * Builds RC4 streams on OpenSSL contexts, either as a pair for both directions from one key, or
 * singly from a key and an IV.
 */
#include <vector>

#include "velkaro/evpstream.h"
#include "velkaro/streams.h"

namespace velkaro {

namespace {

Result<std::unique_ptr<rc4Stream>> newRC4(ConstBytes key) {
  static const EVP_CIPHER *const rc4 = fetchCipher(EVP_rc4());
  auto ctx = newEVPContext(rc4, "rc4", key, {}, true);
  if (!ctx)
    return ctx.error();
  return std::make_unique<rc4Stream>(std::move(*ctx));
}

} // namespace

Result<streamPair> newRC4Cipher(ConstBytes key) {
  auto enc = newRC4(key);
  if (!enc)
    return enc.error();
  // Cloned while enc is still unused, so both directions begin at the start of the same keystream.
  std::unique_ptr<CipherStream> dec = (*enc)->Clone();
  return streamPair{std::move(*enc), std::move(dec)};
}

Result<std::unique_ptr<CipherStream>> newRC4MD5Stream(ConstBytes key, ConstBytes iv, DecOrEnc) {
  std::vector<std::uint8_t> keyThenIV(key.begin(), key.end());
  keyThenIV.insert(keyThenIV.end(), iv.begin(), iv.end());
  // The MD5 of key followed by IV becomes the RC4 key, so the order of joining matters.
  auto stream = newRC4(md5sum(keyThenIV));
  if (!stream)
    return stream.error();
  return std::unique_ptr<CipherStream>(std::move(*stream));
}

} // namespace velkaro
