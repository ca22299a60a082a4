/*
 * Parses a Redis address into either a socket path or a numeric IP address and port, chosen by the
 * "unix:" prefix.
 */
#include "velkaro/redisaddress.h"

#include <asio/ip/address.hpp>

#include "velkaro/addr.h"

namespace velkaro {
namespace {

constexpr std::string_view unixPrefix = "unix:";

} // namespace

Result<RedisAddress> ParseRedisAddress(std::string_view text) {
  RedisAddress address;
  address.text = text;
  if (text.starts_with(unixPrefix)) {
    address.path = text.substr(unixPrefix.size());
    if (address.path.empty())
      return Error(fmt::format("{:?} names no socket path", text));
    return address;
  }
  Result<HostPort> split = SplitHostPort(text);
  asio::error_code ec;
  // Only ec is wanted here: "localhost:6379" splits well but fails this test, so no name lookup is
  // left for later.
  if (split)
    asio::ip::make_address(split->host, ec);
  if (!split || ec || split->port == 0)
    return Error(fmt::format("{:?} is neither an IP address with a port nor unix:/path", text));
  address.host = split->host;
  address.port = split->port;
  return address;
}

} // namespace velkaro
