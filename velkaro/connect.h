#pragma once

#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/error.h"
#include "velkaro/waitablesocket.h"

namespace velkaro {

// A socket whose connect to peer has begun: non-blocking and close-on-exec from its birth, and
// bound first to the outbound address of peer's family, if there is one. Its end is one wait for
// the socket to become writable and then ConnectResult: no further system call of asio's own.
Result<asio::ip::tcp::socket> StartConnect(const asio::any_io_executor &executor,
                                           const asio::ip::tcp::endpoint &peer,
                                           const std::vector<asio::ip::address> &outbound);

// How the connect of a socket that became writable ended: told by epoll's report where it can
// be, asked of the socket (SO_ERROR) where it failed.
Error ConnectResult(WaitableSocket &socket);

} // namespace velkaro
