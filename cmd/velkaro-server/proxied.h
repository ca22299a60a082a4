#pragma once

#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/cidr.h"
#include "velkaro/encrypt.h"

namespace velkaro::server {

class Server;
class PortStats;

// Whether a peer is one of the load balancers that must start with a PROXY header.
bool fromBalancer(std::span<const Cidr> balancers, const asio::ip::tcp::endpoint &peer);

// A connection from a load balancer: reads its PROXY header, within the request time-out, and
// hands the connection on as one from the client the header names. Without a valid header the
// connection is logged, counted as closed in stats and closed; nothing of the client's stream is
// read here.
asio::awaitable<void> handleProxied(Server &server, asio::ip::tcp::socket socket,
                                    asio::ip::tcp::endpoint peer, std::shared_ptr<Cipher> cipher,
                                    std::shared_ptr<PortStats> stats);

} // namespace velkaro::server
