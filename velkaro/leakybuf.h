#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velkaro {

using Buffer = std::vector<std::uint8_t>;

// A pool of equal-sized buffers that never makes a caller wait: Get makes a buffer when none is
// idle and Put drops one when the pool already keeps its maximum. One thread uses one pool, so
// nothing here takes a lock.
class LeakyBuf {
public:
  LeakyBuf(std::size_t n, std::size_t bufSize);
  // A buffer given back while the thread's own objects are being destroyed is dropped.
  ~LeakyBuf();
  LeakyBuf(const LeakyBuf &) = delete;
  LeakyBuf &operator=(const LeakyBuf &) = delete;

  Buffer Get();
  // Stops the process when b is not exactly bufSize bytes long.
  void Put(Buffer b);

  std::size_t bufSize() const { return bufSize_; }
  std::size_t idle() const { return count_; }

private:
  const std::size_t bufSize_;
  std::size_t capacity_;
  // A ring of capacity_ slots; only slots [head_, head_ + count_) hold buffers.
  std::vector<Buffer> freeList_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// A relayed piece: one read and at most one write move up to this many bytes.
inline constexpr std::size_t leakyBufSize = 16384;
// Idle buffers kept per thread: at most 8 MiB.
inline constexpr std::size_t maxNBuf = 512;

// The pool of the calling thread: every I/O thread has its own, so that taking a buffer for each
// burst of a tunnel costs no lock. Reached as ThreadContext::buffers(); only the handle below
// takes it directly, as the context is built on this header.
extern thread_local LeakyBuf leakyBuf;

// One buffer of the calling thread's pool, given back when the handle goes; empty when it holds
// none.
class PooledBuffer {
public:
  PooledBuffer() = default;
  static PooledBuffer Take() { return PooledBuffer(leakyBuf.Get()); }
  ~PooledBuffer() { Release(); }
  PooledBuffer(PooledBuffer &&other) noexcept : buf_(std::move(other.buf_)) { other.buf_.clear(); }
  PooledBuffer &operator=(PooledBuffer &&other) noexcept {
    if (this != &other) {
      Release();
      buf_ = std::move(other.buf_);
      other.buf_.clear();
    }
    return *this;
  }

  // To the pool of the thread that gives it back: a connection stays on one thread, so that is
  // the pool it came from.
  void Release() {
    if (!buf_.empty())
      leakyBuf.Put(std::exchange(buf_, {}));
  }
  bool empty() const { return buf_.empty(); }
  std::span<std::uint8_t> bytes() { return buf_; }

private:
  explicit PooledBuffer(Buffer b) : buf_(std::move(b)) {}
  Buffer buf_;
};

} // namespace velkaro
