#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "velkaro/leakybuf.h"
#include "velkaro/streams.h"

namespace velkaro {

namespace {

constexpr std::int64_t salsaBlockSize = 64;

// The scratch area of one call: a pooled buffer when it fits one, else a fresh buffer. The pooled
// buffer goes back at its full length however the call ends.
class scratchArea {
public:
  explicit scratchArea(std::size_t size)
      : pooled_(size <= leakyBuf.bufSize()), buf_(pooled_ ? leakyBuf.Get() : Buffer(size)) {}
  scratchArea(const scratchArea &) = delete;
  scratchArea &operator=(const scratchArea &) = delete;
  ~scratchArea() {
    if (pooled_)
      leakyBuf.Put(std::move(buf_));
  }
  std::uint8_t *data() { return buf_.data(); }

private:
  const bool pooled_;
  Buffer buf_;
};

} // namespace

Result<std::unique_ptr<CipherStream>> newSalsa20Stream(ConstBytes key, ConstBytes iv, DecOrEnc) {
  auto stream = std::make_unique<salsaStreamCipher>();
  // Reading past a short key or IV would take bytes of no meaning; the method table never
  // gives one.
  if (key.size() < stream->key.size() || iv.size() < stream->nonce.size())
    return Error("salsa20: key must be 32 bytes and IV 8 bytes");
  InitCrypto();
  std::copy_n(iv.begin(), stream->nonce.size(), stream->nonce.begin());
  std::copy_n(key.begin(), stream->key.size(), stream->key.begin());
  return std::unique_ptr<CipherStream>(std::move(stream));
}

void salsaStreamCipher::XORKeyStream(Bytes dst, ConstBytes src) {
  checkDestination(dst, src);
  const std::size_t n = src.size();
  if (n == 0)
    return;
  const auto padLen = static_cast<std::size_t>(counter % salsaBlockSize);
  const std::size_t dataSize = padLen + n;
  // A span carries no capacity beyond its size, so the scratch area never lies in dst.
  scratchArea scratch(dataSize);
  std::memcpy(scratch.data() + padLen, src.data(), n);
  crypto_stream_salsa20_xor_ic(scratch.data(), scratch.data(), dataSize, nonce.data(),
                               static_cast<std::uint64_t>(counter / salsaBlockSize), key.data());
  std::memcpy(dst.data(), scratch.data() + padLen, n);
  counter += static_cast<std::int64_t>(n);
}

} // namespace velkaro
