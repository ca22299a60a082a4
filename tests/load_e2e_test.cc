// Thousands of tunnels through the real binary at once, every byte checked both ways.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/accept.h"
#include "support/binaries.h"
#include "support/destination.h"
#include "support/rig.h"
#include "support/socketpair.h"

namespace velkaro {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::AsyncClient;
using test::Pattern;
using test::RigServer;
using test::Usage;

// What tunnel id carries each way: a few dozen KiB, different for each tunnel.
std::size_t upBytes(std::uint32_t id) { return 16384 + (id * 7919) % 16384; }
std::size_t downBytes(std::uint32_t id) { return 16384 + (id * 104729) % 16384; }
std::uint64_t upSeed(std::uint32_t id) { return 2 * std::uint64_t{id} + 1; }
std::uint64_t downSeed(std::uint32_t id) { return 2 * std::uint64_t{id} + 2; }

// Writes n bytes of pattern in pieces of up to 8 KiB through write.
template <class Write>
asio::awaitable<bool> sendPattern(Pattern pattern, std::size_t n, Write write) {
  std::vector<std::uint8_t> piece(8192);
  while (n > 0) {
    const std::size_t size = std::min(n, piece.size());
    pattern.Fill(Bytes(piece).first(size));
    if (co_await write(ConstBytes(piece).first(size)))
      co_return false;
    n -= size;
  }
  co_return true;
}

// The far end of every tunnel: it learns the tunnel's id from the first four bytes, checks the
// client's stream and sends its own, but only once every tunnel has reached it, so that all are
// open at the same time. It closes once both streams are through.
class Destination {
public:
  Destination(asio::io_context &io, std::size_t expected)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), gate_(io), expected_(expected) {
    gate_.expires_at(asio::steady_timer::time_point::max());
    test::ServeEach(acceptor_, [this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Stop() {
    asio::error_code ignored;
    acceptor_.close(ignored);
  }
  // Called once, when the last tunnel has arrived.
  std::function<void()> onAllArrived;
  std::size_t checked = 0; // tunnels whose client stream arrived whole and unchanged
  std::vector<std::string> failures;

private:
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::error_code ec;
    std::array<std::uint8_t, 4> idBytes{};
    co_await asio::async_read(socket, asio::buffer(idBytes),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failures.push_back("destination: no tunnel id: " + ec.message());
      co_return;
    }
    const std::uint32_t id = idBytes[0] | idBytes[1] << 8 | idBytes[2] << 16 | idBytes[3] << 24;
    if (++arrived_ == expected_) {
      if (onAllArrived)
        onAllArrived();
      gate_.cancel();
    }
    co_await (receive(socket, id) && send(socket, id));
    socket.close(ec);
  }

  asio::awaitable<void> receive(tcp::socket &socket, std::uint32_t id) {
    Pattern expected(upSeed(id));
    std::vector<std::uint8_t> buf(16384);
    std::size_t got = 0;
    bool same = true;
    while (got < upBytes(id)) {
      asio::error_code ec;
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buf.data(), std::min(buf.size(), upBytes(id) - got)),
          asio::redirect_error(asio::use_awaitable, ec));
      same = expected.Check(ConstBytes(buf).first(n)) && same;
      got += n;
      if (ec)
        break;
    }
    if (got == upBytes(id) && same)
      ++checked;
    else
      failures.push_back(fmt::format("tunnel {}: destination got {} of {} bytes{}", id, got,
                                     upBytes(id), same ? "" : ", corrupted"));
  }

