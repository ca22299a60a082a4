/*
 * Reads and writes the type, address and port that name an endpoint on the wire. ParseAddressPart
 * works out the whole size from the first one or two bytes and checks it before it reads further;
 * PutAddressPart writes the IP forms only, never a name.
 */
#include "velkaro/addresspart.h"

#include <algorithm>

#include <fmt/format.h>

namespace velkaro {

asio::ip::address AddressPart::address() const {
  if (type == addrTypeIPv4)
    return asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{ip[0], ip[1], ip[2], ip[3]});
  // A name part would come out here as "::", since its ip stays zero, so type has to be checked
  // first.
  return asio::ip::make_address_v6(ip);
}

Result<AddressPart> ParseAddressPart(ConstBytes bytes) {
  if (bytes.empty())
    return Error(errc::unexpected_eof);
  AddressPart part;
  part.type = bytes[0];
  std::size_t addressLen = 0;
  switch (part.type) {
  case addrTypeIPv4:
    addressLen = 4;
    break;
  case addrTypeIPv6:
    addressLen = 16;
    break;
  case addrTypeDomain:
    if (bytes.size() < 2)
      return Error(errc::unexpected_eof);
    // The length byte counts as part of the address: an 11-byte name gives 12 here and a part of 1
    // + 12 + 2 = 15 bytes.
    addressLen = 1 + std::size_t{bytes[1]};
    break;
  default:
    return Error(errc::addr_type, fmt::format("addr type {} not supported", part.type));
  }
  part.size = 1 + addressLen + 2;
  if (bytes.size() < part.size)
    return Error(errc::unexpected_eof);
  // The name is a view, not a copy: it is good only as long as the parsed bytes are.
  if (part.type == addrTypeDomain)
    part.name = std::string_view(reinterpret_cast<const char *>(&bytes[2]), bytes[1]);
  else
    std::copy_n(bytes.begin() + 1, addressLen, part.ip.begin());
  part.port = static_cast<std::uint16_t>(bytes[part.size - 2] << 8 | bytes[part.size - 1]);
  return part;
}

std::size_t PutAddressPart(const asio::ip::udp::endpoint &endpoint, Bytes out) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::size_t n = 0;
  if (address.is_v4()) {
    out[n++] = addrTypeIPv4;
    const auto ip = address.to_v4().to_bytes();
    // n is now the offset of the port: 5 here, 17 for IPv6.
    n = std::copy(ip.begin(), ip.end(), out.begin() + 1) - out.begin();
  } else {
    out[n++] = addrTypeIPv6;
    const auto ip = address.to_v6().to_bytes();
    n = std::copy(ip.begin(), ip.end(), out.begin() + 1) - out.begin();
  }
  out[n++] = static_cast<std::uint8_t>(endpoint.port() >> 8);
  out[n++] = static_cast<std::uint8_t>(endpoint.port());
  return n;
}

} // namespace velkaro
