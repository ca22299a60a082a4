#pragma once

#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace velkaro {

// The IPv4 addresses an IPv6 address leads to through a standard embedding: IPv4-compatible
// (::/96), IPv4-mapped and -translated (::ffff:0:0/96, ::ffff:0:0:0/96), NAT64 (64:ff9b::/96,
// and 64:ff9b:1::/48 at the prefix length its layout shows), 6to4 (2002::/16) and the Teredo
// client (2001::/32, its address stored inverted). Empty for any other address.
std::vector<asio::ip::address_v4> EmbeddedIPv4(const asio::ip::address_v6 &address);

} // namespace velkaro
