#include "velkaro/addressrules.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "velkaro/embeddedv4.h"

namespace velkaro {
namespace {

// No destination of a tunnel is a group or every host: multicast and broadcast are refused by
// the rule before the kernel has to.
constexpr const char *privateNetworks[] = {
    "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",     "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",   "255.255.255.255", "::/128",
    "::1/128",       "fc00::/7",       "fe80::/10",     "ff00::/8",
};

// Lengths with a leading zero were always taken here; a mapped network wider than the mapped
// range would be neither IPv4 nor a block of the addresses it forbids, so it is refused.
constexpr Cidr::Syntax networkSyntax{.zeroLedLength = true, .wideMappedBlock = false};

} // namespace

Result<AddressRules> AddressRules::Parse(const std::vector<std::string> &texts) {
  AddressRules rules;
  for (const std::string &text : texts)
    if (Error err = rules.add(text))
      return err;
  return rules;
}

Error AddressRules::add(std::string_view text) {
  if (text == "private") {
    for (const char *network : privateNetworks)
      add(network);
    return {};
  }
  std::optional<Cidr> network = Cidr::Read(text, networkSyntax);
  if (!network)
    return Error(fmt::format("\"{}\" is not a network", text));
  networks_.push_back(*network);
  return {};
}

bool AddressRules::Forbids(const asio::ip::address &address) const {
  auto listed = [&](const asio::ip::address &candidate) {
    return std::any_of(networks_.begin(), networks_.end(),
                       [&](const Cidr &network) { return network.Contains(candidate); });
  };
  if (listed(address))
    return true;
  if (!address.is_v6())
    return false;
  const std::vector<asio::ip::address_v4> embedded = EmbeddedIPv4(address.to_v6());
  return std::any_of(embedded.begin(), embedded.end(), listed);
}

} // namespace velkaro
