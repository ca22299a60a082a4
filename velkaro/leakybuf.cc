#include "velkaro/leakybuf.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velkaro {

thread_local LeakyBuf leakyBuf(maxNBuf, leakyBufSize);

LeakyBuf::LeakyBuf(std::size_t n, std::size_t bufSize)
    : bufSize_(bufSize), capacity_(n), freeList_(n) {}

// A thread's objects with static or thread storage may still hold a buffer when its pool goes;
// with no room left, what they give back is dropped.
LeakyBuf::~LeakyBuf() {
  capacity_ = 0;
  count_ = 0;
  freeList_.clear();
  freeList_.shrink_to_fit();
}

Buffer LeakyBuf::Get() {
  if (count_ == 0)
    return Buffer(bufSize_);
  Buffer b = std::move(freeList_[head_]);
  head_ = (head_ + 1) % capacity_;
  --count_;
  return b;
}

void LeakyBuf::Put(Buffer b) {
  if (b.size() != bufSize_) {
    std::fputs("invalid buffer size that's put into leaky buffer\n", stderr);
    std::abort();
  }
  if (count_ == capacity_)
    return; // full: b is dropped and its memory freed here
  freeList_[(head_ + count_) % capacity_] = std::move(b);
  ++count_;
}

} // namespace velkaro
