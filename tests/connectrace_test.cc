/*
 * Checks the order in which resolved addresses are tried, then makes real connects over loopback.
 * The connect tests share race, which runs one RaceConnect coroutine on the caller's io_context
 * and hands back its result and duration.
 */
#include "velkaro/connectrace.h"

#include <chrono>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/destination.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;

std::vector<asio::ip::address> addresses(std::initializer_list<const char *> texts) {
  std::vector<asio::ip::address> out;
  for (const char *text : texts)
    out.push_back(make_address(text));
  return out;
}

TEST(RaceOrder, InterleavesTheFamiliesFromTheFirstOrPutsIPv4First) {
  const struct {
    const char *name;
    std::vector<asio::ip::address> resolved;
    bool ipv4First;
    std::vector<asio::ip::address> tried;
  } cases[] = {
      {"IPv6 first", addresses({"2001:db8::1", "2001:db8::2", "192.0.2.1"}), false,
       addresses({"2001:db8::1", "192.0.2.1", "2001:db8::2"})},
      {"IPv4 first", addresses({"192.0.2.1", "192.0.2.2", "2001:db8::1"}), false,
       addresses({"192.0.2.1", "2001:db8::1", "192.0.2.2"})},
      {"one family", addresses({"192.0.2.2", "192.0.2.1"}), false,
       addresses({"192.0.2.2", "192.0.2.1"})},
      {"prefer_ipv4", addresses({"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}), true,
       addresses({"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"})},
      {"none", {}, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tcp::endpoint> order = RaceOrder(c.resolved, 443, c.ipv4First);
    std::vector<asio::ip::address> tried;
    for (const tcp::endpoint &e : order) {
      EXPECT_EQ(e.port(), 443);
      tried.push_back(e.address());
    }
    EXPECT_EQ(tried, c.tried);
  }
}

// The race's outcome and how long it took, run on a context of its own.
struct Outcome {
  // Empty until the coroutine finishes, so tests check it before looking at the connection or
  // error inside.
  std::optional<Result<Connected>> result;
  std::chrono::steady_clock::duration took{};
};

Outcome race(asio::io_context &io, std::vector<tcp::endpoint> candidates,
             std::vector<asio::ip::address> outbound = {}) {
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome.result.emplace(
            co_await RaceConnect(std::move(candidates), outbound, std::chrono::seconds(5)));
        outcome.took = std::chrono::steady_clock::now() - started;
      },
      asio::detached);
  // Returns as soon as the context runs out of work, with 10 s as the cap. The coroutine holds
  // references to this function's locals and parameters, so it has to finish within this call.
  io.run_for(10s);
  return outcome;
}

TEST(RaceConnect, AnAttemptThatFailsStartsTheNextAtOnce) {
  test::EchoDestination echo;
  const std::uint16_t closed = test::ClosedPort();
  asio::io_context io;
  Outcome outcome =
      race(io, {{make_address("127.0.0.1"), closed}, {make_address("::1"), echo.port()}});
  ASSERT_TRUE(outcome.result);
  ASSERT_TRUE(*outcome.result) << outcome.result->error().message();
  EXPECT_EQ((*outcome.result)->peer, tcp::endpoint(make_address("::1"), echo.port()));
  EXPECT_LT(outcome.took, attemptDelay) << "the refusal did not wait out the delay";
}

TEST(RaceConnect, FailsWithTheLastErrorWhenEveryAttemptFailed) {
  const std::uint16_t closed = test::ClosedPort();
  asio::io_context io;
  Outcome outcome = race(io, {{make_address("127.0.0.1"), closed}, {make_address("::1"), closed}});
  ASSERT_TRUE(outcome.result);
  ASSERT_FALSE(*outcome.result);
  EXPECT_EQ(outcome.result->error().code(), asio::error::connection_refused);
}

TEST(RaceConnect, ConnectsFromTheOutboundAddressOfTheFamily) {
  asio::io_context io;
  // Nothing calls accept: the kernel completes the handshake for a listening socket by itself.
  // Port 0 lets it pick a free port, which local_endpoint then reports.
  tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
  Outcome outcome =
      race(io, {acceptor.local_endpoint()}, {make_address("::1"), make_address("127.0.0.2")});
  ASSERT_TRUE(outcome.result);
  ASSERT_TRUE(*outcome.result) << outcome.result->error().message();
  EXPECT_EQ((*outcome.result)->socket.local_endpoint().address(), make_address("127.0.0.2"));
}

} // namespace
} // namespace velkaro
