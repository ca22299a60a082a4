#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "velkaro/conn.h"
#include "velkaro/error.h"

namespace velkaro::client {

inline constexpr std::uint8_t socksVersion = 5;

// The reply codes this side sends.
enum class Reply : std::uint8_t {
  succeeded = 0,
  generalFailure = 1,
  commandNotSupported = 7,
  addressTypeNotSupported = 8,
};

inline constexpr std::uint8_t commandConnect = 1;
inline constexpr std::uint8_t commandUdpAssociate = 3;

// What an application asked for: its request's address and port, which for a CONNECT are byte
// for byte the request header the tunnel server expects, and whatever it sent behind the
// request. For a UDP ASSOCIATE they are where the application's datagrams will come from.
struct Socks5Request {
  std::uint8_t command = commandConnect;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> payload;
  std::string host; // host:port, for the logs
};

// The username and password (RFC 1929) an application must give, each of 1 to 255 bytes.
struct Credentials {
  std::string username;
  std::string password;
};

// The greeting, the method selection and the request, under one read deadline, timeout from
// now (0: none). The one method
// offered is "no authentication", or with required "username/password", whose exchange comes
// next. A refused greeting, login or request gets its reply here before the error comes back;
// one that is not SOCKS5 at all, or ends early, gets none.
asio::awaitable<Result<Socks5Request>> socks5Handshake(Connection &app,
                                                       std::chrono::nanoseconds timeout,
                                                       const Credentials *required = nullptr);

// The reply to a CONNECT: the code with an unspecified bound address, 0.0.0.0:0, as the far end's
// own is never known here.
asio::awaitable<Error> sendReply(Connection &app, Reply reply);
// The reply to a UDP ASSOCIATE: where the application sends its datagrams.
asio::awaitable<Error> sendReply(Connection &app, Reply reply,
                                 const asio::ip::udp::endpoint &bound);

// The SOCKS5 UDP request header is two reserved bytes, a fragment number and the address part;
// its address part and payload are what the tunnel server takes. An error for a datagram too
// short, a fragment (other than 0) or an address part that does not parse.
Result<ConstBytes> socksUdpPayload(ConstBytes datagram);
// The bytes a reply datagram starts with, ahead of its source's address part: RSV and FRAG, 0.
inline constexpr std::size_t socksUdpHeaderSize = 3;

} // namespace velkaro::client
