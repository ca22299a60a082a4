#include "velkaro/leakybuf.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velkaro {

LeakyBuf leakyBuf(maxNBuf, leakyBufSize);

LeakyBuf::LeakyBuf(std::size_t n, std::size_t bufSize)
    : bufSize_(bufSize), capacity_(n), freeList_(n) {}

Buffer LeakyBuf::Get() {
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      Buffer b = std::move(freeList_[head_]);
      head_ = (head_ + 1) % capacity_;
      --count_;
      return b;
    }
  }
  return Buffer(bufSize_);
}

void LeakyBuf::Put(Buffer b) {
  if (b.size() != bufSize_) {
    std::fputs("invalid buffer size that's put into leaky buffer\n", stderr);
    std::abort();
  }
  std::lock_guard lock(mutex_);
  if (count_ == capacity_)
    return; // full: b is dropped and its memory freed here
  freeList_[(head_ + count_) % capacity_] = std::move(b);
  ++count_;
}

std::size_t LeakyBuf::idle() const {
  std::lock_guard lock(mutex_);
  return count_;
}

} // namespace velkaro
