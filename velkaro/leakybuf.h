#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velkaro {

using Buffer = std::vector<std::uint8_t>;

// A pool of equal-sized buffers that never makes a caller wait: Get makes a buffer when none is
// idle and Put drops one when the pool already keeps its maximum.
class LeakyBuf {
public:
  LeakyBuf(std::size_t n, std::size_t bufSize);
  LeakyBuf(const LeakyBuf &) = delete;
  LeakyBuf &operator=(const LeakyBuf &) = delete;

  Buffer Get();
  // Stops the process when b is not exactly bufSize bytes long.
  void Put(Buffer b);

  std::size_t bufSize() const { return bufSize_; }
  std::size_t idle() const;

private:
  const std::size_t bufSize_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // A ring of capacity_ slots; only slots [head_, head_ + count_) hold buffers.
  std::vector<Buffer> freeList_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

inline constexpr std::size_t leakyBufSize = 4096;
inline constexpr std::size_t maxNBuf = 2048;

// The one pool shared by every connection, relay and Salsa20 stream.
extern LeakyBuf leakyBuf;

} // namespace velkaro
