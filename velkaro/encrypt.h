#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkaro/error.h"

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

using StreamConstructor = Result<std::unique_ptr<CipherStream>> (*)(ConstBytes key, ConstBytes iv,
                                                                    DecOrEnc doe);

struct cipherInfo {
  std::int64_t keyLen;
  std::int64_t ivLen;
  StreamConstructor newStream; // null for "rc4" and "table", whose streams exist from creation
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

// A port's template, or one connection's cipher state made from it by Copy.
class Cipher : public std::enable_shared_from_this<Cipher> {
public:
  // Draws a fresh IV from the secure random source and builds the encrypting stream on it.
  Result<std::vector<std::uint8_t>> initEncrypt();
  // Builds the decrypting stream on the peer's IV.
  Error initDecrypt(ConstBytes iv);
  void encrypt(Bytes dst, ConstBytes src) { enc->XORKeyStream(dst, src); }
  void decrypt(Bytes dst, ConstBytes src) { dec->XORKeyStream(dst, src); }

  // The cipher for one connection; never derives the key again.
  std::shared_ptr<Cipher> Copy() const;

  bool hasEncrypter() const { return enc != nullptr; }
  bool hasDecrypter() const { return dec != nullptr; }
  // The IV length of the method; 0 where the streams exist from creation.
  std::size_t ivLen() const { return info != nullptr ? static_cast<std::size_t>(info->ivLen) : 0; }

private:
  friend Result<std::shared_ptr<Cipher>> NewCipher(std::string_view method,
                                                   std::string_view password);
  friend class DatagramCipher;

  std::shared_ptr<CipherStream> enc;
  std::shared_ptr<CipherStream> dec;
  std::shared_ptr<const std::vector<std::uint8_t>> key; // shared read-only by every copy
  const cipherInfo *info = nullptr;
};

Result<std::shared_ptr<Cipher>> NewCipher(std::string_view method, std::string_view password);

} // namespace velkaro
