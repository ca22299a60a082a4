/*
 * Runs a table of block and address pairs through Cidr::Parse and Contains, comparing each answer
 * with the expected one, then checks that malformed block texts fail to parse.
 */
#include "velkaro/cidr.h"

#include <string>

#include <gtest/gtest.h>

namespace velkaro {
namespace {

TEST(CidrTest, MatchesAddressesOfItsBlockOnly) {
  struct Case {
    const char *block;
    const char *address;
    bool contained;
  };
  // Prefixes that end inside a byte need a bit mask: under /25, 200 shares the top bit of 128
  // while 127 does not. The mapped /104 is 96 bits of mapping prefix plus an IPv4 /8.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true}, // host bits of the block are ignored
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "::ffff:127.0.0.5", true}, // as a dual-stack socket reports it
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "10.0.0.1", false},
      {"::1/128", "::1", true},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true}, // a mapped block is the IPv4 one it carries
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.block) + " " + c.address);
    Result<Cidr> block = Cidr::Parse(c.block);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(block->Contains(asio::ip::make_address(c.address)), c.contained);
  }
  // IPv6 has 128 bits, so 129 is out of range; 08 is refused for its leading zero.
  for (const char *bad : {"", "/8", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0.0/8/8", "::/129", "x"})
    EXPECT_FALSE(Cidr::Parse(bad)) << bad;
}

} // namespace
} // namespace velkaro