  asio::awaitable<void> send(tcp::socket &socket, std::uint32_t id) {
    if (arrived_ < expected_) {
      asio::error_code ignored;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    const bool sent = co_await sendPattern(
        Pattern(downSeed(id)), downBytes(id), [&](ConstBytes b) -> asio::awaitable<bool> {
          asio::error_code ec;
          co_await asio::async_write(socket, asio::buffer(b.data(), b.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          co_return static_cast<bool>(ec);
        });
    if (!sent)
      failures.push_back(fmt::format("tunnel {}: destination could not send", id));
  }

  tcp::acceptor acceptor_;
  asio::steady_timer gate_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
};

struct Tally {
  std::size_t checked = 0; // tunnels whose destination stream arrived whole, then the close
  std::vector<std::string> failures;
};

// One tunnel from the client's side: the header and the id, its stream up, and the
// destination's stream down until the server closes.
asio::awaitable<void> tunnel(asio::io_context &io, const RigServer &server,
                             std::uint16_t destination, std::uint32_t id, Tally &tally) {
  AsyncClient client(io, server.cipher());
  if (asio::error_code ec = co_await client.Connect(server.endpoint())) {
    tally.failures.push_back(fmt::format("tunnel {}: connect: {}", id, ec.message()));
    co_return;
  }
  std::vector<std::uint8_t> first = test::LoopbackHeader(destination);
  for (int shift = 0; shift < 32; shift += 8)
    first.push_back(static_cast<std::uint8_t>(id >> shift));

  auto up = [&]() -> asio::awaitable<void> {
    if (co_await client.Send(first))
      co_return;
    co_await sendPattern(Pattern(upSeed(id)), upBytes(id),
                         [&](ConstBytes b) -> asio::awaitable<bool> {
                           co_return static_cast<bool>(co_await client.Send(b));
                         });
  };
  auto down = [&]() -> asio::awaitable<void> {
    Pattern expected(downSeed(id));
    std::vector<std::uint8_t> buf(16384);
    std::size_t got = 0;
    bool same = true;
    for (;;) {
      IoResult r = co_await client.Receive(buf);
      same = expected.Check(ConstBytes(buf).first(r.n)) && same;
      got += r.n;
      if (r.err)
        break;
    }
    if (got == downBytes(id) && same)
      ++tally.checked;
    else
      tally.failures.push_back(fmt::format("tunnel {}: client got {} of {} bytes{}", id, got,
                                           downBytes(id), same ? "" : ", corrupted"));
  };
  co_await (up() && down());
}

std::string figures(const Usage &u) { return fmt::format("{} fds, {} KiB", u.fds, u.rssKiB); }

TEST(Load, TwoThousandConcurrentTunnelsDeliverEveryByteBothWays) {
  constexpr std::size_t tunnels = 2000;
  // Each tunnel costs two descriptors here (client, destination) and two in the server.
  constexpr rlim_t needed = 2 * tunnels + 256;
  ASSERT_GE(test::RaiseOpenFileLimit(needed), needed)
      << "this test needs a hard RLIMIT_NOFILE of at least " << needed;

  RigServer server("aes-256-cfb", "load secret");
  asio::io_context io;
  test::Tasks tasks(io);

  // The figures to compare with, once the port's cipher and the first buffers are made.
  const test::EchoDestination echo;
  const Usage before = server.WarmUp(echo.port());

  // Twice: the first round brings the server to its high-water mark, which the allocator keeps;
  // the second must find everything it needs there again. Under a sanitizer, which keeps memory
  // of its own, once.
  Usage after;
  Usage firstDuring;
  for (int round = 1; round <= (test::BinariesSanitized() ? 1 : 2); ++round) {
    Destination destination(io, tunnels);
    Usage during;
    destination.onAllArrived = [&] { during = server.usage(); };
    Tally tally;
    for (std::uint32_t id = 1; id <= tunnels; ++id)
      tasks.Spawn([&, id]() -> asio::awaitable<void> {
        co_await tunnel(io, server, destination.port(), id, tally);
      });
    const auto start = std::chrono::steady_clock::now();
    const bool ended = tasks.Run(240s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    destination.Stop();
    const Usage settled = server.SettleTo(before.fds, 10s);

    std::printf("load round %d: %zu tunnels at once in %lld ms; server idle %s, all open %s, "
                "after %s\n",
                round, tunnels, static_cast<long long>(took.count()), figures(before).c_str(),
                figures(during).c_str(), figures(settled).c_str());
    ASSERT_TRUE(ended) << "tunnels still running after the bound";
    EXPECT_EQ(tally.checked, tunnels);
    EXPECT_EQ(destination.checked, tunnels);
    for (std::size_t i = 0; i < std::min<std::size_t>(5, tally.failures.size()); ++i)
      ADD_FAILURE() << tally.failures[i];
    for (std::size_t i = 0; i < std::min<std::size_t>(5, destination.failures.size()); ++i)
      ADD_FAILURE() << destination.failures[i];
    // Every tunnel was open at once, with two descriptors each in the server, and all of them
    // are closed again.
    EXPECT_GE(during.fds, before.fds + 2 * tunnels);
    EXPECT_LE(settled.fds, before.fds);
    // A tunnel that kept as little as one 4 KiB buffer would add 8 MiB here. The first round's
    // high-water mark is the baseline: the allocator may hand some of it back once it settled.
    if (round == 2) {
      EXPECT_LE(settled.rssKiB, std::max(after.rssKiB, firstDuring.rssKiB) + 4096);
    }
    after = settled;
    firstDuring = during;
  }
  EXPECT_TRUE(server.Running());
}

} // namespace
} // namespace velkaro
