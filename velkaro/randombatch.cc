/*
 * Serves random bytes from a buffer refilled through OpenSSL, with larger requests going straight
 * to the generator.
 */
#include "velkaro/randombatch.h"

#include <algorithm>

#include <openssl/rand.h>

#include "velkaro/evpstream.h"

namespace velkaro {

Error RandomBatch::Fill(Bytes out) {
  if (out.size() > batchSize) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
      return opensslError("random IV");
    return {};
  }
  // With used_ at 4090, a 16-byte request finds 6 bytes left; they are dropped and the whole batch
  // is drawn anew.
  if (batchSize - used_ < out.size()) {
    if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1)
      return opensslError("random IV");
    used_ = 0;
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
  used_ += out.size();
  return {};
}

} // namespace velkaro
