/*
 * Parses lists of rule texts into AddressRules and asks Forbids about single addresses. A rule is
 * the word private, a network or a lone address. An IPv6 address that carries an IPv4 one is also
 * judged by the address inside, whichever kind of rule applies, so the tests try the same IPv4
 * address in many written forms.
 */
#include "velkaro/addressrules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/embeddings.h"

namespace velkaro {
namespace {

// make_address throws on a malformed text, so a typing error in a table ends the test instead of
// passing as an address that is not forbidden.
bool forbids(const AddressRules &rules, const char *address) {
  return rules.Forbids(asio::ip::make_address(address));
}

TEST(AddressRulesTest, PrivateCoversLocalPrivateAndLinkLocalRanges) {
  Result<AddressRules> rules = AddressRules::Parse({"private"});
  ASSERT_TRUE(rules);
  struct Case {
    const char *address;
    bool forbidden;
  };
  const Case cases[] = {
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"10.200.0.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.1.1", true},
      {"192.169.0.0", false},
      {"192.0.2.1", false},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"::2", true}, // IPv4-compatible 0.0.0.2
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"255.255.255.255", true},
      {"255.255.255.254", false},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:192.0.2.1", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(forbids(*rules, c.address), c.forbidden) << c.address;
}

TEST(AddressRulesTest, EmbeddedIPv4AddressesAreJudgedAsWell) {
  Result<AddressRules> rules = AddressRules::Parse({"private"});
  ASSERT_TRUE(rules);
  for (const char *inside : {"127.0.0.1", "10.0.0.1", "169.254.169.254"})
    for (const std::string &form : velkaro::test::IPv6Embeddings(asio::ip::make_address_v4(inside)))
      EXPECT_TRUE(forbids(*rules, form.c_str())) << form << " carries " << inside;
  // A documentation address stands for any public one.
  for (const std::string &form :
       velkaro::test::IPv6Embeddings(asio::ip::make_address_v4("192.0.2.1")))
    EXPECT_FALSE(forbids(*rules, form.c_str())) << form;
  for (const char *near :
       {"2001:db8::7f00:1", "2003:7f00:1::", "64:ff9c::7f00:1", "2001:1::7f00:1"})
    EXPECT_FALSE(forbids(*rules, near)) << near << " embeds nothing";

  Result<AddressRules> listed = AddressRules::Parse({"198.51.100.0/24"});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(forbids(*listed, "64:ff9b::198.51.100.7")) << "any listed network, not only private";
  EXPECT_TRUE(forbids(*listed, "2002:c633:6407::"));
  EXPECT_FALSE(forbids(*listed, "64:ff9b::198.51.101.7"));
}

TEST(AddressRulesTest, NetworksOfEitherFamilyAndTheirMappedForms) {
  Result<AddressRules> rules = AddressRules::Parse(
      {"192.0.2.0/24", "2001:db8::/32", "198.51.100.7", "::ffff:203.0.113.0/120"});
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_TRUE(forbids(*rules, "192.0.2.255"));
  EXPECT_TRUE(forbids(*rules, "::ffff:192.0.2.1")) << "mapped address, IPv4 network";
  EXPECT_FALSE(forbids(*rules, "192.0.3.0"));
  EXPECT_TRUE(forbids(*rules, "2001:db8:ffff::1"));
  EXPECT_FALSE(forbids(*rules, "2001:db9::1"));
  EXPECT_TRUE(forbids(*rules, "198.51.100.7")) << "a lone address";
  EXPECT_FALSE(forbids(*rules, "198.51.100.8"));
  EXPECT_TRUE(forbids(*rules, "203.0.113.9")) << "mapped network, IPv4 address";
  EXPECT_TRUE(forbids(*AddressRules::Parse({"10.0.0.0/08"}), "10.1.2.3")) << "a zero-led length";
  EXPECT_TRUE(AddressRules().empty());
  EXPECT_FALSE(forbids(AddressRules(), "127.0.0.1"));
}

TEST(AddressRulesTest, RefusesTextsThatAreNoNetwork) {
  // 33 and 129 are one more than each family has bits. A mapped network of /95 is shorter than the
  // 96-bit mapped prefix, so it matches no IPv4 network.
  for (const char *text :
       {"", "private ", "Private", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8/8",
        "10.0.0.0/-1", "10.0.0.0/ 8", "localhost", "10.1", "::ffff:1.2.3.4/95", "10.0.0.0/08x"}) {
    // The valid entry in front shows that one bad text refuses the whole list.
    Result<AddressRules> rules = AddressRules::Parse({"private", text});
    ASSERT_FALSE(rules) << text;
    EXPECT_NE(rules.error().message().find("is not a network"), std::string::npos);
  }
}

} // namespace
} // namespace velkaro
