#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "support/socketpair.h"
#include "velkaro/conn.h"

namespace velkaro::test {

// A read as a task makes it (the coroutine) or as the tunnel makes it (a completion handler for
// the readiness wait, then a read that does not wait).
enum class ReadStyle { Task, Handler };

inline const char *ReadStyleName(ReadStyle style) {
  return style == ReadStyle::Task ? "Task" : "Handler";
}

// One read of c in the given style, from a task; a handler read not told within 5 s ends in
// "no answer".
inline asio::awaitable<IoResult> ReadOnce(Connection &c, Bytes b, ReadStyle style) {
  using namespace std::chrono_literals;
  if (style == ReadStyle::Task)
    co_return co_await Read(c, b);
  struct Caught final : ReadyHandler {
    void OnReady(Error err) override { result = std::move(err); }
    std::optional<Error> result;
  };
  for (int waits = 0; waits < 100; ++waits) {
    IoResult r = c.TryRead(b);
    if (r.err.code() != asio::error::would_block)
      co_return r;
    auto caught = std::make_shared<Caught>();
    c.WaitReadable(caught);
    for (int i = 0; i < 5000 && !caught->result; ++i)
      co_await Sleep(1ms);
    if (!caught->result)
      co_return IoResult{0, Error(std::string("no answer"))};
    if (*caught->result)
      co_return IoResult{0, std::move(*caught->result)};
  }
  co_return IoResult{0, Error(std::string("no bytes after 100 waits"))};
}

} // namespace velkaro::test
