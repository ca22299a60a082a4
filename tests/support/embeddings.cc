/*
 * Spells one IPv4 address inside several IPv6 forms, either as dotted text at the end or as hex
 * groups of two octets.
 */
#include "support/embeddings.h"

#include <array>

#include <fmt/format.h>

namespace velkaro::test {

std::vector<std::string> IPv6Embeddings(const asio::ip::address_v4 &v4) {
  const std::array<unsigned char, 4> b = v4.to_bytes();
  const std::string dotted = v4.to_string();
  auto group = [](unsigned high, unsigned low) { return fmt::format("{:x}", high << 8 | low); };
  // Octet 8 of a NAT64 address is zero, so the IPv4 address runs around it.
  return {
      "::" + dotted,
      "::ffff:" + dotted,
      "::ffff:0:" + dotted,
      "64:ff9b::" + dotted,
      fmt::format("64:ff9b:1:{}:{}:{}::", group(b[0], b[1]), group(0, b[2]), group(b[3], 0)),
      fmt::format("64:ff9b:1:{}:{}:{}::", group(0, b[0]), group(0, b[1]), group(b[2], b[3])),
      fmt::format("64:ff9b:1:0:{}:{}:{}::", group(0, b[0]), group(b[1], b[2]), group(b[3], 0)),
      "64:ff9b:1::" + dotted,
      fmt::format("2002:{}:{}::1", group(b[0], b[1]), group(b[2], b[3])),
      fmt::format("2001:0:4136:e378:8000:63bf:{}:{}", group(b[0] ^ 0xff, b[1] ^ 0xff),
                  group(b[2] ^ 0xff, b[3] ^ 0xff)),
  };
}

} // namespace velkaro::test
