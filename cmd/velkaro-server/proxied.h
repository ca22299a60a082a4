#pragma once

#include <chrono>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro-server/proxyheader.h"
#include "velkaro/cidr.h"
#include "velkaro/error.h"

namespace velkaro::server {

// Whether a peer is one of the load balancers that must start with a PROXY header.
bool fromBalancer(std::span<const Cidr> balancers, const asio::ip::tcp::endpoint &peer);

// Reads a load balancer's PROXY header from socket within limit, the request time-out (0: none),
// while it waits in the header line, and takes exactly the header: nothing of the client's
// stream is read.
asio::awaitable<Result<ProxyParse>> readProxyHeader(asio::ip::tcp::socket &socket,
                                                    std::chrono::nanoseconds limit);

} // namespace velkaro::server
