#include "velkaro/embeddedv4.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace velkaro {
namespace {

using Bytes = asio::ip::address_v6::bytes_type;

bool startsWith(const Bytes &bytes, std::span<const unsigned char> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

asio::ip::address_v4 at(const Bytes &bytes, std::array<std::size_t, 4> offsets,
                        unsigned char flip = 0) {
  asio::ip::address_v4::bytes_type v4{};
  for (std::size_t i = 0; i < v4.size(); ++i)
    v4[i] = bytes[offsets[i]] ^ flip;
  return asio::ip::address_v4(v4);
}

constexpr std::array<std::size_t, 4> lastWord{12, 13, 14, 15};

// A local NAT64 prefix may be 48, 56, 64 or 96 bits long, and the address does not say which.
// Every layout keeps octet 8 zero and the IPv4 address around it, with zeros behind it (RFC 6052),
// so the shortest layout whose zeros are all there is the one read; the 96-bit layout has none.
asio::ip::address_v4 localNat64Address(const Bytes &bytes) {
  struct Layout {
    std::array<std::size_t, 4> offsets;
    std::size_t zerosFrom;
  };
  static constexpr Layout shorter[] = {
      {{6, 7, 9, 10}, 11},
      {{7, 9, 10, 11}, 12},
      {{9, 10, 11, 12}, 13},
  };
  for (const Layout &layout : shorter)
    if (std::all_of(bytes.begin() + layout.zerosFrom, bytes.end(),
                    [](unsigned char b) { return b == 0; }))
      return at(bytes, layout.offsets);
  return at(bytes, lastWord);
}

} // namespace

std::vector<asio::ip::address_v4> EmbeddedIPv4(const asio::ip::address_v6 &address) {
  const Bytes bytes = address.to_bytes();
  static constexpr unsigned char compatible[12] = {};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char translated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  static constexpr unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b};
  static constexpr unsigned char localNat64[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
  static constexpr unsigned char sixToFour[2] = {0x20, 0x02};
  static constexpr unsigned char teredo[4] = {0x20, 0x01, 0, 0};

  if (startsWith(bytes, compatible) || startsWith(bytes, mapped) || startsWith(bytes, translated) ||
      startsWith(bytes, nat64))
    return {at(bytes, lastWord)};
  if (startsWith(bytes, localNat64))
    return {localNat64Address(bytes)};
  if (startsWith(bytes, sixToFour))
    return {at(bytes, {2, 3, 4, 5})};
  if (startsWith(bytes, teredo))
    return {at(bytes, lastWord, 0xff)};
  return {};
}

} // namespace velkaro
