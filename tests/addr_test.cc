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
  linkLocal.scope_id(1); // the loopback interface, on Linux
  EXPECT_EQ(AddrText(tcp::endpoint(linkLocal, 80)), "[fe80::1%lo]:80");
}

TEST(JoinHostPort, BracketsHostsWithAColonOrAPercent) {
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  EXPECT_EQ(JoinHostPort("a:b", "80"), "[a:b]:80");
  EXPECT_EQ(JoinHostPort("a%b", "80"), "[a%b]:80");
}

} // namespace
} // namespace velkaro
