#pragma once

// An IPv4 address spelled in each standard IPv6 embedding, for the destination rules' tables.

#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace velkaro::test {

// IPv4-compatible, -mapped and -translated, NAT64 (64:ff9b::/96 and 64:ff9b:1::/48 at prefix
// lengths 48, 56, 64 and 96), 6to4 and a Teredo client.
std::vector<std::string> IPv6Embeddings(const asio::ip::address_v4 &v4);

} // namespace velkaro::test
