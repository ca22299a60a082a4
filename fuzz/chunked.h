#pragma once

// A connection whose peer's bytes and their split into reads come from the fuzzer's input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "velkaro/conn.h"

namespace velkaro::fuzz {

// A broken invariant is a crash, so that the fuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);           \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

// Takes bytes off the front of the fuzzer's input; past its end every byte reads as 0.
class InputReader {
public:
  explicit InputReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t Byte() {
    if (data_.empty())
      return 0;
    std::uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, data_.size());
    std::span<const std::uint8_t> taken = data_.first(n);
    data_ = data_.subspan(n);
    return taken;
  }
  std::span<const std::uint8_t> Rest() { return Take(data_.size()); }

private:
  std::span<const std::uint8_t> data_;
};

// How the peer's stream arrives: a flags byte, a count k (up to 31) and k read sizes, then the
// stream itself. Read i delivers at most size i (0: a read that brings nothing and no error);
// once the sizes are used up, every read gets all it asks for. The stream ends in "EOF", or in
// a reset when flag bit 1 is set; with bit 0 the last bytes come together with that error.
struct Delivery {
  std::vector<std::size_t> sizes;
  bool errorWithLastBytes = false;
  bool reset = false;
  std::vector<std::uint8_t> stream;

  static Delivery Parse(InputReader &in) {
    Delivery d;
    const std::uint8_t flags = in.Byte();
    d.errorWithLastBytes = (flags & 1) != 0;
    d.reset = (flags & 2) != 0;
    const std::size_t count = in.Byte() % 32;
    for (std::size_t i = 0; i < count; ++i)
      d.sizes.push_back(in.Byte());
    std::span<const std::uint8_t> rest = in.Rest();
    d.stream.assign(rest.begin(), rest.end());
    return d;
  }

  Error endError() const {
    return reset ? Error(asio::error_code(asio::error::connection_reset)) : Error(errc::eof);
  }
};

// Serves a Delivery to reads, like a socket whose peer wrote it and went away; records what went
// out through writes. Nothing here waits, so a task over it runs to its end in one io.run().
class ChunkedConnection final : public Connection {
public:
  explicit ChunkedConnection(const Delivery &d) : d_(d) {}

  IoResult TryRead(Bytes b) override {
    FUZZ_CHECK(!closed_);
    // A read for nothing can never end a loop that waits for bytes.
    FUZZ_CHECK(!b.empty());
    ++reads_;
    FUZZ_CHECK(reads_ < 1'000'000);
    const std::size_t left = d_.stream.size() - offset_;
    if (left == 0)
      return IoResult{0, d_.endError()};
    std::size_t n = std::min(b.size(), left);
    if (next_ < d_.sizes.size())
      n = std::min(n, d_.sizes[next_++]);
    std::copy_n(d_.stream.begin() + static_cast<std::ptrdiff_t>(offset_), n, b.begin());
    offset_ += n;
    if (offset_ == d_.stream.size() && d_.errorWithLastBytes)
      return IoResult{n, d_.endError()};
    return IoResult{n, {}};
  }

  IoResult TryWrite(ConstBytes b, bool) override {
    FUZZ_CHECK(!closed_);
    written_.insert(written_.end(), b.begin(), b.end());
    return IoResult{b.size(), {}};
  }
  // Never waits: the whole stream is there at once.
  void WaitReadable(std::shared_ptr<ReadyHandler> h) override { h->OnReady({}); }
  void WaitWritable(std::shared_ptr<ReadyHandler> h) override { h->OnReady({}); }
  void Push() override {}
  void CloseWrite() override {}

  Error Close() override {
    closed_ = true;
    return {};
  }

  asio::ip::tcp::endpoint LocalAddr() const override { return {}; }
  asio::ip::tcp::endpoint RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // Stream bytes handed out so far.
  std::size_t consumed() const { return offset_; }
  const std::vector<std::uint8_t> &written() const { return written_; }
  bool closed() const { return closed_; }

private:
  const Delivery &d_;
  std::size_t offset_ = 0;
  std::size_t next_ = 0;
  std::size_t reads_ = 0;
  bool closed_ = false;
  std::vector<std::uint8_t> written_;
};

// Runs one task to its end; an exception it throws is a crash.
template <class Task> void RunTask(Task task) {
  static asio::io_context io;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e)
      std::rethrow_exception(e);
    done = true;
  });
  io.restart();
  io.run();
  FUZZ_CHECK(done);
}

} // namespace velkaro::fuzz
