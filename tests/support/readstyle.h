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

// A read as a task makes it (the coroutine) or as the relays make it (a completion handler).
enum class ReadStyle { Task, Handler };

inline const char *ReadStyleName(ReadStyle style) {
  return style == ReadStyle::Task ? "Task" : "Handler";
}

// One read of c in the given style, from a task; a handler read not told within 5 s ends in
// "no answer".
inline asio::awaitable<IoResult> ReadOnce(Connection &c, Bytes b, ReadStyle style) {
  using namespace std::chrono_literals;
  if (style == ReadStyle::Task)
    co_return co_await c.Read(b);
  struct Caught final : ReadHandler {
    void OnRead(IoResult r) override { result = std::move(r); }
    std::optional<IoResult> result;
  };
  auto caught = std::make_shared<Caught>();
  c.AsyncRead(b, caught);
  for (int i = 0; i < 5000 && !caught->result; ++i)
    co_await Sleep(1ms);
  co_return caught->result.value_or(IoResult{0, Error(std::string("no answer"))});
}

} // namespace velkaro::test
