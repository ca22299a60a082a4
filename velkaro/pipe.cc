#include "velkaro/pipe.h"

#include <chrono>
#include <span>
#include <utility>

#include "velkaro/config.h"
#include "velkaro/leakybuf.h"
#include "velkaro/log.h"

namespace velkaro {

void SetReadTimeout(Connection &c) {
  std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout != std::chrono::nanoseconds::zero())
    c.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
}

namespace {

// The write bound uses the same span as the reads, so a stalled peer ends a relay as soon as a
// silent one would.
void setWriteTimeout(Connection &c) {
  std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout != std::chrono::nanoseconds::zero())
    c.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
}

} // namespace

asio::awaitable<void> PipeThenClose(Connection &src, Connection &dst) {
  Buffer buf = leakyBuf.Get();
  for (;;) {
    SetReadTimeout(src);
    IoResult read = co_await src.Read(buf);
    if (read.n > 0) {
      setWriteTimeout(dst);
      IoResult written = co_await dst.Write(std::span(buf).first(read.n));
      if (written.err) {
        Debug.Println("write:", written.err);
        break;
      }
    }
    if (read.err)
      break;
  }
  leakyBuf.Put(std::move(buf));
  dst.Close();
}

asio::awaitable<void> PipeThenClose(std::shared_ptr<Connection> src,
                                    std::shared_ptr<Connection> dst) {
  co_await PipeThenClose(*src, *dst);
}

} // namespace velkaro
