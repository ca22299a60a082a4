#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro::bench {

// How one client connection's payload travels: as it is over plain TCP, or through the tunnel
// behind an IV and a request header, encrypted with the port's method.
class Framing {
public:
  virtual ~Framing() = default;
  // Appends to wire what goes ahead of the first payload byte.
  virtual Error Open(std::vector<std::uint8_t> &wire) = 0;
  // Turns outgoing payload into wire bytes, in place.
  virtual void Seal(Bytes data) = 0;
  // Turns bytes read from the wire into payload, in place, and returns the payload part: the
  // server's IV, which may arrive split over several reads, is consumed first.
  virtual Result<Bytes> Unseal(Bytes wire) = 0;
};

// Makes the Framing of each new connection of a run.
class FramingMaker {
public:
  virtual ~FramingMaker() = default;
  virtual std::unique_ptr<Framing> New() const = 0;
};

std::unique_ptr<FramingMaker> NewPlainFramingMaker();

// Through a local SOCKS5 proxy (velkaro-client): a CONNECT to destination ahead of the plain
// payload, the proxy's replies taken off the front of what comes back.
std::unique_ptr<FramingMaker> NewSocksFramingMaker(const sockaddr_in &destination);

// The template Cipher is made once here, as the server makes one per port; every connection
// works on its own Copy. The request header names destination as an IPv4 address, or, when name
// is not empty, names name at destination's port; a "{}" in name is the connection's number.
Result<std::unique_ptr<FramingMaker>> NewTunnelFramingMaker(std::string_view method,
                                                            std::string_view password,
                                                            const sockaddr_in &destination,
                                                            std::string_view name = {});

} // namespace velkaro::bench
