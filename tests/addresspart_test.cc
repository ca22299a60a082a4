/*
 * Reads and writes the binary address part: a type byte, then an address or a name behind its
 * length byte, then the port with its high byte first. The reading tests feed hex texts to
 * ParseAddressPart and look at the fields or the error, and the writing test turns the output of
 * PutAddressPart back into hex. Spaces in the input texts just set the fields apart.
 */
#include "velkaro/addresspart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/cipher_hex.h"

namespace velkaro {
namespace {

using test::ByteVec;
using test::fromHex;
using test::toHex;

TEST(AddressPartTest, ParsesEachTypeAndStopsAtItsEnd) {
  struct Case {
    std::string hex;
    std::uint8_t type;
    std::string address; // or the name
    std::uint16_t port;
    std::size_t size;
  };
  // The size counts type, body and port but not what follows: 1 + 4 + 2 = 7 for IPv4, so the
  // trailing ff is left over. A name adds its length byte, 1 + 1 + 3 + 2 = 7 for "a:b" and 4 for
  // an empty one.
  const std::vector<Case> cases = {
      {"01c0000201 0050 ff", addrTypeIPv4, "192.0.2.1", 80, 7},
      {"03 03 613a62 ffff", addrTypeDomain, "a:b", 65535, 7},
      {"03 00 0000", addrTypeDomain, "", 0, 4},
      {"04 00000000000000000000000000000001 01bb 00", addrTypeIPv6, "::1", 443, 19},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hex);
    const ByteVec bytes = fromHex(c.hex);
    Result<AddressPart> part = ParseAddressPart(bytes);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(part->type, c.type);
    EXPECT_EQ(part->type == addrTypeDomain ? std::string(part->name) : part->address().to_string(),
              c.address);
    EXPECT_EQ(part->port, c.port);
    EXPECT_EQ(part->size, c.size);
  }
}

TEST(AddressPartTest, RefusesUnknownTypesAndCutParts) {
  // The type is judged before the length: a lone 00 is an unknown type, not a cut part.
  for (const char *hex : {"00", "02 7f000001 0035", "05", "ff"}) {
    SCOPED_TRACE(hex);
    Result<AddressPart> part = ParseAddressPart(fromHex(hex));
    ASSERT_FALSE(part);
    EXPECT_TRUE(part.error() == errc::addr_type);
  }
  // Each text ends too early for its type. The fifth announces a name of 5 bytes, which makes a
  // part of 9, but only 6 are there.
  for (const char *hex : {"", "01", "01 7f000001 00", "03", "03 05 6162 0035", "04 0000"}) {
    SCOPED_TRACE(hex);
    Result<AddressPart> part = ParseAddressPart(fromHex(hex));
    ASSERT_FALSE(part);
    EXPECT_TRUE(part.error() == errc::unexpected_eof);
  }
}

TEST(AddressPartTest, WritesIPv4AndMappedAddressesAsTypeOne) {
  std::array<std::uint8_t, maxIPAddressPartSize> out{};
  auto put = [&](const char *address, std::uint16_t port) {
    // The buffer is shared by the calls, so just the first n bytes are compared; the rest may be
    // left from an earlier one.
    const std::size_t n = PutAddressPart({asio::ip::make_address(address), port}, out);
    return toHex(ByteVec(out.begin(), out.begin() + n));
  };
  EXPECT_EQ(put("192.0.2.1", 53), "01c00002010035");
  EXPECT_EQ(put("::ffff:192.0.2.1", 53), "01c00002010035");
  EXPECT_EQ(put("2001:db8::1", 443), "0420010db800000000000000000000000101bb");
}

} // namespace
} // namespace velkaro
