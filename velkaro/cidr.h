#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "velkaro/error.h"

namespace velkaro {

// An address block written "address/length", or a bare address for a block of one. An IPv4 peer
// seen through a dual-stack socket (::ffff:a.b.c.d) belongs to the IPv4 blocks that hold a.b.c.d,
// and a block written in that mapped form is the IPv4 block it carries.
class Cidr {
public:
  // The edges on which the configuration keys that take blocks differ; each key keeps the texts
  // it was accepted with.
  struct Syntax {
    bool zeroLedLength = false;  // "10.0.0.0/08" reads as /8
    bool wideMappedBlock = true; // "::ffff:0:0/95", wider than the mapped range, stays IPv6
  };

  // Fails with "... is not an address block".
  static Result<Cidr> Parse(std::string_view text);
  static std::optional<Cidr> Read(std::string_view text, Syntax syntax);

  bool Contains(const asio::ip::address &address) const;
  std::string Text() const;

  bool operator==(const Cidr &) const = default;

private:
  Cidr(asio::ip::address network, unsigned length) : network_(network), length_(length) {}

  asio::ip::address network_; // the host bits cleared
  unsigned length_ = 0;
};

// The plain IPv4 form of an IPv4-mapped IPv6 address; any other address unchanged.
asio::ip::address Unmapped(const asio::ip::address &address);

} // namespace velkaro
