#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "velkaro-server/request.h"
#include "velkaro-server/serverthread.h"
#include "velkaro/config.h"
#include "velkaro/conn.h"
#include "velkaro/dnscache.h"
#include "velkaro/error.h"

namespace velkaro::server {

// Connects to the destination of a request: its address as sent, or a name's addresses from
// thread's resolver, raced as RFC 8305 does within connect_timeout. Every address is held
// against the forbidden networks before it is tried, so that a name cannot lead around them. The
// lookup and the time the dial took are counted in thread's DialStats. thread is the calling
// I/O thread's.
asio::awaitable<Result<std::shared_ptr<Connection>>>
dial(const Request &req, const std::shared_ptr<const Config> &settings, ServerThread &thread);

// The addresses a name stands for: itself when it is one, else thread's resolver's answer, the
// lookup counted in thread's DialStats.
asio::awaitable<Result<Addresses>> addressesOf(const std::string &name,
                                               const std::shared_ptr<const Config> &settings,
                                               ServerThread &thread);

} // namespace velkaro::server
