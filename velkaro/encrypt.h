#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkaro/cipherpool.h"
#include "velkaro/cipherstream.h"
#include "velkaro/error.h"

namespace velkaro {

struct evpMethod;

using StreamConstructor = Result<std::unique_ptr<CipherStream>> (*)(ConstBytes key, ConstBytes iv,
                                                                    DecOrEnc doe);

struct cipherInfo {
  std::int64_t keyLen;
  std::int64_t ivLen;
  StreamConstructor newStream; // null for "rc4" and "table", whose streams exist from creation
  // Where the method is one EVP context keyed with the IV as it is or laid out anew: each port
  // keeps the contexts of its closed connections and keys them again with the IV alone.
  const evpMethod *evp = nullptr;
};

// An IV as it goes on the wire: at most the longest IV of any method, kept in place.
class IV {
public:
  static constexpr std::size_t maxLen = 16;

  explicit IV(std::size_t len) : len_(len < maxLen ? len : maxLen) {}
  std::uint8_t *data() { return bytes_.data(); }
  const std::uint8_t *data() const { return bytes_.data(); }
  std::size_t size() const { return len_; }
  std::uint8_t *begin() { return bytes_.data(); }
  std::uint8_t *end() { return bytes_.data() + len_; }
  const std::uint8_t *begin() const { return bytes_.data(); }
  const std::uint8_t *end() const { return bytes_.data() + len_; }
  friend bool operator==(const IV &, const IV &) = default;

private:
  std::array<std::uint8_t, maxLen> bytes_{};
  std::size_t len_;
};

// The one error value for an empty password: "empty key".
extern const Error errEmptyPassword;

// Method name to its row; filled before main runs and read-only afterwards.
extern const std::map<std::string, cipherInfo, std::less<>> cipherMethod;

// Loads OpenSSL's legacy provider (des, bf, cast5 and rc4 live there) beside the default one, and
// initialises libsodium. Idempotent and cheap after the first call; every entry point that keys a
// cipher calls it, so no caller has to remember it.
void InitCrypto();

std::vector<std::uint8_t> md5sum(ConstBytes d);
std::vector<std::uint8_t> evpBytesToKey(std::string_view password, std::int64_t keyLen);

Error CheckCipherMethod(std::string_view method);

// What start-up writes after an unsupported method's error: the methods there are, by name.
std::string KnownMethodsLine();

// A port's template, or one connection's cipher state made from it by Copy.
class Cipher : public std::enable_shared_from_this<Cipher> {
public:
  Cipher() = default;
  // A template that goes takes its port's kept contexts with it: a port that comes back with
  // another key never gets one of them.
  ~Cipher();
  Cipher(const Cipher &) = delete;
  Cipher &operator=(const Cipher &) = delete;

  // Draws a fresh IV from the secure random source and builds the encrypting stream on it.
  Result<IV> initEncrypt();
  // Builds the decrypting stream on the peer's IV.
  Error initDecrypt(ConstBytes iv);
  void encrypt(Bytes dst, ConstBytes src) { transform(pooledEnc, enc.get(), dst, src); }
  void decrypt(Bytes dst, ConstBytes src) { transform(pooledDec, dec.get(), dst, src); }
  // Gives back the kept contexts of its streams while the connection sits idle, keeping where
  // each stands; the next bytes either way take one again.
  void Park() {
    pooledEnc.Park();
    pooledDec.Park();
  }

  // The cipher for one connection; never derives the key again.
  std::shared_ptr<Cipher> Copy() const;

  // A parked stream is still built.
  bool hasEncrypter() const { return enc != nullptr || pooledEnc.built(); }
  bool hasDecrypter() const { return dec != nullptr || pooledDec.built(); }
  // The IV length of the method; 0 where the streams exist from creation.
  std::size_t ivLen() const { return info != nullptr ? static_cast<std::size_t>(info->ivLen) : 0; }

private:
  friend Result<std::shared_ptr<Cipher>> NewCipher(std::string_view method,
                                                   std::string_view password);
  friend class DatagramCipher;

  // Builds the stream of one direction on iv: from the port's kept contexts where the method has
  // them, else with the method's constructor.
  Error initStream(ConstBytes iv, DecOrEnc doe);
  // Through the kept context, taken again when parked, or else through the method's stream.
  static void transform(PooledContext &pooled, CipherStream *stream, Bytes dst, ConstBytes src) {
    if (!pooled) {
      if (!pooled.parked())
        return stream->XORKeyStream(dst, src);
      pooled.Resume();
    }
    pooled.XORKeyStream(dst, src);
  }

  // Made from info's evp method once per port and shared by every copy. The kept contexts that
  // are this copy's streams hold only a reference to it, so it is declared ahead of them.
  std::shared_ptr<const ContextKey> contexts;
  PooledContext pooledEnc;
  PooledContext pooledDec;
  std::unique_ptr<CipherStream> enc;
  std::unique_ptr<CipherStream> dec;
  std::shared_ptr<const std::vector<std::uint8_t>> key; // shared read-only by every copy
  const cipherInfo *info = nullptr;
  bool isTemplate = false;
};

Result<std::shared_ptr<Cipher>> NewCipher(std::string_view method, std::string_view password);

} // namespace velkaro
