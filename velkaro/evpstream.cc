/*
 * Keys, runs, restarts and copies OpenSSL EVP contexts for stream ciphers. A context from
 * newEVPContext goes into an evpStream, which owns it and sends its data through evpUpdate.
 * Failures while a context is first keyed come back as errors, while those in evpUpdate and
 * Restart stop the process.
 */
#include "velkaro/evpstream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>
#include <openssl/err.h>

#include "velkaro/encrypt.h"
#include "velkaro/streams.h"

namespace velkaro {

namespace {

std::string opensslReason() {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report a
  // stale reason.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

} // namespace

Error opensslError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, opensslReason()));
}

void cryptoFailure(std::string_view what) {
  const std::string line = fmt::format("{}: {}\n", what, opensslReason());
  std::fputs(line.c_str(), stderr);
  std::abort();
}

const EVP_CIPHER *fetchCipher(const EVP_CIPHER *builtin) {
  InitCrypto();
  EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(builtin), nullptr);
  if (fetched == nullptr) {
    // The fallback is no failure, so its queued errors must not turn up in a later message.
    ERR_clear_error();
    return builtin;
  }
  return fetched;
}

Result<evpCipherCtx> newEVPContext(const EVP_CIPHER *cipher, std::string_view name, ConstBytes key,
                                   ConstBytes iv, bool encrypt) {
  InitCrypto();
  evpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr)
    return opensslError(name);
  const int doe = encrypt ? 1 : 0;
  // Cipher and direction go in first, without a key: the context knows its key and IV lengths only
  // once it has a cipher, and a new key length must be set before the key is read.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, doe, nullptr) != 1)
    return opensslError(name);
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) &&
      (key.size() > INT_MAX ||
       EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1)) {
    ERR_clear_error();
    return Error(fmt::format("{}: invalid key size {}", name, key.size()));
  }
  // EVP reads exactly the cipher's IV length from the pointer, so a shorter IV is refused here.
  if (iv.size() != static_cast<std::size_t>(EVP_CIPHER_CTX_get_iv_length(ctx.get())))
    return Error(fmt::format("{}: invalid IV size {}", name, iv.size()));
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), doe,
                         nullptr) != 1)
    return opensslError(name);
  return ctx;
}

void evpStream::XORKeyStream(Bytes dst, ConstBytes src) { evpUpdate(ctx_.get(), dst, src); }

void evpUpdate(EVP_CIPHER_CTX *ctx, Bytes dst, ConstBytes src) {
  checkDestination(dst, src);
  std::size_t n = src.size();
  if (n == 0)
    return;
  std::uint8_t *out = dst.data();
  const std::uint8_t *in = sameOrApart(dst, src);
  while (n > 0) {
    // EVP takes the length as an int, so long input goes in pieces of at most 2^30 bytes; 3 GiB
    // takes three calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX / 2 + 1));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk)
      cryptoFailure("cipher stream update");
    out += chunk;
    in += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

// A null pointer tells EVP to keep the key or IV it has, and -1 to keep the direction.
void evpStream::Restart(ConstBytes key, ConstBytes iv) {
  // The lengths are those the context was made with, so only a broken libcrypto fails here.
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key.empty() ? nullptr : key.data(),
                         iv.empty() ? nullptr : iv.data(), -1, nullptr) != 1)
    cryptoFailure("cipher stream restart");
}

// Throws where the keying functions return an error; the unique_ptr frees a context whose copy
// failed.
evpCipherCtx evpStream::duplicate() const {
  evpCipherCtx copy(EVP_CIPHER_CTX_new());
  if (copy == nullptr || EVP_CIPHER_CTX_copy(copy.get(), ctx_.get()) != 1)
    throw std::bad_alloc();
  return copy;
}

} // namespace velkaro
