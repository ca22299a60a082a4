/*
 * Writes addresses as text and takes host:port text apart. Both AddrText overloads end in the TCP
 * one, which gets the host from IPv4Text or IPv6Text, adds the scope if there is one and leaves
 * the brackets to JoinHostPort. SplitHostPort goes the other way without resolving the host, and
 * answers every failure with one message that quotes the input.
 */
#include "velkaro/addr.h"

#include <algorithm>

#include <net/if.h>

#include "velkaro/portnumber.h"

namespace velkaro {

std::string IPv4Text(std::span<const std::uint8_t, 4> ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string IPv6Text(std::span<const std::uint8_t, 16> ip) {
  constexpr std::uint8_t v4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.begin() + 12, std::begin(v4MappedPrefix)))
    return IPv4Text(ip.subspan<12, 4>());

  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(ip[2 * i]) << 8 | ip[2 * i + 1];

  // The first of the longest runs of zero groups; a single zero group is never shortened.
  int runStart = -1, runLen = 1;
  // Starting runLen at 1 rules out a single zero group, and the strict comparison keeps the
  // earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    if (j - i > runLen) {
      runStart = i;
      runLen = j - i;
    }
    i = j;
  }

  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
      // The loop's own ++i steps over the last group of the run.
      i += runLen - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!text.empty() && text.back() != ':')
      text += ':';
    fmt::format_to(std::back_inserter(text), "{:x}", groups[i]);
  }
  return text;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find_first_of(":%") != std::string_view::npos)
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<HostPort> SplitHostPort(std::string_view text) {
  auto malformed = [&] { return Error(fmt::format("want host:port, got {:?}", text)); };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return malformed();
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    // A bracketed host has to be a literal IPv6 address; a name or an IPv4 address in brackets is
    // refused.
    if (ec)
      return malformed();
  } else if (host.empty() || host.find_first_of(":[]") != std::string_view::npos) {
    // The split is at the last colon, so an unbracketed "::1:80" arrives here as host "::1" and is
    // refused rather than guessed at.
    return malformed();
  }
  Result<std::uint16_t> number = ParsePort(port);
  if (!number || *number == 0)
    return malformed();
  return HostPort{std::string(host), *number};
}

std::string AddrText(const asio::ip::udp::endpoint &endpoint) {
  return AddrText(asio::ip::tcp::endpoint(endpoint.address(), endpoint.port()));
}

std::string AddrText(const asio::ip::tcp::endpoint &endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v4())
    return JoinHostPort(IPv4Text(address.to_v4().to_bytes()), port);

  const asio::ip::address_v6 v6 = address.to_v6();
  std::string host = IPv6Text(v6.to_bytes());
  // Without its scope a link-local address does not say which interface it belongs to. The index
  // stands in when the interface has no name any more.
  if (v6.scope_id() != 0) {
    char name[IF_NAMESIZE];
    if (::if_indextoname(v6.scope_id(), name) != nullptr)
      host += fmt::format("%{}", name);
    else
      host += fmt::format("%{}", v6.scope_id());
  }
  return JoinHostPort(host, port);
}

} // namespace velkaro
