/*
 * Pins how a host and port are written as text and read back. AddrText starts from an endpoint and
 * JoinHostPort from two strings that need not be an address at all, while SplitHostPort goes the
 * other way and is much stricter about what it takes. The tests share no state and can run in any
 * order.
 */
#include "velkaro/addr.h"

#include <gtest/gtest.h>

namespace velkaro {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

TEST(AddrText, WritesHostAndPortAsTheLogsShowThem) {
  struct Case {
    const char *address;
    unsigned short port;
    const char *text;
  };
  // The address with two zero runs of equal length shows that the first one is shortened to "::".
  for (const Case &c :
       {Case{"127.0.0.1", 40000, "127.0.0.1:40000"}, Case{"::1", 8388, "[::1]:8388"},
        // An IPv4 client seen through the dual-stack listener.
        Case{"::ffff:127.0.0.1", 40000, "127.0.0.1:40000"},
        Case{"2001:db8:0:0:1:0:0:1", 443, "[2001:db8::1:0:0:1]:443"}, Case{"::", 0, "[::]:0"}}) {
    EXPECT_EQ(AddrText(tcp::endpoint(make_address(c.address), c.port)), c.text) << c.address;
  }
}

TEST(AddrText, NamesTheZoneOfALinkLocalAddress) {
  asio::ip::address_v6 linkLocal = make_address("fe80::1").to_v6();
  // The expected text holds the interface's name, not the number 1, so the test needs an interface
  // with index 1 called lo where it runs.
  linkLocal.scope_id(1); // the loopback interface, on Linux
  EXPECT_EQ(AddrText(tcp::endpoint(linkLocal, 80)), "[fe80::1%lo]:80");
}

TEST(JoinHostPort, BracketsHostsWithAColonOrAPercent) {
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  EXPECT_EQ(JoinHostPort("a:b", "80"), "[a:b]:80");
  EXPECT_EQ(JoinHostPort("a%b", "80"), "[a%b]:80");
}

TEST(SplitHostPort, TakesAHostOrABracketedIPv6AddressAndAPort) {
  struct Case {
    const char *text;
    const char *host; // nullptr: refused
    std::uint16_t port;
  };
  // Brackets are for IPv6 addresses alone, and an IPv6 address without them is refused because its
  // last colon could belong to either part. A port is plain digits from 1 to 65535; 65536 would
  // become 0 if it were cut to 16 bits.
  const Case cases[] = {
      {"127.0.0.1:9184", "127.0.0.1", 9184},
      {"[::1]:9184", "::1", 9184},
      {"localhost:65535", "localhost", 65535},
      {"[fe80::1%lo]:1", "fe80::1%lo", 1},
      {"9184", nullptr, 0},
      {":9184", nullptr, 0},
      {"::1:9184", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[not an address]:80", nullptr, 0},
      {"[127.0.0.1]:80", nullptr, 0},
      {"host:", nullptr, 0},
      {"host:0", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:+80", nullptr, 0},
      {"host:80x", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Result<HostPort> split = SplitHostPort(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(split);
      continue;
    }
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

} // namespace
} // namespace velkaro
