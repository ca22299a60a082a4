#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "velkaro/cidr.h"
#include "velkaro/error.h"

namespace velkaro {

// Networks a destination must not lie in, from CIDR texts ("10.0.0.0/8", "::1/128", a lone
// address for itself) and the word "private" for the local, private and link-local ranges. An
// IPv4-mapped IPv6 address is judged as the IPv4 address it carries, so that neither form
// reaches what the other is kept from.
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
