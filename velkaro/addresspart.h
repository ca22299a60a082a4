#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro {

// The address types of a request header and of every datagram.
inline constexpr std::uint8_t addrTypeIPv4 = 1;
inline constexpr std::uint8_t addrTypeDomain = 3;
inline constexpr std::uint8_t addrTypeIPv6 = 4;

// An IPv6 address and its port, the longest address part that names an address: 19 bytes.
inline constexpr std::size_t maxIPAddressPartSize = 1 + 16 + 2;

// An address type, the address and a big-endian port, as a request header starts and every
// datagram carries its destination or its source.
struct AddressPart {
  std::uint8_t type = 0;
  std::array<std::uint8_t, 16> ip{}; // the first four bytes for IPv4
  std::string_view name;             // a name's bytes as sent, inside the bytes parsed
  std::uint16_t port = 0;
  std::size_t size = 0; // the bytes the part takes

  // The address of an IPv4 or IPv6 part.
  asio::ip::address address() const;
};

// The address part at the front of bytes. Fails with errc::addr_type for a type other than 1, 3
// or 4, and with errc::unexpected_eof when bytes end inside it.
Result<AddressPart> ParseAddressPart(ConstBytes bytes);

// Writes the endpoint as an address part into out, which holds at least maxIPAddressPartSize
// bytes, and returns its size: type 1 for IPv4 and for an IPv4-mapped IPv6 address, else type 4.
std::size_t PutAddressPart(const asio::ip::udp::endpoint &endpoint, Bytes out);

} // namespace velkaro
