#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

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
  struct Network {
    bool v4;
    std::array<std::uint8_t, 16> bytes; // the first 4 for IPv4
    unsigned prefix;
  };
  Error add(std::string_view text);

  std::vector<Network> networks_;
};

} // namespace velkaro
