#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include "velkaro/cipherstream.h"
#include "velkaro/error.h"

namespace velkaro {

struct evpCipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using evpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, evpCipherCtxDeleter>;

// what, followed by the reason OpenSSL queued for the failure; empties the thread's error queue.
Error opensslError(std::string_view what);

// For failures that a working libcrypto never reports (MD5 of a buffer, a stream update): going
// on would hand out wrong bytes, so the process stops with what and OpenSSL's reason.
[[noreturn]] void cryptoFailure(std::string_view what);

// The provider's own implementation of builtin, or builtin itself when no provider has one (its
// keying then fails with the reason). Handed a built-in cipher, EVP fetches the implementation
// again for every context, under a lock, so callers fetch once and keep what this returns.
const EVP_CIPHER *fetchCipher(const EVP_CIPHER *builtin);

// A context keyed with key and iv for one direction. name prefixes the error messages; key and iv
// must have the lengths that cipher takes (variable-length ciphers such as RC4 take any key).
Result<evpCipherCtx> newEVPContext(const EVP_CIPHER *cipher, std::string_view name, ConstBytes key,
                                   ConstBytes iv, bool encrypt);

// How a method keys an EVP context, for contexts that are keyed once per port and then again
// with each connection's IV alone.
struct evpMethod {
  // The longest IV EVP takes for any method.
  static constexpr std::size_t maxIVLen = 16;
  using IVBuffer = std::array<std::uint8_t, maxIVLen>;

  const char *name; // prefixes its errors
  // The cipher for a key of keyLen bytes; null for a length the method does not take.
  const EVP_CIPHER *(*cipher)(std::size_t keyLen);
  // The longest keystream block of a counter mode.
  static constexpr std::size_t maxKeystreamBlock = 64;

  // For a counter mode: EVP's IV for the stream of the method's iv from its block'th keystream
  // block on, made in out. Null for a feedback mode, where EVP takes the method's IV as it is.
  ConstBytes (*evpIV)(ConstBytes iv, std::uint64_t block, IVBuffer &out) = nullptr;
  std::size_t keystreamBlock = 0; // of a counter mode, in bytes

  // The bytes EVP takes as the IV for iv.
  ConstBytes toEVP(ConstBytes iv, IVBuffer &out) const { return evpIV ? evpIV(iv, 0, out) : iv; }
};

// XORKeyStream on a keyed stream-mode context: stops the process when EVP fails, as going on
// would hand out wrong bytes.
void evpUpdate(EVP_CIPHER_CTX *ctx, Bytes dst, ConstBytes src);

// A keyed stream-mode EVP context: CFB, RC4 or ChaCha20. EVP keeps the position inside the
// current keystream block across calls, so calls may split the data anywhere.
class evpStream : public CipherStream {
public:
  explicit evpStream(evpCipherCtx ctx) : ctx_(std::move(ctx)) {}
  void XORKeyStream(Bytes dst, ConstBytes src) override;
  // Starts the stream afresh in the same direction, on a new key or IV where one is given, the
  // other kept; no allocation, so that a datagram can have a stream of its own.
  void Restart(ConstBytes key, ConstBytes iv);

protected:
  // An independent context at the same position.
  evpCipherCtx duplicate() const;

private:
  evpCipherCtx ctx_;
};

// An RC4 generator; copies of a keyed one let every connection of a port start without keying
// RC4 again.
class rc4Stream final : public evpStream {
public:
  using evpStream::evpStream;
  std::unique_ptr<rc4Stream> Clone() const { return std::make_unique<rc4Stream>(duplicate()); }
};

} // namespace velkaro
