#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "velkaro/cidr.h"
#include "velkaro/error.h"

namespace velkaro {

// Networks a destination must not lie in, from CIDR texts ("10.0.0.0/8", "::1/128", a lone
// address for itself) and the word "private" for the local, private, link-local, multicast and
// broadcast ranges. An IPv6 address that embeds an IPv4 address (mapped, NAT64, 6to4, Teredo...)
// is judged by that IPv4 address as well, since a gateway on the way delivers it there.
class AddressRules {
public:
  AddressRules() = default;
  // Fails naming the first text that is neither a network nor "private".
  static Result<AddressRules> Parse(const std::vector<std::string> &texts);

  bool Forbids(const asio::ip::address &address) const;
  bool empty() const { return networks_.empty(); }

private:
  Error add(std::string_view text);

  std::vector<Cidr> networks_;
};

} // namespace velkaro
