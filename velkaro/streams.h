#pragma once

// The stream constructors of every method family, for the method table and the tests.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro {

// A destination shorter than its source would be written past its end.
inline void checkDestination(Bytes dst, ConstBytes src) {
  if (dst.size() < src.size()) {
    std::fputs("cipher destination is shorter than its source\n", stderr);
    std::abort();
  }
}

// The input to hand a library that takes either the same range or two apart: src itself, or, when
// src partly overlaps dst, dst after src was moved there.
inline const std::uint8_t *sameOrApart(Bytes dst, ConstBytes src) {
  const std::less<const std::uint8_t *> before;
  const std::uint8_t *out = dst.data();
  const std::uint8_t *in = src.data();
  if (in == out || !before(in, out + src.size()) || !before(out, in + src.size()))
    return in;
  std::memmove(dst.data(), in, src.size());
  return out;
}

// CFB with a whole-block feedback segment over block (an EVP CFB-128 or CFB-64 cipher): an
// encrypter for Encrypt, a decrypter for any other value. EVP keys the block cipher and sets the
// mode in one step, so keying errors come back from here.
Result<std::unique_ptr<CipherStream>> newStream(const EVP_CIPHER *block, std::string_view name,
                                                ConstBytes key, ConstBytes iv, DecOrEnc doe);
Result<std::unique_ptr<CipherStream>> newAESStream(ConstBytes key, ConstBytes iv, DecOrEnc doe);
Result<std::unique_ptr<CipherStream>> newDESStream(ConstBytes key, ConstBytes iv, DecOrEnc doe);
Result<std::unique_ptr<CipherStream>> newBlowFishStream(ConstBytes key, ConstBytes iv,
                                                        DecOrEnc doe);
Result<std::unique_ptr<CipherStream>> newCast5Stream(ConstBytes key, ConstBytes iv, DecOrEnc doe);

// How the EVP methods key a context, for the contexts a port keeps (ContextKey).
extern const evpMethod aesMethod;
extern const evpMethod desMethod;
extern const evpMethod blowfishMethod;
extern const evpMethod cast5Method;
extern const evpMethod chacha20Method;

struct streamPair {
  std::unique_ptr<CipherStream> enc;
  std::unique_ptr<CipherStream> dec;
};

// One RC4 generator keyed with key (no keystream discarded) and a duplicate of it.
Result<streamPair> newRC4Cipher(ConstBytes key);
// RC4 keyed with MD5(key || iv).
Result<std::unique_ptr<CipherStream>> newRC4MD5Stream(ConstBytes key, ConstBytes iv, DecOrEnc doe);
// ChaCha20 with a 64-bit nonce and a 64-bit block counter starting at 0; key 32 bytes, iv 8.
Result<std::unique_ptr<CipherStream>> newChaCha20Stream(ConstBytes key, ConstBytes iv,
                                                        DecOrEnc doe);
// Salsa20/20 on the first 32 key bytes and the first 8 IV bytes.
Result<std::unique_ptr<CipherStream>> newSalsa20Stream(ConstBytes key, ConstBytes iv, DecOrEnc doe);

// Salsa20/20 as a byte stream: each call aligns its first byte to its place in the current
// 64-byte keystream block by filler bytes in front of the data.
class salsaStreamCipher final : public CipherStream {
public:
  void XORKeyStream(Bytes dst, ConstBytes src) override;

  std::array<std::uint8_t, 8> nonce{};
  std::array<std::uint8_t, 32> key{};
  std::int64_t counter = 0; // bytes transformed so far
};

// A byte substitution; entry b replaces byte value b. Holds no position.
class tableCipher final : public CipherStream {
public:
  void XORKeyStream(Bytes dst, ConstBytes src) override;

  std::array<std::uint8_t, 256> table{};
};

struct tablePair {
  tableCipher enc;
  tableCipher dec;
};

// The substitution derived from the first 8 bytes of s (the MD5 digest of the password) and its
// inverse. Costly: run once per port.
tablePair newTableCipher(ConstBytes s);

} // namespace velkaro
