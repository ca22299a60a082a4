#include "velkaro/addressrules.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace velkaro {
namespace {

constexpr const char *privateNetworks[] = {
    "0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10",  "127.0.0.0/8",
    "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "::/128",
    "::1/128",        "fc00::/7",      "fe80::/10",
};

bool prefixMatches(const std::uint8_t *address, const std::uint8_t *network, unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (!std::equal(address, address + whole, network))
    return false;
  const unsigned rest = prefix % 8;
  if (rest == 0)
    return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (network[whole] & mask);
}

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
  auto invalid = [&] { return Error(fmt::format("\"{}\" is not a network", text)); };
  const std::size_t slash = text.find('/');
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec)
    return invalid();
  Network network{};
  const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
  network.v4 = address.is_v4() || mapped;
  const unsigned width = address.is_v4() ? 32 : 128;
  network.prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, err] =
        std::from_chars(digits.data(), digits.data() + digits.size(), network.prefix);
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() ||
        network.prefix > width)
      return invalid();
  }
  // A mapped network is an IPv4 one; shorter than the mapping prefix it would be neither.
  if (mapped) {
    if (network.prefix < 96)
      return invalid();
    network.prefix -= 96;
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
  } else if (network.v4) {
    const auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
  } else {
    network.bytes = address.to_v6().to_bytes();
  }
  networks_.push_back(network);
  return {};
}

bool AddressRules::Forbids(const asio::ip::address &address) const {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = address.is_v4();
  if (v4) {
    const auto four = address.to_v4().to_bytes();
    std::copy(four.begin(), four.end(), bytes.begin());
  } else if (address.to_v6().is_v4_mapped()) {
    v4 = true;
    const auto four = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    std::copy(four.begin(), four.end(), bytes.begin());
  } else {
    bytes = address.to_v6().to_bytes();
  }
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network &network) {
    return network.v4 == v4 && prefixMatches(bytes.data(), network.bytes.data(), network.prefix);
  });
}

} // namespace velkaro
