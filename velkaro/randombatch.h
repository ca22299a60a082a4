#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro {

// Secure random bytes drawn from the system's source a batch at a time, so that a connection's
// IV costs a copy rather than a call into the generator (and its fork check). Each byte is handed
// out once. One thread uses one batch, so nothing here takes a lock.
class RandomBatch {
public:
  // Fills out, refilling the batch with one call when it runs short.
  Error Fill(Bytes out);

private:
  static constexpr std::size_t batchSize = 4096;

  std::array<std::uint8_t, batchSize> bytes_{};
  std::size_t used_ = batchSize; // bytes_[used_, batchSize) are still unused
};

} // namespace velkaro
