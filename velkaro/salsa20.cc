#include <algorithm>
#include <cstring>
#include <memory>

#include <sodium.h>

#include "velkaro/leakybuf.h"
#include "velkaro/streams.h"

namespace velkaro {

namespace {

constexpr std::int64_t salsaBlockSize = 64;

// The scratch area of one call: a pooled buffer when it fits one, else a fresh one, left
// uninitialised since the caller writes every byte it uses. The pooled buffer goes back at its full
// length however the call ends.
class scratchArea {
public:
  explicit scratchArea(std::size_t size) {
    if (size <= leakyBuf.bufSize()) {
      pooled_ = leakyBuf.Get();
      data_ = pooled_.data();
    } else {
      fresh_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      data_ = fresh_.get();
    }
  }
  scratchArea(const scratchArea &) = delete;
  scratchArea &operator=(const scratchArea &) = delete;
  ~scratchArea() {
    if (!pooled_.empty())
      leakyBuf.Put(std::move(pooled_));
  }
  std::uint8_t *data() { return data_; }

private:
  Buffer pooled_;
  std::unique_ptr<std::uint8_t[]> fresh_;
  std::uint8_t *data_ = nullptr;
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
  const auto block = static_cast<std::uint64_t>(counter / salsaBlockSize);
  if (padLen == 0) {
    // No filler: the n bytes of dst are the whole scratch area, and libsodium reads src straight
    // into it (in place when src is dst).
    crypto_stream_salsa20_xor_ic(dst.data(), sameOrApart(dst, src), n, nonce.data(), block,
                                 key.data());
  } else {
    // Nothing is written past the n bytes asked for, so the filler needs storage of its own.
    scratchArea scratch(dataSize);
    std::memset(scratch.data(), 0, padLen);
    std::memcpy(scratch.data() + padLen, src.data(), n);
    crypto_stream_salsa20_xor_ic(scratch.data(), scratch.data(), dataSize, nonce.data(), block,
                                 key.data());
    std::memcpy(dst.data(), scratch.data() + padLen, n);
  }
  counter += static_cast<std::int64_t>(n);
}

} // namespace velkaro
